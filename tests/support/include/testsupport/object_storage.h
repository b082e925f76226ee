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
  // The access log so far: one line per request, "METHOD PATH RANGE STATUS".
  std::string AccessLog() const;
  // How many GET requests for the object with this key the log holds so far.
  int Gets(const std::string& key) const;

 private:
  std::filesystem::path prefix_;
  unsigned port_ = 0;
  std::unique_ptr<platform::ChildProcess> nginx_;
};

}  // namespace testsupport
