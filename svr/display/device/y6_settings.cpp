/*
 * Reads one HKLM text value; the length the helper reports is dropped here.
 */
#include "display/device/y6_settings.h"

#include "common/registry.h"

bool ReadViewOffsetText(char* text, size_t size) {
  DWORD len = 0;
  return RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Eyetrack", "offset", text, static_cast<DWORD>(size),
                       &len) == ERROR_SUCCESS;
}
