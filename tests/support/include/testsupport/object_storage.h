// An object storage for tests: nginx from Debian's packages, run as one
// process with its own prefix and configuration on a free 127.0.0.1 port,
// serving the files under root() for GET and HEAD and storing PUT uploads
// (folders created as needed). Its access log records each request's method,
// path, range header and status.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace platform {
class ChildProcess;
}

namespace testsupport {

class ObjectStorage {
 public:
  // Makes the prefix folder; nothing runs until Start().
  ObjectStorage();
  ~ObjectStorage();
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;

  // Starts nginx (on the port of the last start, if any), sending at most
  // rateBytesPerSecond per response (0: no limit). false when it does not
  // answer within a few seconds.
  bool Start(unsigned rateBytesPerSecond = 0);
  // Ends it at once; its connections break off.
  void Stop();

  // "http://127.0.0.1:PORT/bucket", the endpoint setting of the storage.
  std::string Endpoint() const;
  // The folder that holds the objects: key "A/b.ini" is root() / "A/b.ini".
  std::filesystem::path root() const;
  // Writes an object.
  void Put(const std::string& key, const std::string& content) const;
  // The access log as it stands: one line per request, "METHOD PATH RANGE STATUS".
  std::string AccessLog() const;
  // nginx writes a request's line only after it has sent the answer, so a
  // client may hold the answer before the line is there: the next two wait
  // up to a few seconds for what the test awaits, then return what is there.
  // The log once it holds `text`.
  std::string AccessLogWith(const std::string& text) const;
  // How many GET requests for the object with this key the log holds once it
  // holds `awaited` of them (at once for 0); a count beyond awaited shows too.
  int Gets(const std::string& key, int awaited) const;

 private:
  std::filesystem::path prefix_;
  unsigned port_ = 0;
  std::unique_ptr<platform::ChildProcess> nginx_;
};

}  // namespace testsupport
