// udevbed's testbed: a umockdev tree that the command's processes see in
// place of /sys through umockdev's preload library, with the devices that
// simulators ask for over the control socket.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>

#include "platform/devnotify.h"
#include "platform/testbed.h"

namespace platform {
namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxEdidFile = 32768;

// One control connection and the single device it may hold. The device lasts as long as the
// connection: a client that goes away has its device pulled out.
struct Client {
    int fd = -1;
    // Bytes received so far that no newline has ended yet; a request may arrive in several pieces.
    std::string buffer;
    std::string syspath;   // its device; empty while none
    bool connector = false;   // the device is a drm connector
};

// Turns request lines into calls on the umockdev tree. What belongs to a connection is kept in its
// Client, so Bed itself holds just the USB counter. It borrows the testbed pointer and never
// releases it, so the tree must outlive it.
class Bed {
public:
    explicit Bed(UMockdevTestbed* tb) : tb_(tb) {}

    // One request line; the answer to send.
    std::string Handle(Client& c, const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        // Answers ok even when the connection has no device, so a client may repeat it.
        if (verb == "remove") {
            Remove(c);
            return "ok";
        }
        if (verb == "dpms" || verb == "enabled") {
            // The kernel changes dpms, and enabled at a desktop's mode set,
            // without a uevent: only the file changes.
            std::string state, rest;
            in >> state;
            // The accepted words are case-sensitive: "On" is known for dpms, "on" is not.
            const bool known = verb == "dpms"
                                   ? state == "On" || state == "Off" || state == "Standby" || state == "Suspend"
                                   : state == "enabled" || state == "disabled";
            // A second word after the state fails the request as well, before any file is touched.
            if ((in >> rest) || !known)
                return verb == "dpms" ? "error dpms needs On, Off, Standby or Suspend"
                                      : "error enabled needs enabled or disabled";
            if (c.syspath.empty() || !c.connector) return "error this connection has no drm connector";
            // The verb doubles as the name of the attribute file, so a new verb in this branch
            // must be spelled exactly like its file.
            umockdev_testbed_set_attribute(tb_, c.syspath.c_str(), verb.c_str(), state.c_str());
            return "ok";
        }
        // From here on the requests add a device. A client that wants another one must send
        // "remove" first; otherwise the old syspath would be overwritten and its device could no
        // longer be removed.
        if (!c.syspath.empty()) return "error this connection has a device already";
        if (verb == "usb") {
            std::string vendor, product, serial;
            in >> vendor >> product;
            // The serial is optional: with nothing left on the line it stays empty. The whole rest
            // of the line is read, so that a serial with a blank in it is refused below instead of
            // being cut at the blank.
            std::getline(in >> std::ws, serial);
            unsigned v = 0, p = 0;
            if (!Hex(vendor, &v) || !Hex(product, &p)) return "error bad usb ids";
            if (serial.find_first_of(" \t") != std::string::npos) return "error bad serial";
            c.syspath = AddUsb(v, p, serial);
        } else if (verb == "drm") {
            std::string connector, file, rest;
            in >> connector >> file;
            if (connector.empty() || file.empty() || (in >> rest)) return "error drm needs CONNECTOR EDIDFILE";
            // The connector becomes the device's name in the tree, so characters such as '/' and
            // '.' must not get into it. A name like "card0-DP-1" passes.
            if (connector.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
                std::string::npos)
                return "error bad connector name";
            // This process opens the file, so a relative path counts from udevbed's working
            // folder, not the client's. Since the words are split at blanks, the path cannot
            // contain any.
            std::ifstream f(file, std::ios::binary);
            std::string edid((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // A file that cannot be opened leaves the stream failed but not at its end. The
            // iterators read the stream's buffer directly and leave the flags alone after a normal
            // read.
            if (!f.good() && !f.eof()) return "error cannot read " + file;
            if (edid.empty() || edid.size() > kMaxEdidFile) return "error bad EDID file " + file;
            c.syspath = AddConnector(connector, edid);
            // Set only when the device was made, so a refused connector leaves the client as if it
            // had never asked.
            c.connector = !c.syspath.empty();
        } else {
            return "error unknown request";
        }
        return c.syspath.empty() ? "error the testbed refused the device" : "ok";
    }

    // Pulls the client's device out: the removal first, while the device's
    // properties can still be read, then its files.
    void Remove(Client& c) {
        // Returning early without a device lets the control loop call this for every client it
        // drops or still holds at the end.
        if (c.syspath.empty()) return;
        umockdev_testbed_uevent(tb_, c.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(tb_, c.syspath.c_str());
        c.syspath.clear();
        c.connector = false;
    }

private:
    // Reads one to four hex digits into *v, so the value is at most 0xffff. *v is left alone on
    // failure. The digits are checked first because strtoul would also take a sign, blanks or a
    // "0x" prefix.
    static bool Hex(const std::string& s, unsigned* v) {
        if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        *v = static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 16));
        return true;
    }

    // Takes over a string that umockdev allocated, and frees it. A null path, which means the
    // device was refused, becomes an empty string.
    std::string Take(gchar* path) {
        if (path == nullptr) return std::string();
        std::string s = path;
        g_free(path);
        return s;
    }

    std::string AddUsb(unsigned vendor, unsigned product, const std::string& serial) {
        // The sizes rest on Hex's limit of 0xffff: four digits and the terminator fit in v and p,
        // and the longest prod is "ffff/ffff/100", 13 characters. Vendor 46d and product c52b give
        // "046d", "c52b" and "46d/c52b/100".
        char v[8], p[8], prod[32];
        std::snprintf(v, sizeof v, "%04x", vendor);
        std::snprintf(p, sizeof p, "%04x", product);
        std::snprintf(prod, sizeof prod, "%x/%x/100", vendor, product);
        // The counter never goes back, so the first device is 1-1, the next 1-2, and a name is not
        // used again after its device is removed.
        const std::string name = "1-" + std::to_string(++usbCount_);
        // The argument list is two runs of name and value pairs, attributes and then properties,
        // each ended by a null. A null in place of a missing serial would end its run early, hence
        // a separate call without the serial pairs.
        if (serial.empty())
            return Take(umockdev_testbed_add_device(tb_, "usb", name.c_str(), nullptr, "idVendor", v, "idProduct", p,
                                                    nullptr, "DEVTYPE", "usb_device", "PRODUCT", prod,
                                                    "ID_VENDOR_ID", v, "ID_MODEL_ID", p, nullptr));
        return Take(umockdev_testbed_add_device(tb_, "usb", name.c_str(), nullptr, "idVendor", v, "idProduct", p,
                                                "serial", serial.c_str(), nullptr, "DEVTYPE", "usb_device",
                                                "PRODUCT", prod, "ID_VENDOR_ID", v, "ID_MODEL_ID", p,
                                                "ID_SERIAL_SHORT", serial.c_str(), nullptr));
    }

    // The connector appears disconnected, gets its EDID and then connects, as
    // a display's hot plug changes it; it is enabled and its display is on.
    std::string AddConnector(const std::string& connector, const std::string& edid) {
        // The two nulls at the end close the attribute list and an empty property list.
        std::string path =
            Take(umockdev_testbed_add_device(tb_, "drm", connector.c_str(), nullptr, "status", "disconnected",
                                             "enabled", "enabled", "dpms", "On", nullptr, nullptr));
        if (path.empty()) return path;
        // An EDID contains zero bytes, so it is written with its length and not as a C string.
        umockdev_testbed_set_attribute_binary(tb_, path.c_str(), "edid",
                                              reinterpret_cast<guint8*>(const_cast<char*>(edid.data())),
                                              static_cast<gint>(edid.size()));
        umockdev_testbed_set_attribute(tb_, path.c_str(), "status", "connected");
        // Writing the attributes sends no event. The change event comes after both writes, so a
        // listener that reads the files on it finds the EDID and the connected status together.
        umockdev_testbed_uevent(tb_, path.c_str(), "change");
        return path;
    }

    UMockdevTestbed* tb_;
    unsigned usbCount_ = 0;
};

// name=value appended to a colon-separated option list.
void AppendOption(const char* variable, const char* option) {
    const char* old = std::getenv(variable);
    // An unset or empty variable takes the option alone, so the list never starts with an empty
    // entry. LD_PRELOAD can use this too, since it also accepts colons between libraries.
    std::string value = old && *old ? std::string(old) + ":" + option : option;
    ::setenv(variable, value.c_str(), 1);
}

// The option `name` taken out of a colon-separated option list.
void RemoveOption(const char* variable, const std::string& name) {
    const char* old = std::getenv(variable);
    if (old == nullptr) return;
    std::string kept, item;
    std::istringstream in(old);
    while (std::getline(in, item, ':')) {
        // The '=' is part of the comparison, so only the exact name matches. Taking out log_path
        // turns "a=1:log_path=/x:b=2" into "a=1:b=2", while an option called log_path_x would
        // stay.
        if (item.compare(0, name.size() + 1, name + "=") == 0) continue;
        kept += (kept.empty() ? "" : ":") + item;
    }
    ::setenv(variable, kept.c_str(), 1);
}

}  // namespace

// Runs the command with the testbed in place and returns its exit code, 128 plus the signal number
// if a signal ended it, or 127 with *error set when the testbed could not run it. On the first
// call the process normally replaces itself and does not return from here.
int RunUnderDeviceTestbed(const std::vector<std::string>& command, std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return 127;
    };
    if (command.empty()) return fail("no command");
    // The testbed sends its events through umockdev's preload library, in
    // this process too: start again under it.
    const char* preload = std::getenv("LD_PRELOAD");
    // This test also ends the restart: the new process finds the library in LD_PRELOAD and goes on
    // below. The command inherits the variable, which is how its processes come to see the tree.
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        AppendOption("LD_PRELOAD", "libumockdev-preload.so.0");
        // ASan refuses to start when another library is loaded ahead of its runtime, as a
        // preloaded one is; this option turns that check off.
        AppendOption("ASAN_OPTIONS", "verify_asan_link_order=0");
        // With a report path ASan makes its folders while it starts, before the
        // preload library can pass mkdir on: its reports go to standard error.
        RemoveOption("ASAN_OPTIONS", "log_path");
        // The new process gets the command's words directly as its arguments, without any options
        // of the first start. The strings belong to self and command, which stay alive up to the
        // exec.
        std::vector<char*> argv;
        const std::string self = "/proc/self/exe";
        argv.push_back(const_cast<char*>(self.c_str()));
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        return fail(std::string("cannot start again under umockdev: ") + std::strerror(errno));
    }
    // The signals are taken through a signalfd: blocked before the testbed
    // starts GLib's threads, which would otherwise take SIGCHLD (and miss the
    // command's end) or die of SIGTERM.
    sigset_t signals, old;
    sigemptyset(&signals);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, &old);
    UMockdevTestbed* tb = umockdev_testbed_new();   // sets UMOCKDEV_DIR
    if (tb == nullptr) return fail("cannot make the testbed");
    gchar* rootRaw = umockdev_testbed_get_root_dir(tb);
    const std::string root = rootRaw ? rootRaw : "";
    g_free(rootRaw);
    const std::string sock = root + "/udevbed.sock";

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a length equal to the size of sun_path is
    // already too long.
    if (listener < 0 || sock.size() >= sizeof addr.sun_path) {
        g_object_unref(tb);
        return fail("cannot make the control socket");
    }
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(sock.c_str(), 0600) != 0 ||
        ::listen(listener, 64) != 0) {
        const std::string text = std::strerror(errno);
        ::close(listener);
        g_object_unref(tb);
        return fail("cannot listen on " + sock + ": " + text);
    }

    ::setenv(kDeviceTestbedEnv, sock.c_str(), 1);

    // The signalfd exists before the fork, so a command that ends at once still leaves a readable
    // SIGCHLD.
    const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const pid_t parent = ::getpid();
    const pid_t child = sigFd < 0 ? -1 : ::fork();
    if (child == 0) {
        // Ends with udevbed, however udevbed ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If udevbed died before the prctl call, no death signal will come; a changed parent pid
        // reveals that. The mask is then restored, because a blocked set would be inherited
        // through exec.
        if (::getppid() != parent) ::_exit(127);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "udevbed: cannot start %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (child < 0) {
        if (sigFd >= 0) ::close(sigFd);
        ::close(listener);
        g_object_unref(tb);
        return fail("cannot start the command");
    }

    Bed bed(tb);
    std::list<Client> clients;
    int status = 0;
    bool running = true;
    while (running) {
        // Entry 0 is the signalfd, entry 1 the listener, and entry 2 + k the k-th client. The set
        // is rebuilt each round because clients come and go.
        std::vector<pollfd> fds = {{sigFd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            signalfd_siginfo info;
            // The signalfd does not block, so this reads until no signal is pending.
            while (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    // SIGCHLD also comes when the command is merely stopped; waitpid then returns
                    // 0 and the loop goes on. Other signals are passed to the command, and udevbed
                    // itself waits for it to end.
                    if (::waitpid(child, &status, WNOHANG) == child) running = false;
                } else {
                    ::kill(child, static_cast<int>(info.ssi_signo));
                }
            }
        }
        // Requests before new connections, in the order of the connections.
        std::size_t i = 2;
        // i advances with every client, erased or not, because fds still has the entries from the
        // start of the round. New clients are accepted after this loop, so none lacks an entry
        // here.
        for (auto it = clients.begin(); it != clients.end(); ++i) {
            Client& c = *it;
            bool drop = false;
            if (fds[i].revents) {
                char buf[1024];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop = true;
                } else if (n > 0) {
                    c.buffer.append(buf, static_cast<std::size_t>(n));
                    for (auto nl = c.buffer.find('\n'); nl != std::string::npos; nl = c.buffer.find('\n')) {
                        const std::string answer = bed.Handle(c, c.buffer.substr(0, nl)) + "\n";
                        c.buffer.erase(0, nl + 1);
                        // The answer is sent without waiting, so a client that does not read its
                        // answers is dropped instead of holding up the loop for the others.
                        if (::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                            static_cast<ssize_t>(answer.size()))
                            drop = true;
                    }
                    // Complete lines are gone by now, so this limits an unfinished one. With at
                    // most 1024 bytes per read, the buffer cannot pass 4096 + 1024 bytes.
                    if (c.buffer.size() > kMaxLine) drop = true;
                }
            }
            if (drop) {
                bed.Remove(c);
                ::close(c.fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents) {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                // A surplus connection is accepted and closed at once. Left in the backlog, it
                // would keep the listener readable and poll would return without pause.
                if (clients.size() >= kMaxClients) {
                    ::close(fd);
                    continue;
                }
                clients.push_back(Client{fd, std::string(), std::string(), false});
            }
        }
    }
    for (auto& c : clients) {
        bed.Remove(c);
        ::close(c.fd);
    }
    ::close(listener);
    ::close(sigFd);
    g_object_unref(tb);   // removes the tree
    // Still true only when poll failed and broke out of the loop; status then holds no result of
    // the command.
    if (running) return fail("control loop failed");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a command ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace platform
