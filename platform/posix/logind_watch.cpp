// Watches of logind's signals, one thread and one bus connection per
// registration, posting what they see to a hidden window.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "display_power.h"
#include "logind.h"
#include "platform/system_events.h"

namespace platform {

namespace {

using posix::SessionIdFromText;

class LogindWatch {
public:
    enum class Kind { kPower, kSession };

    // null when there is no logind to watch.
    static std::unique_ptr<LogindWatch> Start(Kind kind, const std::string& title) {
        std::unique_ptr<LogindWatch> watch(new LogindWatch(title));
        watch->bus_ = posix::OpenLogindBus();
        if (watch->bus_ == nullptr) return nullptr;
        watch->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (watch->stopFd_ < 0 || !watch->AddMatches(kind)) return nullptr;
        // The matches are in place before the caller goes on: nothing sent
        // after the registration is missed.
        try {
            watch->thread_ = std::thread([w = watch.get()] { w->Run(); });
        } catch (...) {
            return nullptr;
        }
        return watch;
    }

    ~LogindWatch() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        if (stopFd_ >= 0) ::close(stopFd_);
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    }

    LogindWatch(const LogindWatch&) = delete;
    LogindWatch& operator=(const LogindWatch&) = delete;

private:
    explicit LogindWatch(const std::string& title) : title_(title) {}

    bool AddMatch(const std::string& rule, sd_bus_message_handler_t handler) {
        return sd_bus_add_match(bus_, nullptr, rule.c_str(), handler, this) >= 0;
    }

    bool AddMatches(Kind kind) {
        const std::string from = std::string("type='signal',sender='") + posix::kLogindService + "',";
        const std::string manager =
            from + "path='" + posix::kLogindPath + "',interface='" + posix::kLogindManager + "',member=";
        if (kind == Kind::kPower) return AddMatch(manager + "'PrepareForSleep'", &LogindWatch::OnPrepareForSleep);
        const std::string changed = from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',";
        const std::string session = from + "interface='" + posix::kLogindSession + "',member=";
        const bool matched =
               AddMatch(manager + "'SessionNew'", &LogindWatch::OnSessionNew) &&
               AddMatch(manager + "'SessionRemoved'", &LogindWatch::OnSessionRemoved) &&
               AddMatch(changed + "path='" + posix::kLogindSeat0Path + "',arg0='" + posix::kLogindSeat + "'",
                        &LogindWatch::OnSeatChanged) &&
               AddMatch(changed + "path_namespace='" + posix::kLogindSessionPrefix + "',arg0='" +
                            posix::kLogindSession + "'",
                        &LogindWatch::OnSessionChanged) &&
               AddMatch(session + "'Lock'", &LogindWatch::OnLock) &&
               AddMatch(session + "'Unlock'", &LogindWatch::OnUnlock);
        if (matched) LearnSessions();
        return matched;
    }

    // What the sessions already there are, with the matches in place: a
    // session's object is gone by its SessionRemoved. A listing that fails
    // only leaves those sessions unknown.
    void LearnSessions() {
        std::vector<posix::SessionRef> sessions;
        posix::ListSessions(bus_, &sessions);
        for (const posix::SessionRef& s : sessions) IsDesktop(s.id, s.path);
        std::string path;
        const std::string id = posix::Seat0ActiveSession(bus_, &path);
        active_ = !id.empty() && IsDesktop(id, path) ? id : "";
    }

    // Whether `id` is a desktop session, the only kind that has events: known
    // ones from memory, others asked of logind (at `path`) and remembered.
    bool IsDesktop(const std::string& id, const std::string& path) {
        if (desktop_.count(id) != 0) return true;
        if (path.empty() || path == "/" || !posix::DesktopSession(bus_, path)) return false;
        desktop_.insert(id);
        return true;
    }

    // Runs the connection until unregistered or the bus goes (then quietly).
    void Run() {
        for (;;) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            pollfd fds[2] = {};
            fds[0].fd = sd_bus_get_fd(bus_);
            const int events = sd_bus_get_events(bus_);
            if (fds[0].fd < 0 || events < 0) return;
            fds[0].events = static_cast<short>(events);
            fds[1].fd = stopFd_;
            fds[1].events = POLLIN;
            int timeoutMs = -1;
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
                timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
            }
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
        }
    }

    void Post(UINT message, WPARAM wParam, LPARAM lParam) {
        // A window that is gone takes nothing; the owner unregisters before that.
        PostWindowMessage(title_, message, wParam, lParam);
    }

    void PostSession(WPARAM event, const std::string& id) {
        Post(WM_WTSSESSION_CHANGE, event, static_cast<LPARAM>(SessionIdFromText(id)));
    }

    // seat0's active session is the console's only while it is a desktop
    // session: a move to a greeter or a text login and back is that desktop
    // session's disconnect and connect.
    void ActiveSessionIs(const std::string& seat0Active, const std::string& path) {
        const std::string id = !seat0Active.empty() && IsDesktop(seat0Active, path) ? seat0Active : "";
        if (id == active_) return;
        if (!active_.empty()) PostSession(WTS_CONSOLE_DISCONNECT, active_);
        if (!id.empty()) PostSession(WTS_CONSOLE_CONNECT, id);
        active_ = id;
    }

    // A lock state seen twice (the Lock signal and then the locked hint) is one event.
    void LockedIs(const std::string& id, bool locked) {
        if (desktop_.count(id) == 0) return;
        auto it = locked_.find(id);
        if (it != locked_.end() && it->second == locked) return;
        locked_[id] = locked;
        PostSession(locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, id);
    }

    static LogindWatch* Self(void* userdata) { return static_cast<LogindWatch*>(userdata); }

    static int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
        Self(userdata)->Post(WM_POWERBROADCAST, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC, 0);
        return 0;
    }

    static int OnSessionNew(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* id = nullptr;
        const char* path = nullptr;
        if (sd_bus_message_read(m, "so", &id, &path) < 0 || id == nullptr || *id == '\0' || path == nullptr) return 0;
        LogindWatch* self = Self(userdata);
        if (self->IsDesktop(id, path)) self->PostSession(WTS_SESSION_LOGON, id);
        return 0;
    }

    static int OnSessionRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* id = nullptr;
        const char* path = nullptr;
        if (sd_bus_message_read(m, "so", &id, &path) < 0 || id == nullptr || *id == '\0') return 0;
        LogindWatch* self = Self(userdata);
        self->locked_.erase(id);
        if (self->desktop_.erase(id) != 0) self->PostSession(WTS_SESSION_LOGOFF, id);
        return 0;
    }

    // Walks the changed properties of a PropertiesChanged message of
    // `iface`: read(name) reads the variant of a property it wants and returns
    // true, or returns false to have it skipped. The invalidated names go to
    // *invalidated. false on a malformed message.
    template <class Read>
    static bool ReadChanged(sd_bus_message* m, const char* iface, Read read, std::string* invalidated) {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0 || name == nullptr || std::strcmp(name, iface) != 0) return false;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
        int r = 0;
        while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* prop = nullptr;
            if (sd_bus_message_read(m, "s", &prop) < 0 || prop == nullptr) return false;
            if (!read(prop) && sd_bus_message_skip(m, "v") < 0) return false;
            if (sd_bus_message_exit_container(m) < 0) return false;
        }
        if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
        char** names = nullptr;
        if (sd_bus_message_read_strv(m, &names) < 0) return false;
        for (char** n = names; n != nullptr && *n != nullptr; ++n) {
            *invalidated += std::string(*n) + "\n";
            std::free(*n);
        }
        std::free(names);
        return true;
    }

    static int OnSeatChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        LogindWatch* self = Self(userdata);
        bool seen = false;
        bool bad = false;
        std::string id, sessionPath, invalidated;
        auto read = [&](const char* prop) {
            if (std::strcmp(prop, "ActiveSession") != 0) return false;
            const char* sid = nullptr;
            const char* path = nullptr;
            if (sd_bus_message_read(m, "v", "(so)", &sid, &path) < 0) {
                bad = true;
                return false;
            }
            const bool some = sid != nullptr && path != nullptr && std::strcmp(path, "/") != 0;
            id = some ? sid : "";
            sessionPath = some ? path : "";
            seen = true;
            return true;
        };
        if (!ReadChanged(m, posix::kLogindSeat, read, &invalidated) || bad) return 0;
        if (!seen && invalidated.find("ActiveSession\n") == std::string::npos) return 0;
        if (!seen) id = posix::Seat0ActiveSession(self->bus_, &sessionPath);
        self->ActiveSessionIs(id, sessionPath);
        return 0;
    }

    static bool SessionOf(sd_bus_message* m, std::string* id) {
        const char* path = sd_bus_message_get_path(m);
        char* decoded = nullptr;
        if (path == nullptr || sd_bus_path_decode(path, posix::kLogindSessionPrefix, &decoded) <= 0) return false;
        *id = decoded;
        std::free(decoded);
        return !id->empty();
    }

    static int OnSessionChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::string id, invalidated;
        if (!SessionOf(m, &id)) return 0;
        int locked = -1;
        bool bad = false;
        auto read = [&](const char* prop) {
            if (std::strcmp(prop, "LockedHint") != 0) return false;
            int value = 0;
            if (sd_bus_message_read(m, "v", "b", &value) < 0) {
                bad = true;
                return false;
            }
            locked = value ? 1 : 0;
            return true;
        };
        if (!ReadChanged(m, posix::kLogindSession, read, &invalidated) || bad || locked < 0) return 0;
        Self(userdata)->LockedIs(id, locked == 1);
        return 0;
    }

    static int OnLock(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::string id;
        if (SessionOf(m, &id)) Self(userdata)->LockedIs(id, true);
        return 0;
    }

    static int OnUnlock(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::string id;
        if (SessionOf(m, &id)) Self(userdata)->LockedIs(id, false);
        return 0;
    }

    std::string title_;
    sd_bus* bus_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;
    // Touched by the watch's thread only (and by Start before it runs).
    std::string active_;                 // the console's desktop session ("" for none)
    std::set<std::string> desktop_;      // the desktop sessions known
    std::map<std::string, bool> locked_;
};

std::mutex g_sessionWatchesLock;
std::map<const HiddenWindow*, std::unique_ptr<LogindWatch>> g_sessionWatches;

}  // namespace

struct PowerNotification::Impl {
    std::unique_ptr<LogindWatch> watch;                  // null where there is no logind
    std::unique_ptr<posix::DisplayPowerWatch> display;   // null where there is no udev
};

PowerNotification::PowerNotification(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerNotification::~PowerNotification() = default;

std::unique_ptr<PowerNotification> RegisterPowerNotification(const HiddenWindow& window) {
    auto impl = std::make_unique<PowerNotification::Impl>();
    impl->watch = LogindWatch::Start(LogindWatch::Kind::kPower, window.Title());
    impl->display = posix::DisplayPowerWatch::Start(window.Title());
    return std::make_unique<PowerNotification>(std::move(impl));
}

bool RegisterSessionNotification(const HiddenWindow& window) {
    {
        std::lock_guard<std::mutex> lock(g_sessionWatchesLock);
        if (g_sessionWatches.count(&window) != 0) return false;
    }
    std::unique_ptr<LogindWatch> watch = LogindWatch::Start(LogindWatch::Kind::kSession, window.Title());
    if (!watch) return false;
    std::lock_guard<std::mutex> lock(g_sessionWatchesLock);
    return g_sessionWatches.emplace(&window, std::move(watch)).second;
}

void UnregisterSessionNotification(const HiddenWindow& window) {
    std::unique_ptr<LogindWatch> watch;
    {
        std::lock_guard<std::mutex> lock(g_sessionWatchesLock);
        auto it = g_sessionWatches.find(&window);
        if (it == g_sessionWatches.end()) return;
        watch = std::move(it->second);
        g_sessionWatches.erase(it);
    }
    // Joined outside the lock: its thread may be posting.
}

}  // namespace platform
