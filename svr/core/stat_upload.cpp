/*
 * Uploads the queued action statistics as JSON over HTTP and gathers the network facts that go
 * with them: reachability, public IP and location. ThreadStatisticsProcess loads the endpoints
 * once, then waits on g_WakeupPostInfo; a signal runs StatisticsWakeup, which rechecks the
 * connection if asked, refreshes the facts when it comes up and sends pending actions.
 * g_endpointLock guards the endpoints, which are handed out as copies, and g_csStatRecord guards
 * the record, which is copied before sending. The server's answer decides whether actions leave
 * the queue.
 */
#include "core/stat_upload.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "common/ini.h"
#include "common/log.h"
#include "common/registry.h"
#include "core/net_stream.h"
#include "core/state_store.h"
#include "core/statistics.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD STAT_WAIT_MS = 60000;
constexpr DWORD SERVER_TRY_PAUSE_MS = 10;
constexpr std::size_t SERVER_REPLY_MAX = 8192;
constexpr std::size_t SERVER_REPLY_JUDGED_AFTER = 134;  // shorter replies count as success
// Echo and geolocation answers are small; a service that streams on is cut here.
constexpr std::size_t GET_REPLY_MAX = 65536;
constexpr std::size_t GET_REQUEST_MAX = 255;
constexpr std::size_t CITY_FIELD = 16;
constexpr std::size_t COORDINATES_FIELD = 64;
constexpr std::size_t STAT_CFG_MAX = 1024;
constexpr std::size_t INSTALL_DIR_MAX = 1024;
constexpr std::size_t GEO_TOKEN_DIGITS = 14;
constexpr const char* GEO_A_PATH = "client/v1/Ip/getInfoNew";
constexpr const char* CHECK_AGENT = "SP_InetStatus/1.0";
constexpr const char* NOVIQ_KEY = "SOFTWARE\\NOVIQ";

// Bounds a connect attempt and, through Deadline(), separately the exchange that follows it.
std::atomic<DWORD> g_netTimeoutMs{5000};

std::mutex g_endpointLock;
StatEndpoints g_endpoints;
// Index 0 is the server tried first, which stat.cfg may replace; index 1 keeps the one from the
// endpoint settings as the fallback. g_endpointLock guards both.
NetEndpoint g_StatServers[2];

// An absolute tick time, so all sends and receives of one exchange share a single budget instead
// of getting 5000 ms each.
ULONGLONG Deadline() { return platform::TickCount64() + g_netTimeoutMs.load(); }

// The ANSI code page of this machine is UTF-8: conversions keep the bytes.
const std::string& Utf8ToAnsi(const std::string& text) { return text; }
const std::string& AnsiToUtf8(const std::string& text) { return text; }

// At most maxBytes of text, never ending inside a UTF-8 sequence.
std::string CutAtCharacter(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[n] is the first byte dropped. While it is a continuation byte the cut moves back: with a
  // three-byte character at bytes 14 to 16 and maxBytes 15, text[15] is a continuation byte, n
  // becomes 14, the lead byte stops the loop, and 14 bytes are kept.
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void TrimTrailingNewlines(std::string* text) {
  while (!text->empty() && (text->back() == '\r' || text->back() == '\n')) text->pop_back();
}

// ---- settings ----

bool IsHostName(const std::string& host) {
  // 253 is the longest DNS name in text form. The character check also keeps spaces and line
  // breaks out of the Host header built from this name.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// "1".."65535"; 0 otherwise.
uint16_t ParsePort(const std::string& text) {
  // Five digits at most keep strtol far from overflow; "99999" passes here and fails the range
  // check below.
  if (text.empty() || text.size() > 5) return 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// "host" or "host:port"; false when malformed.
bool ParseHostPort(const std::string& text, uint16_t defaultPort, NetEndpoint* out) {
  NetEndpoint ep;
  const std::size_t colon = text.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  ep.host = text.substr(0, colon);
  ep.port = defaultPort;
  // A colon with nothing behind it gives port 0 and is refused; the default serves only text
  // without a colon.
  if (colon != std::string::npos) ep.port = ParsePort(text.substr(colon + 1));
  if (!IsHostName(ep.host) || ep.port == 0) return false;
  *out = ep;
  return true;
}

// "http://host[:port][/]" or "https://host[:port][/]".
bool ParseServiceUrl(const std::string& text, NetEndpoint* out) {
  std::string rest;
  bool tls;
  if (text.rfind("https://", 0) == 0) {
    tls = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    tls = false;
    rest = text.substr(7);
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!ParseHostPort(rest, tls ? 443 : WEB_SERVICE_PORT, out)) return false;
  // Must follow ParseHostPort, which overwrites the whole endpoint and with it an earlier tls
  // value.
  out->tls = tls;
  return true;
}

// Accepts exactly 14 lower-case hexadecimal digits; upper-case letters are refused.
bool IsGeoToken(const std::string& text) {
  if (text.size() != GEO_TOKEN_DIGITS) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// ---- HTTP ----

// True once the reply holds its header and the body length the header states.
bool ReplyComplete(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string header = reply.substr(0, end);
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so a longer field name
  // that ends the same way is not taken.
  const std::size_t at = header.find("\r\ncontent-length:");
  // Without a stated length the reply never counts as complete, and the reader goes on until the
  // peer closes, the limit or the deadline.
  if (at == std::string::npos) return false;
  // 17 is the length of the search text: two line-break characters and the 15 of
  // "content-length:". strtoul skips the blanks before the number.
  const std::size_t length = std::strtoul(header.c_str() + at + 17, nullptr, 10);
  // Compared as the body that arrived: a stated length near the top of the
  // range must not wrap round into "complete".
  return reply.size() - (end + 4) >= length;
}

}  // namespace

// Returns whatever arrived, which may be empty or cut off; callers must judge completeness
// themselves.
std::string ReadHttpReply(NetStream& stream, std::size_t limit, ULONGLONG deadline) {
  std::string reply;
  char buf[1024];
  while (reply.size() < limit) {
    // The request shrinks near the limit: with 8000 of 8192 bytes held, at most 192 more are read,
    // so the reply cannot exceed it.
    const long n = stream.Receive(buf, std::min(sizeof buf, limit - reply.size()), deadline);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (ReplyComplete(reply)) break;
  }
  return reply;
}

namespace {

// A connected stream to the endpoint at address (plain, or TLS verified
// against the endpoint's host name).
struct Exchange {
  // Declared before stream, which is built on *tcp: members are destroyed in reverse order, so the
  // stream goes while the connection still exists. A null stream is the callers' sign of failure.
  std::unique_ptr<platform::TcpConnection> tcp;
  std::unique_ptr<NetStream> stream;
  int error = 0;
};

Exchange Open(const NetEndpoint& ep, const std::string& address, ULONGLONG deadline) {
  Exchange x;
  x.tcp = platform::ConnectTcp(address, ep.port, &x.error, g_netTimeoutMs.load());
  if (!x.tcp) return x;
  if (ep.tls) {
    x.stream = TlsClientStream(*x.tcp, ep.host, GetStatEndpoints().caFile, deadline);
    if (!x.stream) LogPrint(1, "TLS session with %s failed.\n", ep.host.c_str());
  } else {
    x.stream = PlainStream(*x.tcp);
  }
  return x;
}

// The status line of a web site's home page arrived.
bool IsUrlReachable(const NetEndpoint& site, int* error) {
  const std::string address = ResolveHostIPv4(site.host);
  if (address.empty()) {
    *error = WSAHOST_NOT_FOUND;
    return false;
  }
  const ULONGLONG deadline = Deadline();
  Exchange x = Open(site, address, deadline);
  if (!x.stream) {
    *error = x.error;
    return false;
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: " + site.host + "\r\nUser-Agent: " + CHECK_AGENT +
                              "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  if (!x.stream->SendAll(request, deadline)) return false;
  std::string reply;
  char buf[256];
  // Only the first line matters, so reading stops at its end; the 1024 check stops a peer that
  // never sends a line break.
  while (reply.find("\r\n") == std::string::npos && reply.size() < 1024) {
    const long n = x.stream->Receive(buf, sizeof buf, deadline);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  int major, minor, status;
  char space;
  // Any status number will do, 404 as well as 200, because either proves that a web server
  // answered. "HTTP/1.1 200 OK" fills all four fields with a space as the third. The count is
  // tested first, so space is read only when it was set.
  return std::sscanf(reply.c_str(), "HTTP/%d.%d%c%3d", &major, &minor, &space, &status) == 4 && space == ' ';
}

// ---- server answers ----

void RestoreBuiltInServer() {
  // Makes the next upload try the fallback entry first again, dropping what an earlier stat.cfg
  // put at index 0.
  std::lock_guard<std::mutex> lock(g_endpointLock);
  g_StatServers[0] = g_StatServers[1];
}

// Turns the server's object into the codes SendStatistics switches on. "Code" takes precedence and
// is negated, so 4 becomes -4; the fixed "Data" texts of an "Error" message map to the same range.
int JudgeJson(const Json::Value& root) {
  if (root.isMember("Code")) {
    // A code beyond the int range is kept at its edge, so that it can neither
    // wrap round into one of the codes that act on the queue nor overflow.
    const long long code = std::strtoll(root["Code"].asString().c_str(), nullptr, 10);
    // Clamping to -INT_MAX and not INT_MIN keeps the negation within int. A code of 4294967300
    // ends as -2147483647, where a plain cast could have given 4 and so -4.
    return static_cast<int>(-std::clamp<long long>(code, -INT_MAX, INT_MAX));
  }
  if (root.isMember("Message") && root["Message"].asString() == "Error") {
    const std::string data = root["Data"].asString();
    if (data == "Update Platform Error") return -2;
    if (data == "Insert Platform Error") return -3;
    if (data == "Insert Action Error") return -4;
  }
  return 0;
}

void FormatLocalTime(char* out, std::size_t size) {
  const platform::LocalTime t = StatLocalNow();
  std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.milliseconds);
}

}  // namespace

// ---- settings ----

StatEndpoints ReadStatEndpoints(const fs::path& file) {
  std::map<std::string, std::string> entries;
  StatEndpoints e;
  // A missing file or section leaves the defaults of StatEndpoints in force.
  if (!ReadIniSection(file, entries, STAT_ENDPOINTS_SECTION)) return e;
  auto get = [&entries](const char* key) {
    const auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  // An absent or empty key is passed over silently and a malformed one is logged. Both keep the
  // default, because ParseHostPort writes its result only on success.
  auto hostPort = [&](const char* key, uint16_t port, NetEndpoint* out) {
    const std::string text = get(key);
    if (!text.empty() && !ParseHostPort(text, port, out)) LogPrint(1, "Endpoint setting %s malformed.\n", key);
  };
  hostPort("server", STAT_SERVER_PORT, &e.server);
  hostPort("check_site1", WEB_SERVICE_PORT, &e.checkSites[0]);
  hostPort("check_site2", WEB_SERVICE_PORT, &e.checkSites[1]);
  hostPort("ip_echo1", WEB_SERVICE_PORT, &e.ipEcho[0]);
  hostPort("ip_echo2", WEB_SERVICE_PORT, &e.ipEcho[1]);
  hostPort("ip_echo3", WEB_SERVICE_PORT, &e.ipEcho[2]);
  hostPort("geo_a", WEB_SERVICE_PORT, &e.geoA);
  const std::string geoB = get("geo_b");
  if (!geoB.empty() && !ParseServiceUrl(geoB, &e.geoB)) LogPrint(1, "Endpoint setting %s malformed.\n", "geo_b");
  // The token goes into a request header: only its documented form is taken.
  const std::string token = get("geo_token");
  if (IsGeoToken(token)) e.geoToken = token;
  else if (!token.empty()) LogPrint(1, "Endpoint setting %s malformed.\n", "geo_token");
  e.caFile = get("geo_ca_file");
  return e;
}

void SetStatEndpoints(const StatEndpoints& endpoints) {
  std::lock_guard<std::mutex> lock(g_endpointLock);
  g_endpoints = endpoints;
  // Both entries start out equal; they differ once LoadStatConfig puts another server at index 0.
  g_StatServers[1] = endpoints.server;
  g_StatServers[0] = endpoints.server;
}

StatEndpoints GetStatEndpoints() {
  std::lock_guard<std::mutex> lock(g_endpointLock);
  // A copy lets callers run slow network calls without holding the lock.
  return g_endpoints;
}

NetEndpoint GetStatServer(int index) {
  std::lock_guard<std::mutex> lock(g_endpointLock);
  return g_StatServers[index == 0 ? 0 : 1];
}

void SetStatNetTimeoutForTest(DWORD ms) { g_netTimeoutMs = ms; }

// ---- the thread ----

void RequestInternetCheck() {
  // The flag must be set before the event. The other way round, the worker could wake, find no
  // request and leave it waiting for some later signal.
  SetInternetCheckRequest(true);
  SetStateEvent(g_WakeupPostInfo);
  LogPrint(2, "Set WakeupPostInfo event to request check internet!\n");
}

void StatisticsWakeup(StatThreadState& state) {
  LogPrint(3, "StatisticsThread Wakeup here.\n");
  // Read before CheckInternet, whose LoadStatConfig may change g_StatEnabled: such a change counts
  // from the next wake-up on.
  const int enabled = g_StatEnabled.load();
  // Taking the flag before the check keeps a request that arrives during it for the next wake-up.
  if (g_InternetCheckRequested.exchange(false)) {
    state.online = CheckInternet() == 1;
    SetInternetStatus(state.online);
    // The network facts are fetched when the state turns to online, not on each successful check.
    if (state.online != state.reportedOnline) {
      state.reportedOnline = state.online;
      LogPrint(1, "Internect connection status changed to %d.\n", state.online ? 1 : 0);
      if (state.online) Update_CIS_NetworkInfo();
    }
  }
  // While offline or disabled, actions simply stay in the queue.
  if (state.online && enabled) {
    const int n = GetStatActionCount();
    if (n > 0) SendStatistics(n);
  }
}

void ThreadStatisticsProcess() {
  LogPrint(1, "Create %s OK.\n", "ThreadStatisticsProcess");
  // Read once per thread start, so an edited endpoint file takes effect when the service starts
  // again.
  SetStatEndpoints(ReadStatEndpoints(platform::InstallDir() / "config" / STAT_ENDPOINTS_FILE));
  StatThreadState state;
  for (;;) {
    platform::Event* event = g_WakeupPostInfo.load();
    // The event may not exist yet; the pointer is loaded afresh on each pass, so a later one is
    // picked up.
    if (event == nullptr) {
      platform::SleepMs(STAT_WAIT_MS);
      continue;
    }
    const DWORD r = event->Wait(STAT_WAIT_MS);
    // A timeout does no work; uploads and checks happen only after a signal.
    if (r == WAIT_TIMEOUT) continue;
    if (r != WAIT_OBJECT_0) {
      LogPrint(2, "StatisticsThread WaitForSingleObject unknow ret=%d.\n", static_cast<int>(r));
      continue;
    }
    // Reset comes before the work because the work can signal this same event: SendStatistics may
    // call RequestInternetCheck, and that signal must survive until the next wait.
    event->Reset();
    StatisticsWakeup(state);
  }
}

// ---- internet check and stat.cfg ----

int CheckInternet() {
  const StatEndpoints e = GetStatEndpoints();
  int error = 0;
  int online = 0;
  for (const NetEndpoint& site : e.checkSites) {
    if (site.host.empty()) {
      // An unconfigured site counts as a failed try, so the log line below has an error code to
      // show.
      error = WSAHOST_NOT_FOUND;
      continue;
    }
    if (IsUrlReachable(site, &error)) {
      online = 1;
      break;
    }
  }
  if (!online) LogPrint(2, "InternetCheck OpenUrl Failed errcode=%d, after try twice!\n", error);
  LogPrint(2, "CheckInternet result is %d\n", online);
  // Runs whether or not a site answered, so each check also takes up changes to stat.cfg.
  LoadStatConfig();
  return online;
}

void LoadStatConfig() {
  char dir[INSTALL_DIR_MAX] = {};
  // Without the install directory the servers stay as they are; a missing or unusable file, by
  // contrast, brings the fallback entry back.
  if (RegReadString(HKEY_LOCAL_MACHINE, NOVIQ_KEY, "Install_Dir", dir, sizeof dir, nullptr) != ERROR_SUCCESS) {
    LogPrint(2, "Read regtable Install_Dir err.\n");
    return;
  }
  const fs::path file = fs::path(dir) / "config" / "stat.cfg";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    LogPrint(2, "Open %s err, en=%d\n", file.string().c_str(), g_StatEnabled.load());
    RestoreBuiltInServer();
    return;
  }
  std::string text(STAT_CFG_MAX, '\0');
  // At most 1024 bytes are read, and gcount then trims the padding. A longer file that is cut
  // inside its object fails to parse and ends in the fallback.
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.empty()) return;

  Json::Value root;
  // The object test must come first, since looking up a member by name in an array or plain value
  // throws.
  if (!Json::Reader().parse(text, root) || !root.isObject()) {
    LogPrint(2, "STAT %s is no JSON object, built-in server kept.\n", file.string().c_str());
    RestoreBuiltInServer();
    return;
  }
  std::string host, port, enable;
  try {
    // A missing member reads as null and becomes an empty text, and a numeric port becomes its
    // digits; an array or object throws and lands in the catch below.
    host = root["host"].asString();
    port = root["port"].asString();
    enable = root.isMember("enable") ? root["enable"].asString() : "auto";
  } catch (const Json::Exception&) {
    LogPrint(2, "STAT %s has a member of the wrong type, built-in server kept.\n", file.string().c_str());
    RestoreBuiltInServer();
    return;
  }
  // Other values, "auto" included, leave g_StatEnabled as it stands, so an earlier "disable" lasts
  // until "force" is read.
  if (enable == "disable") g_StatEnabled = 0;
  else if (enable == "force") g_StatEnabled = 1;
  NetEndpoint entry;
  entry.host = host;
  entry.port = ParsePort(port);
  {
    std::lock_guard<std::mutex> lock(g_endpointLock);
    // Only index 0 is replaced, so SendMsgToServer can still fall back on index 1 when this server
    // gives no connection.
    g_StatServers[0] = entry;
  }
  LogPrint(2, "STAT Host@%s:%d,En:%d\n", host.c_str(), static_cast<int>(entry.port), g_StatEnabled.load());
}

// ---- upload ----

void SendStatistics(int count) {
  char time[64];
  FormatLocalTime(time, sizeof time);
  NqStatRecord record;
  {
    // The time stamp and the copy are made under one lock, so the record sent carries this TIME;
    // the lock is released before the network is used.
    std::lock_guard<CritSec> lock(g_csStatRecord);
    g_StatRecord.TIME = time;
    record = g_StatRecord;
  }
  PlatformChange change;
  record.UPDATE = CheckPlatformChange(record, &change);
  {
    std::lock_guard<CritSec> lock(g_csStatRecord);
    g_StatRecord.UPDATE = record.UPDATE;
  }
  int result = SendMsgToServer(BuildStatBody(record, count));
  switch (result) {
    case 0:
      LogPrint(3, "STAT %d Actions send OK\n", count);
      break;
    case -2:
      LogPrint(2, "STAT Server Update Platform Error\n");
      // The server refused the platform update, so the same actions are sent once more without it.
      // The second result is not switched on again: it only decides below whether the actions are
      // removed.
      record.UPDATE = 0;
      {
        std::lock_guard<CritSec> lock(g_csStatRecord);
        g_StatRecord.UPDATE = 0;
      }
      result = SendMsgToServer(BuildStatBody(record, count));
      break;
    case -3:
      LogPrint(1, "STAT Server Insert Platform Error\n");
      break;
    case -4:
      LogPrint(2, "STAT Server Insert Action Error\n");
      // result stays -4, so the removal by count below is skipped and the platform change is not
      // committed.
      RemoveStatActions(-1);
      break;
    case -6:
      LogPrint(2, "STAT Server Error\n");
      break;
    case -7:
      LogPrint(2, "STAT Network Error\n");
      RequestInternetCheck();
      break;
    default:
      break;
  }
  if (result == 0) {
    // count is the number the body was built with; actions queued during the upload are not part
    // of it. A result other than 0 does not get here, so those actions can be sent again.
    RemoveStatActions(count);
    // Only an upload the server took may mark the installation as reported.
    CommitPlatformChange(change);
  }
}

int SendMsgToServer(const std::string& body) {
  std::unique_ptr<platform::TcpConnection> tcp;
  std::string address;
  NetEndpoint server;
  // Tries index 0, then index 1, and stops at the first connection; server then names the one
  // connected and supplies the port for the Host header.
  for (int i = 0; i < 2 && !tcp; ++i) {
    platform::SleepMs(SERVER_TRY_PAUSE_MS);
    server = GetStatServer(i);
    if (GetHostName(server.host, &address) != 0) {
      LogPrint(2, "SendMsgToServer hostname error.\n");
      continue;
    }
    int error = 0;
    tcp = platform::ConnectTcp(address, server.port, &error, g_netTimeoutMs.load());
    if (!tcp) LogPrint(2, "SendMsgToServer connect socket=%d error -5.\n", error);
  }
  if (!tcp) return -6;

  std::string request;
  try {
    const std::string& utf8 = AnsiToUtf8(body);
    char head[512];
    // 512 bytes are ample: beside the fixed text there are only an IPv4 address, a port and a
    // length. Content-Length counts bytes, not characters.
    std::snprintf(head, sizeof head,
                  "POST /Pell_NFS/NOVIQAddActions HTTP/1.1\r\nHost: %s:%d\r\nConnection: keep-alive\r\n"
                  "User-Agent: Mozilla / 5.0\r\nAccept: */*\r\nContent-Length: %d\r\n"
                  "Content-Type:application/json; charset=UTF-8\r\n\r\n",
                  address.c_str(), static_cast<int>(server.port), static_cast<int>(utf8.size()));
    request.reserve(utf8.size() + 256);
    request = head;
    request += utf8;
    // This closing line break is not included in Content-Length.
    request += "\r\n";
  } catch (const std::bad_alloc&) {
    LogPrint(0, "SendMsgToServer memory alloc error -1!\n");
    return -7;
  }

  // Starts after the connect, so a slow connect does not eat into the time for sending and
  // reading.
  const ULONGLONG deadline = Deadline();
  std::unique_ptr<NetStream> stream = PlainStream(*tcp);
  if (!stream->SendAll(request, deadline)) {
    LogPrint(2, "SendMsgToServer send error -6.\n");
    return -6;
  }
  const std::string reply = ReadHttpReply(*stream, SERVER_REPLY_MAX, deadline);
  // Must be caught here, because JudgeServerReply takes short replies for success and would let
  // the actions be removed.
  if (reply.empty()) {
    LogPrint(2, "SendMsgToServer no reply -6.\n");
    return -6;
  }
  // What stands beyond the read limit is unknown: the answer cannot be judged.
  if (reply.size() >= SERVER_REPLY_MAX && !ReplyComplete(reply)) {
    LogPrint(2, "STAT server answer longer than %d bytes.\n", static_cast<int>(SERVER_REPLY_MAX));
    return -6;
  }
  return JudgeServerReply(reply);
}

int JudgeServerReply(const std::string& reply) {
  const std::size_t end = reply.rfind("\r\n\r\n");
  // Replies of up to 134 bytes, and those without the end of a header, count as accepted; from 135
  // bytes on the body is parsed.
  if (reply.size() <= SERVER_REPLY_JUDGED_AFTER || end == std::string::npos || end == 0) return 0;
  const std::string body = reply.substr(end + 4);
  Json::Value root;
  Json::CharReaderBuilder builder;
  // Text after the object makes the parse fail, where the reader would otherwise ignore it.
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  int result;
  try {
    // Anything but one JSON object (a proxy's busy page, say) is no answer of
    // the server's: the actions stay queued.
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject()) {
      // Thrown into the catch below, so a body that is no object and a member of the wrong type
      // both give -6.
      throw Json::LogicError("not an object");
    }
    result = JudgeJson(root);
  } catch (const Json::Exception&) {
    LogPrint(2, "STAT server answer malformed.\n");
    result = -6;
  }
  LogPrint(3, "STAT ret [%s]=%d\n", Utf8ToAnsi(body).c_str(), result);
  return result;
}

// ---- network facts ----

int Update_CIS_NetworkInfo() {
  const std::string ip = GetPublicIp();
  std::string city, coordinates;
  if (!ip.empty()) GetGeoLocation(ip, &city, &coordinates);
  {
    std::lock_guard<CritSec> lock(g_csStatRecord);
    // The address is overwritten even when empty, whereas the last known city and coordinates
    // survive a failed IP lookup.
    g_StatRecord.IP = ip;
    if (!ip.empty()) {
      g_StatRecord.Location = city;
      g_StatRecord.GIS = coordinates;
    }
  }
  ClearInfoReady(INFO_NET);
  LogPrint(2, "STAT %s  IP:%s\n", "Update_CIS_NetworkInfo", ip.c_str());
  return 0;
}

std::string GetPublicIp() {
  const StatEndpoints e = GetStatEndpoints();
  std::string ip;
  int index = 0;
  // Asks the configured services in order until one gives a valid address; an index of 3 in the
  // log means that none did.
  for (; index < 3; ++index) {
    if (e.ipEcho[index].host.empty()) continue;
    ip = ParsePublicIp(HttpGet(e.ipEcho[index], nullptr, nullptr));
    if (!ip.empty()) break;
  }
  LogPrint(1, "Got Idx(%d) IP=%s\n", index, ip.c_str());
  return ip;
}

std::string ParsePublicIp(const std::string& reply) {
  std::string text = reply;
  // Without the trim, a reply ending in a line break would have an empty last line. The address is
  // expected on that last line, after the header.
  TrimTrailingNewlines(&text);
  const std::size_t at = text.find_last_of("\r\n");
  if (at == std::string::npos) return std::string();
  const std::string line = text.substr(at + 1);
  // Read wide, so that a number beyond the int range cannot wrap round into 0..255.
  long a[4];
  char rest;
  if (std::sscanf(line.c_str(), "%ld.%ld.%ld.%ld%c", &a[0], &a[1], &a[2], &a[3], &rest) != 4) return std::string();
  for (long v : a) {
    if (v < 0 || v > 255) return std::string();
  }
  // Four numbers of up to three digits, three dots and the NUL make exactly 16. Printing the
  // numbers again also drops leading zeros.
  char out[16];
  std::snprintf(out, sizeof out, "%ld.%ld.%ld.%ld", a[0], a[1], a[2], a[3]);
  return out;
}

void GetGeoLocation(const std::string& ip, std::string* city, std::string* coordinates) {
  city->clear();
  coordinates->clear();
  const StatEndpoints e = GetStatEndpoints();
  const std::string authorization = "token=" + e.geoToken;
  // The second service is asked only while no city is known.
  for (int service = 0; service < 2 && city->empty(); ++service) {
    std::string reply;
    if (service == 0) {
      if (e.geoA.host.empty()) continue;
      reply = HttpGet(e.geoA, nullptr, GEO_A_PATH);
    } else {
      // This service needs the token and receives the IP as its path; the first one is sent no IP.
      if (e.geoB.host.empty() || e.geoToken.empty()) continue;
      reply = HttpGet(e.geoB, authorization.c_str(), ip.c_str());
    }
    if (reply.empty()) continue;
    std::string foundCity, foundCoordinates;
    const int read = ReadGeoReply(reply, &foundCity, &foundCoordinates);
    // A reply without a body ends the whole lookup with empty results, while a malformed one moves
    // on to the next service.
    if (read < 0) return;
    if (read == 0) {
      LogPrint(2, "Geolocation service %c answer malformed.\n", service == 0 ? 'A' : 'B');
      continue;
    }
    *city = foundCity;
    if (!foundCoordinates.empty()) *coordinates = foundCoordinates;
  }
}

// Gives -1 without a body, 0 for JSON of the wrong shape and 1 otherwise, even when no city was
// found. Both outputs are cleared first, so they are empty unless it returns 1.
int ReadGeoReply(std::string reply, std::string* city, std::string* coordinates) {
  city->clear();
  coordinates->clear();
  TrimTrailingNewlines(&reply);
  const std::size_t end = reply.find("\r\n\r\n");
  const std::string body = end == std::string::npos || end == 0 ? std::string() : reply.substr(end + 4);
  if (body.empty()) return -1;

  Json::Value root;
  // Text that does not parse becomes null, which reads as an object without members: the result is
  // 1 with an empty city, and the caller goes on to the next service.
  if (!Json::Reader().parse(body, root)) root = Json::Value();
  std::string foundCity, foundCoordinates;
  try {
    if (!root.isNull() && !root.isObject()) throw Json::LogicError("not an object");
    // Two layouts are understood: members inside "data" with separate latitude and longitude,
    // joined as "12.5,-3.25", or a flat object whose "loc" is already a pair.
    if (root.isMember("data")) {
      const Json::Value& data = root["data"];
      foundCity = data["city"].asString();
      foundCoordinates = data["latitude"].asString() + "," + data["longitude"].asString();
    } else {
      foundCity = root["city"].asString();
      if (root.isMember("loc")) foundCoordinates = root["loc"].asString();
    }
  } catch (const Json::Exception&) {
    return 0;
  }
  *city = CutAtCharacter(Utf8ToAnsi(foundCity), CITY_FIELD - 1);
  *coordinates = CutAtCharacter(foundCoordinates, COORDINATES_FIELD - 1);
  return 1;
}

std::string HttpGet(const NetEndpoint& endpoint, const char* authorization, const char* path) {
  const std::string address = ResolveHostIPv4(endpoint.host);
  if (address.empty()) return std::string();
  const char* host = endpoint.host.c_str();
  // snprintf cuts at 1023 characters, far above GET_REQUEST_MAX, so the length check below catches
  // cut requests too.
  char request[1024];
  if (authorization) {
    std::snprintf(request, sizeof request, "GET /%s HTTP/1.1\r\nAuthorization:%s\r\nHOST: %s\r\n\r\n",
                  path ? path : "", authorization, host);
  } else if (path) {
    std::snprintf(request, sizeof request,
                  "GET /%s HTTP/1.1\r\nHOST: %s\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html;application/json\r\n"
                  "Accept-Charset: utf-8\r\n\r\n",
                  path, host);
  } else {
    std::snprintf(request, sizeof request, "GET / HTTP/1.1\r\nHOST: %s\r\nUser-Agent: Mozilla/4.0\r\n\r\n", host);
  }
  // A request cut short would be malformed: it is not sent.
  if (std::strlen(request) > GET_REQUEST_MAX) return std::string();
  const ULONGLONG deadline = Deadline();
  Exchange x = Open(endpoint, address, deadline);
  // Failures to resolve, connect or send all return an empty text, so callers have one case to
  // test.
  if (!x.stream || !x.stream->SendAll(request, deadline)) return std::string();
  // These requests do not ask the server to close, so a reply without Content-Length may hold the
  // caller until the deadline.
  return ReadHttpReply(*x.stream, GET_REPLY_MAX, deadline);
}

// Writes *address only on success and takes the first address of the list, whereas ResolveHostIPv4
// takes the last.
int GetHostName(const std::string& host, std::string* address) {
  std::vector<std::string> addresses;
  if (!platform::ResolveIPv4(host, &addresses)) {
    LogPrint(2, "GetHostName (%s) error.\n", host.c_str());
    return -1;
  }
  *address = addresses.front();
  return 0;
}

std::string ResolveHostIPv4(const std::string& host) {
  std::vector<std::string> addresses;
  // The return value is not needed: an empty list already stands for failure and gives an empty
  // text.
  platform::ResolveIPv4(host, &addresses);
  return addresses.empty() ? std::string() : addresses.back();
}
