/*
 * Asks logind, with blocking D-Bus calls, which session seat0 shows and what is known of it.
 * QueryConsoleSession opens a connection of its own and follows object paths from the seat to its
 * active session and on to that session's user; the other queries borrow the caller's bus. Replies
 * are held by smart pointers, and strings found in them are copied out before the reply is
 * released. Nothing is remembered between calls.
 */
#include "logind.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/session.h"

namespace platform {
namespace posix {

namespace {

// A query never waits long for an answer: the callers are the watchdog and
// the tray launcher.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace

// The bus daemon, not logind, is asked whether the name has an owner, so the question does not
// start the service. Each early return closes the connection through BusPtr; on success release()
// hands it to the caller.
sd_bus* OpenLogindBus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    BusPtr bus(raw);
    // The limit holds for each call on this connection, later ones by the caller included. A query
    // that makes several calls can take several times as long.
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kLogindService);
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    MessagePtr owned(reply);
    // D-Bus type "b" is read into an int; a C++ bool would be too small for what sd-bus writes.
    int hasOwner = 0;
    if (sd_bus_message_read(reply, "b", &hasOwner) < 0 || !hasOwner) return nullptr;
    return bus.release();
}

namespace {

// *out is set only on success. sd-bus allocates the text, so it is copied and then freed here.
bool GetString(sd_bus* bus, const char* path, const char* iface, const char* member, std::string* out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    const int r = sd_bus_get_property_string(bus, kLogindService, path, iface, member, &error, &text);
    sd_bus_error_free(&error);
    if (r < 0 || text == nullptr) return false;
    *out = text;
    std::free(text);
    return true;
}

// A property of type (so) or (uo): the object path.
bool GetObjectPath(sd_bus* bus, const char* path, const char* iface, const char* member, const char* type,
                   std::string* first, std::string* objectPath) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_get_property(bus, kLogindService, path, iface, member, &error, &reply, type);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    MessagePtr owned(reply);
    const char* objPath = nullptr;
    // The character after the bracket picks the layout: 's' in "(so)" means a text id, and
    // anything else is read as "(uo)", whose number is given as text, such as "1000".
    if (type[1] == 's') {
        const char* id = nullptr;
        if (sd_bus_message_read(reply, type, &id, &objPath) < 0) return false;
        if (first != nullptr) *first = id != nullptr ? id : "";
    } else {
        uint32_t uid = 0;
        if (sd_bus_message_read(reply, type, &uid, &objPath) < 0) return false;
        if (first != nullptr) *first = std::to_string(uid);
    }
    *objectPath = objPath != nullptr ? objPath : "";
    return true;
}

}  // namespace

// "42" gives 42, while "c2" is hashed. At most ten digits are taken as a number, so strtoull
// cannot overflow; a value of kNoConsoleSession or above goes on to the hash.
DWORD SessionIdFromText(const std::string& id) {
    if (!id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long value = std::strtoull(id.c_str(), nullptr, 10);
        if (value < kNoConsoleSession) return static_cast<DWORD>(value);
    }
    // FNV-1a: the same text gives the same id in every process.
    uint32_t hash = 2166136261u;
    for (unsigned char c : id) {
        hash ^= c;
        hash *= 16777619u;
    }
    // Numbers below 0x80000000 can thus never meet a hashed id.
    hash |= 0x80000000u;
    return hash == kNoConsoleSession ? kNoConsoleSession - 1 : hash;
}

// logind gives the path "/" when the seat has no active session. *sessionPath is left as it was
// when the result is "".
std::string Seat0ActiveSession(sd_bus* bus, std::string* sessionPath) {
    std::string id, path;
    if (!GetObjectPath(bus, kLogindSeat0Path, kLogindSeat, "ActiveSession", "(so)", &id, &path) || path.empty() ||
        path == "/")
        return "";
    if (sessionPath != nullptr) *sessionPath = path;
    return id;
}

// Both conditions are needed: a greeter may well run on x11 or wayland, and only its class tells
// it from a user's session.
bool IsDesktopSession(const std::string& type, const std::string& sessionClass) {
    return sessionClass == "user" && (type == "x11" || type == "wayland" || type == "mir");
}

bool DesktopSession(sd_bus* bus, const std::string& sessionPath) {
    std::string type, sessionClass;
    return GetString(bus, sessionPath.c_str(), kLogindSession, "Type", &type) &&
           GetString(bus, sessionPath.c_str(), kLogindSession, "Class", &sessionClass) &&
           IsDesktopSession(type, sessionClass);
}

// When a reply breaks off in the middle, the result is false but the entries read so far stay in
// *sessions.
bool ListSessions(sd_bus* bus, std::vector<SessionRef>* sessions) {
    sessions->clear();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "ListSessions", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0) return false;
    MessagePtr owned(reply);
    if (sd_bus_message_enter_container(reply, 'a', "(susso)") < 0) return false;
    for (;;) {
        const char* id = nullptr;
        uint32_t uid = 0;
        const char* user = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        // Reads one (id, uid, user, seat, path) entry per turn; 0 means the end of the array, a
        // negative value a malformed reply.
        const int n = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
        if (n < 0) return false;
        if (n == 0) break;
        if (id != nullptr && *id != '\0' && path != nullptr) sessions->push_back({id, path});
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

// *session is written only with kSession. Once the bus is open, a failed or timed-out question
// about the active session gives kNoSession, not kNoLogind, so the caller does not take it for a
// system without logind.
LogindAnswer QueryConsoleSession(ConsoleSession* session) {
    BusPtr bus(OpenLogindBus());
    if (!bus) return LogindAnswer::kNoLogind;
    std::string id, sessionPath;
    if (!GetObjectPath(bus.get(), kLogindSeat0Path, kLogindSeat, "ActiveSession", "(so)", &id, &sessionPath) ||
        id.empty() || sessionPath.empty() || sessionPath == "/")
        return LogindAnswer::kNoSession;
    // A greeter, a lock screen or a text login on seat0 leaves the console without a session.
    if (!DesktopSession(bus.get(), sessionPath)) return LogindAnswer::kNoSession;
    ConsoleSession s;
    s.id = id;
    // From here on a failed read only leaves its field empty: the session has been accepted, and
    // its name, display and runtime folder are extras that may be missing.
    if (!GetString(bus.get(), sessionPath.c_str(), kLogindSession, "Name", &s.user)) s.user.clear();
    if (!GetString(bus.get(), sessionPath.c_str(), kLogindSession, "Display", &s.display)) s.display.clear();
    std::string uid, userPath;
    // RuntimePath belongs to the user object, not the session, so the path in the session's User
    // property is followed first. The uid that comes with it is not used.
    if (GetObjectPath(bus.get(), sessionPath.c_str(), kLogindSession, "User", "(uo)", &uid, &userPath) &&
        !userPath.empty() && userPath != "/") {
        if (!GetString(bus.get(), userPath.c_str(), kLogindUser, "RuntimePath", &s.runtimePath))
            s.runtimePath.clear();
    }
    *session = std::move(s);
    return LogindAnswer::kSession;
}

}  // namespace posix
}  // namespace platform
