// Registry access of the system tests (HKLM, the installation's registry.db).
#pragma once

#include <cstdint>
#include <string>

namespace systest {

// true and the value when it exists.
bool ReadRegDword(const std::string& key, const std::string& name, uint32_t* value);
bool WriteRegDword(const std::string& key, const std::string& name, uint32_t value);
// NOVIQ_PortIdx, or -1 while absent.
int ReadPortIdx();

}  // namespace systest
