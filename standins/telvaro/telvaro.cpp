/*
 * Talks plain HTTP/1.1 to an object storage: probes it, downloads objects by way of a partial
 * file, and uploads local files. Every public operation except setting the callback loads the
 * endpoint anew and runs over its own Exchange, so no connection outlives a call. A download
 * collects in localFile + ".temp", whose size is the offset to resume from, and gets its final
 * name by a rename at the end. Outcomes travel inside as Fetched values and leave as 0 or -1 with
 * an error text. The progress callback is the only state kept between calls, one for each thread.
 */
#include "telvaro/telvaro.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/ini.h"
#include "platform/socket.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kConnectTimeoutMs = 3000;
// A storage that sends nothing for this long has broken the transfer off.
constexpr DWORD kReceiveTimeoutMs = 10000;
constexpr std::size_t kMaxHeadBytes = 16384;

// Called from within FetchOnce on the downloading thread; a callback set on another thread is not
// seen here.
thread_local TelvaroProgress t_progress;

struct Endpoint {
  std::string host;
  uint16_t port = 80;
  std::string prefix;  // path before the key, without a trailing '/'
};

bool ParseEndpoint(const std::string& url, Endpoint* out) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t colon = authority.rfind(':');
  out->host = authority.substr(0, colon);
  if (out->host.empty()) return false;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    // At most five digits keep the number small enough for strtoul; 99999 passes here and is
    // refused by the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) return false;
    out->port = static_cast<uint16_t>(port);
  }
  out->prefix = path;
  return true;
}

bool LoadEndpoint(Endpoint* out) {
  std::string url;
  // The environment variable wins even when it is set but empty: the config file is then not read
  // and the call returns false.
  if (const char* env = std::getenv(kTelvaroEndpointEnv)) {
    url = env;
  } else {
    std::map<std::string, std::string> entries;
    if (ReadIniSection(kTelvaroConfigFile, entries, "OSS")) url = entries["endpoint"];
  }
  return !url.empty() && ParseEndpoint(url, out);
}

// The key as a URL path: every byte but unreserved ones and '/' escaped.
std::string EncodeKey(const std::string& key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would give a wrong index into hex. A space, 0x20,
  // becomes "%20".
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Leading slashes of the key go, so that exactly one joins the parts: prefix "/bucket" and key "/a
// b.ini" give "/bucket/a%20b.ini". The prefix itself is sent unescaped, as configured.
std::string Target(const Endpoint& ep, const std::string& key) {
  std::string k = key;
  while (!k.empty() && k.front() == '/') k.erase(0, 1);
  return ep.prefix + "/" + EncodeKey(k);
}

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body_start;                       // body bytes read with the head
};

// One HTTP/1.1 exchange on its own connection ("Connection: close").
class Exchange {
 public:
  // Must succeed before any other method is called, since they all use conn_ without a check.
  bool Open(const Endpoint& ep) {
    conn_ = platform::ConnectTcp(ep.host, ep.port, nullptr, kConnectTimeoutMs);
    if (!conn_) return false;
    conn_->SetReceiveTimeout(kReceiveTimeoutMs);
    conn_->SetSendTimeout(kReceiveTimeoutMs);
    host_ = ep.host + ":" + std::to_string(ep.port);
    return true;
  }

  // extra is either empty or whole header lines, each ending in "\r\n"; anything else would run
  // into the Connection line.
  bool SendHead(const std::string& method, const std::string& target, const std::string& extra) {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra +
                             "Connection: close\r\n\r\n";
    return Send(head.data(), head.size());
  }

  bool Send(const char* data, std::size_t size) {
    return conn_->Send(data, size) == static_cast<long>(size);
  }

  // Receives until the blank line that ends the head, then parses the status and headers. What was
  // received past that line is body and goes to body_start, which the caller has to use up before
  // calling Receive.
  bool ReadHead(Response* r) {
    std::string buf;
    std::size_t end;
    char chunk[4096];
    // The whole buffer is searched each time, so an end mark split between two chunks is still
    // found.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each receive, so the buffer can grow to 16384 + 4096 bytes before the head
      // is given up.
      if (buf.size() > kMaxHeadBytes) return false;
      const long n = conn_->Receive(chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    r->body_start = buf.substr(end + 4);
    buf.resize(end);
    std::size_t line_end = buf.find("\r\n");
    const std::string status_line = buf.substr(0, line_end);
    if (status_line.compare(0, 5, "HTTP/") != 0) return false;
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string::npos) return false;
    // For "HTTP/1.1 206 Partial Content" atoi starts at "206" and stops at the blank. Text without
    // a number gives 0, which the range check at the end refuses.
    r->status = std::atoi(status_line.c_str() + sp + 1);
    while (line_end != std::string::npos) {
      const std::size_t from = line_end + 2;
      line_end = buf.find("\r\n", from);
      const std::string line = buf.substr(from, line_end == std::string::npos ? std::string::npos : line_end - from);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      TrimBlanks(value);
      // A repeated header keeps its last value.
      r->headers[name] = value;
    }
    return r->status >= 100 && r->status <= 999;
  }

  long Receive(char* buf, std::size_t size) { return conn_->Receive(buf, size); }

 private:
  std::unique_ptr<platform::TcpConnection> conn_;
  std::string host_;
};

// A decimal header value; -1 when absent or not a number.
int64_t HeaderNumber(const Response& r, const char* name) {
  auto it = r.headers.find(name);
  // Only digits pass, so a signed value is refused too and -1 can stand for "no usable number".
  if (it == r.headers.end() || it->second.empty() ||
      it->second.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::strtoll(it->second.c_str(), nullptr, 10);
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL": FIRST (-1 for '*') and TOTAL (-1 for '*').
bool ParseContentRange(const Response& r, int64_t* first, int64_t* total) {
  auto it = r.headers.find("content-range");
  if (it == r.headers.end()) return false;
  const std::string& v = it->second;
  if (v.compare(0, 6, "bytes ") != 0) return false;
  const std::size_t slash = v.find('/');
  if (slash == std::string::npos) return false;
  // "bytes 100-999/1000" gives the range "100-999", where strtoll stops at '-' and yields 100, and
  // the total 1000. LAST is not looked at.
  const std::string range = v.substr(6, slash - 6);
  const std::string whole = v.substr(slash + 1);
  *first = range == "*" ? -1 : std::strtoll(range.c_str(), nullptr, 10);
  *total = whole == "*" ? -1 : std::strtoll(whole.c_str(), nullptr, 10);
  return true;
}

// Returns 0 for found, 1 for a 404 and -1 for everything else. With root set the key is ignored
// and any status below 500 counts as reachable, a 403 or 404 included.
int Head(const std::string& key, bool root) {
  Endpoint ep;
  if (!LoadEndpoint(&ep)) return -1;
  Exchange x;
  if (!x.Open(ep)) return -1;
  if (!x.SendHead("HEAD", root ? ep.prefix + "/" : Target(ep, key), "")) return -1;
  Response r;
  if (!x.ReadHead(&r)) return -1;
  if (root) return r.status < 500 ? 0 : -1;
  if (r.status >= 200 && r.status < 300) return 0;
  return r.status == 404 ? 1 : -1;
}

// Restart stays between FetchOnce and Fetch: it says that the partial file did not fit and was to
// be removed. Broken means the body ended before its announced length.
enum class Fetched { Done, NoSuchKey, Refused, Broken, FileError, RenameError, Restart };

const char* ErrorText(Fetched f) {
  switch (f) {
    case Fetched::NoSuchKey: return kTelvaroNoSuchKey;
    case Fetched::RenameError: return kTelvaroRenameError;
    case Fetched::FileError: return "FileError";
    default: return kTelvaroClientError;
  }
}

// One GET continuing from the partial file's size.
Fetched FetchOnce(const Endpoint& ep, const std::string& key, const fs::path& local, const fs::path& temp) {
  std::error_code ec;
  // The size on disk decides where to go on: 1000 bytes ask for "bytes=1000-", the first byte not
  // yet held. Without a partial file no Range is sent.
  int64_t offset = fs::is_regular_file(temp, ec) ? static_cast<int64_t>(fs::file_size(temp, ec)) : 0;
  if (ec) offset = 0;
  Exchange x;
  if (!x.Open(ep)) return Fetched::Refused;
  const std::string range = offset > 0 ? "Range: bytes=" + std::to_string(offset) + "-\r\n" : "";
  if (!x.SendHead("GET", Target(ep, key), range)) return Fetched::Refused;
  Response r;
  if (!x.ReadHead(&r)) return Fetched::Refused;
  if (r.status == 404) {
    fs::remove(temp, ec);
    return Fetched::NoSuchKey;
  }
  int64_t first = 0, total = -1;
  const int64_t length = HeaderNumber(r, "content-length");
  bool append = false;
  if (r.status == 416) {
    // Nothing left past the partial file: it is whole when it has the object's size.
    if (ParseContentRange(r, &first, &total) && total == offset) {
      if (t_progress) t_progress(total, total);
      fs::rename(temp, local, ec);
      return ec ? Fetched::RenameError : Fetched::Done;
    }
    fs::remove(temp, ec);
    return Fetched::Restart;
  }
  if (r.status == 206) {
    // Appending is right only if the answer begins exactly where the file ends; otherwise there
    // would be a gap or a repeated stretch.
    if (!ParseContentRange(r, &first, &total) || first != offset) {
      fs::remove(temp, ec);
      return Fetched::Restart;
    }
    append = true;
  } else if (r.status == 200) {
    // A 200 carries the whole object even if a range was asked for, so the partial file is
    // overwritten from its start.
    offset = 0;
    total = length;
  } else {
    return Fetched::Refused;
  }
  std::ofstream out(temp, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
  if (!out) return Fetched::FileError;
  int64_t done = offset;
  // The file size expected at the end: offset 1000 and a length of 9000 give 10000. It is -1 when
  // no length was announced, and the body then runs until Receive yields nothing more.
  const int64_t end = length >= 0 ? offset + length : -1;
  auto write = [&](const char* data, std::size_t n) {
    // Bytes beyond the announced length are cut off, so done never passes end.
    if (end >= 0 && done + static_cast<int64_t>(n) > end) n = static_cast<std::size_t>(end - done);
    out.write(data, static_cast<std::streamsize>(n));
    done += static_cast<int64_t>(n);
    if (t_progress) t_progress(done, total >= 0 ? total : done);
    return static_cast<bool>(out);
  };
  if (!r.body_start.empty() && !write(r.body_start.data(), r.body_start.size())) return Fetched::FileError;
  char buf[16384];
  while (end < 0 || done < end) {
    const long n = x.Receive(buf, sizeof buf);
    if (n <= 0) break;
    if (!write(buf, static_cast<std::size_t>(n))) return Fetched::FileError;
  }
  // Closing flushes the stream, and a full disk may show only now; hence the second check before
  // the rename.
  out.close();
  if (!out) return Fetched::FileError;
  // The partial file stays in place, so that a later resuming call can continue from it.
  if (end >= 0 && done < end) return Fetched::Broken;
  fs::rename(temp, local, ec);
  return ec ? Fetched::RenameError : Fetched::Done;
}

Fetched Fetch(const std::string& key, const std::string& localFile, const std::string& localFolder, bool resume) {
  Endpoint ep;
  if (!LoadEndpoint(&ep)) return Fetched::Refused;
  std::error_code ec;
  if (!localFolder.empty()) fs::create_directories(localFolder, ec);
  const fs::path local(localFile);
  if (local.has_parent_path()) fs::create_directories(local.parent_path(), ec);
  const fs::path temp = localFile + ".temp";
  // With no partial file FetchOnce starts at offset 0, which is all that sets a fresh download
  // apart from a resumed one.
  if (!resume) fs::remove(temp, ec);
  // A partial file that no longer fits the object is dropped and the
  // download starts once more from its beginning.
  Fetched f = FetchOnce(ep, key, local, temp);
  if (f == Fetched::Restart) f = FetchOnce(ep, key, local, temp);
  // A second Restart is not tried again but reported as Refused, so the number of requests is
  // bounded.
  return f == Fetched::Restart ? Fetched::Refused : f;
}

}  // namespace

int CheckOSSExistOrNot() { return Head("", true); }

int CheckOSSFileExistOrNot(const std::string& key) { return Head(key, false); }

void setcb(TelvaroProgress progress) { t_progress = std::move(progress); }

int CheckPointDownload(const std::string& key, const std::string& localFile, const std::string& localFolder,
                       std::string& error) {
  const Fetched f = Fetch(key, localFile, localFolder, true);
  error = f == Fetched::Done ? "" : ErrorText(f);
  return f == Fetched::Done ? 0 : -1;
}

int upgrade(const std::string& key, const std::string& localFile, char* error, int errorSize) {
  const Fetched f = Fetch(key, localFile, "", false);
  if (error && errorSize > 0) {
    // snprintf cuts a long text to fit and still ends it with a null character.
    std::snprintf(error, static_cast<std::size_t>(errorSize), "%s", f == Fetched::Done ? "" : ErrorText(f));
  }
  return f == Fetched::Done ? 0 : -1;
}

int upload(const std::string& localFile, const std::string& key) {
  Endpoint ep;
  if (!LoadEndpoint(&ep)) return -1;
  std::ifstream in(localFile, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(localFile, ec);
  if (!in || ec) return -1;
  Exchange x;
  if (!x.Open(ep)) return -1;
  if (!x.SendHead("PUT", Target(ep, key), "Content-Length: " + std::to_string(size) + "\r\n")) return -1;
  char buf[16384];
  uintmax_t sent = 0;
  // The last, short read sets the stream's fail state, but gcount still tells its bytes: 40000 go
  // out as 16384, 16384 and 7232.
  while (sent < size && in.read(buf, sizeof buf).gcount() > 0) {
    // A file that grows meanwhile is sent as long as it was announced.
    const std::size_t n = static_cast<std::size_t>(std::min<uintmax_t>(in.gcount(), size - sent));
    if (!x.Send(buf, n)) return -1;
    sent += n;
  }
  // The file shrank while being read; the announced length was not reached, so no answer is
  // awaited.
  if (sent != size) return -1;
  Response r;
  if (!x.ReadHead(&r)) return -1;
  return r.status >= 200 && r.status < 300 ? 0 : -1;
}
