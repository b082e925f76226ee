#pragma once
// The registry store: keys under a root, typed values, Windows status codes.
// Names and key paths are UTF-8 bytes; keys and value names compare without
// regard to ASCII case, as on Windows. Sub-keys are separated by '\'.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

#ifndef _WIN32
typedef LONG LSTATUS;

// Predefined root keys, with their Windows values.
enum HKEY : uint32_t {
  HKEY_CURRENT_USER = 0x80000001u,
  HKEY_LOCAL_MACHINE = 0x80000002u,
};

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
#endif  // _WIN32

namespace platform {

// One value of a key: its name, type and bytes.
struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Environment variable naming the store file; without it the store is
// "registry.db" in the running program's folder.
constexpr const char* kRegistryPathEnv = "NOVIQ_REGISTRY";

// The file the store lives in, as it would be opened now.
std::string RegistryStorePath();

// An open key. Open reads (a missing key gives ERROR_FILE_NOT_FOUND); Create
// opens or creates the key with all its parents. Closed on destruction.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  ~RegKey() = default;

  LSTATUS Open(HKEY root, const std::string& path);
  LSTATUS Create(HKEY root, const std::string& path);
  void Close();
  bool IsOpen() const { return open_; }

  // As RegQueryValueEx: type and size may be null; data may be null to learn
  // the size. A buffer smaller than the value gives ERROR_MORE_DATA with
  // *size set to the size needed. A missing value gives ERROR_FILE_NOT_FOUND.
  LSTATUS Query(const std::string& name, DWORD* type, void* data, DWORD* size) const;
  // As RegSetValueEx: stores exactly size bytes of data under the type.
  LSTATUS Set(const std::string& name, DWORD type, const void* data, DWORD size);
  LSTATUS DeleteValue(const std::string& name);
  // Several values written, or deleted (missing ones are no error), in one
  // transaction (RegCreateKeyTransacted on Windows): a reader sees all of
  // them changed or none.
  LSTATUS SetValues(const std::vector<RegValue>& values);
  LSTATUS DeleteValues(const std::vector<std::string>& names);
  // Every value of the key, in name order, read at one moment.
  LSTATUS QueryAll(std::vector<RegValue>* values) const;
  // Enumeration in name order; ERROR_NO_MORE_ITEMS past the end.
  LSTATUS EnumKey(DWORD index, std::string* name) const;
  LSTATUS EnumValue(DWORD index, std::string* name, DWORD* type) const;

 private:
  bool open_ = false;
  HKEY root_ = HKEY_LOCAL_MACHINE;
  std::string path_;  // normalised: components joined by '\', no empty ones
};

// Deletes a key that has no sub-keys, with its values (ERROR_ACCESS_DENIED
// when it has sub-keys, ERROR_FILE_NOT_FOUND when it is missing).
LSTATUS DeleteRegKey(HKEY root, const std::string& path);
// Deletes a key with all its sub-keys and values.
LSTATUS DeleteRegTree(HKEY root, const std::string& path);

}  // namespace platform
