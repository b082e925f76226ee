// Stand-in for the Windows tool CheckNetIsolation.exe. It changes nothing: each
// run appends one line to "loopback_exempt.txt" in its working folder, holding
// every argument in brackets ("[LoopbackExempt] [-a] [-n=Name_publisherid]"),
// so that a caller's arguments can be read back exactly as they arrived.
// Exit code 0 for "LoopbackExempt -a -n=<name>", else 1.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += '[';
    line += argv[i];
    line += ']';
  }
  std::ofstream("loopback_exempt.txt", std::ios::app) << line << '\n';
  const bool add = argc == 4 && std::string(argv[1]) == "LoopbackExempt" && std::string(argv[2]) == "-a" &&
                   std::string(argv[3]).rfind("-n=", 0) == 0;
  return add ? 0 : 1;
}
