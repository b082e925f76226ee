/*
 * Reads one section of an INI file into a map. ReadIniSection skips lines until one contains the
 * bracketed section name, then passes the lines after it to ParseIniLine, which cuts comments and
 * splits at the first equals sign. A line starting with '[' ends the section.
 */
#include "common/ini.h"

#include <fstream>
#include <system_error>

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TrimBlanks(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
}

bool ParseIniLine(const std::string& line, std::string& key, std::string& value) {
  if (line.empty() || line[0] == '#') return false;
  std::string text = line.substr(0, line.find('#'));
  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  std::string k = text.substr(0, eq);
  std::string v = text.substr(eq + 1);
  TrimBlanks(k);
  TrimBlanks(v);
  if (k.empty()) return false;
  key = k;
  value = v;
  return true;
}

bool ReadIniSection(const std::filesystem::path& file, std::map<std::string, std::string>& entries,
                    const std::string& section, bool* sectionFound) {
  entries.clear();
  if (sectionFound) *sectionFound = false;
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string header = "[" + section + "]";
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (!found) {
      found = line.find(header) != std::string::npos;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '[') break;
    std::string key, value;
    if (!ParseIniLine(line, key, value)) continue;
    // Binary mode keeps the '\r' of a CRLF ending, and TrimBlanks does not count it as a blank.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    entries[key] = value;
  }
  // A missing section still returns true with entries empty; sectionFound tells it from an empty
  // one.
  if (sectionFound) *sectionFound = found;
  return true;
}
