// Telvaro object-storage transfer library (stand-in): an HTTP object-store
// client. HEAD tells whether an object exists, GET with a byte range continues
// a download from its partial file, PUT stores an upload.
//
// The storage's endpoint ("http://127.0.0.1:PORT/prefix") comes from the
// environment setting NOVIQ_OSS_ENDPOINT, else from [OSS] endpoint in
// config/oss.ini under the working folder, read at each call. Without one the
// storage counts as unreachable and nothing is contacted.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

constexpr const char* kTelvaroEndpointEnv = "NOVIQ_OSS_ENDPOINT";
constexpr const char* kTelvaroConfigFile = "config/oss.ini";

// Error texts of CheckPointDownload and upgrade.
constexpr const char* kTelvaroNoSuchKey = "NoSuchKey";
constexpr const char* kTelvaroRenameError = "RenameError";
constexpr const char* kTelvaroClientError = "ClientError:200006";

using TelvaroProgress = std::function<void(int64_t done, int64_t total)>;

// 0 when the storage answers.
int CheckOSSExistOrNot();
// 0 when the object exists; 1 when the storage says it does not; -1 when the
// storage cannot be asked.
int CheckOSSFileExistOrNot(const std::string& key);
// Progress callback (bytes done, total bytes) of the calling thread's next
// downloads; null for none. Each thread keeps its own.
void setcb(TelvaroProgress progress);
// Downloads the object to localFile (localFolder, when not empty, is created
// first). Unfinished data stand in localFile + ".temp", from which the next
// call continues. 0 when the object is in localFile; otherwise non-zero with
// error set to "NoSuchKey", "RenameError" (the finished data could not be put
// in place), "ClientError:200006" (the storage refused or could not be
// reached, or the transfer broke off) or "FileError" (no local file).
int CheckPointDownload(const std::string& key, const std::string& localFile, const std::string& localFolder,
                       std::string& error);
// A whole download of the object to localFile, starting afresh. 0 when
// written; otherwise non-zero with the error text (as above) in error, cut
// to errorSize - 1 characters and terminated.
int upgrade(const std::string& key, const std::string& localFile, char* error, int errorSize);
// Stores the file under the key. 0 when stored; -1 when the file cannot be
// read, the storage cannot be reached or refuses it.
int upload(const std::string& localFile, const std::string& key);
