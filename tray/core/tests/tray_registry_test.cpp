/*
 * Checks the tray's registry helpers: the settings accessors, and the string and number functions
 * beneath them. Values are often written through one function and read through another, narrow or
 * wide, so the tests also fix the stored form that both sides must agree on. The string readers
 * get the closest look, since their result code, length and buffer content differ for each way of
 * failing.
 */
#include "tray/tray_registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tray_test_util.h"

namespace {

using traytest::TrayTest;
class TrayRegistryTest : public TrayTest {};

TEST_F(TrayRegistryTest, MissingTrayKeyGivesTheDefaults) {
  // Start values other than 0 show that the getters write their default even when they return an
  // error.
  DWORD language = 7, restart = 7, mode = 7;
  EXPECT_EQ(trayreg::GetRegLanguage(&language), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(language, 0u);
  EXPECT_EQ(trayreg::GetRegRestart(&restart), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(restart, 0u);
  unsigned mods = 9, key = 9;
  // Unlike the other getters, this one reports success for a missing key; 0 for both parts means
  // that no hotkey is stored.
  EXPECT_EQ(trayreg::GetRegHotkey(&mods, &key), 0);
  EXPECT_EQ(mods, 0u);
  EXPECT_EQ(key, 0u);
  EXPECT_NE(trayreg::GetRegY6Mode(&mode), ERROR_SUCCESS);
  EXPECT_EQ(trayreg::HotkeyActionMode(), 1u);
}

TEST_F(TrayRegistryTest, AccessorsRoundTripUnderTheTrayKey) {
  ASSERT_EQ(trayreg::SetRegLanguage(2052), ERROR_SUCCESS);
  ASSERT_EQ(trayreg::SetRegRestart(1), ERROR_SUCCESS);
  ASSERT_EQ(trayreg::SetRegHotkey(3, 0x41), ERROR_SUCCESS);
  DWORD v = 0;
  ASSERT_EQ(trayreg::RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "HotKey", &v), ERROR_SUCCESS);
  // Modifiers and key share one DWORD, the modifiers in the high half: (3 << 16) | 0x41 is
  // 0x30041.
  EXPECT_EQ(v, 0x30041u);
  ASSERT_EQ(trayreg::RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Tray", "Language", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2052u);
  ASSERT_EQ(trayreg::RegReadDwordW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Tray", u"Restart", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  unsigned mods = 0, key = 0;
  trayreg::GetRegHotkey(&mods, &key);
  EXPECT_EQ(mods, 3u);
  EXPECT_EQ(key, 0x41u);
}

TEST_F(TrayRegistryTest, HotkeyActionModeTakesOneForZeroAndValuesAboveTwo) {
  // 0 would send MODE 0, which the tray itself counts as not 3D.
  const std::pair<DWORD, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {0xFFFFFFFF, 1}};
  for (auto [stored, expected] : cases) {
    // Each value overwrites the one before. Of the stored values tested, just 2 gives a mode other
    // than 1.
    trayreg::SetRegY6Mode(stored);
    EXPECT_EQ(trayreg::HotkeyActionMode(), expected) << stored;
  }
}

TEST_F(TrayRegistryTest, WriteStringStoresTheTerminatingNul) {
  // The length 3 leaves the terminator out, yet 4 bytes are stored.
  ASSERT_EQ(trayreg::RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "Product", "abc", 3),
            ERROR_SUCCESS);
  platform::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version"), ERROR_SUCCESS);
  DWORD size = 0, type = 0;
  // A null data pointer asks for the type and size without reading the value.
  ASSERT_EQ(key.Query("Product", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);
}

TEST_F(TrayRegistryTest, ReadStringCopiesAnyTypeUpToTheFirstZeroByte) {
  // A DWORD is stored low byte first, so 0x00434241 lies in memory as 41 42 43 00.
  trayreg::RegWriteDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\UPD", "Packagename", 0x00434241);  // "ABC\0"
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  DWORD len = 0;
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\UPD", "Packagename", buf, sizeof buf, &len),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "ABC");
  // The length counts all four stored bytes, including the zero that ends the text.
  EXPECT_EQ(len, 4u);
}

TEST_F(TrayRegistryTest, ReadStringCasesOfKeyValueAndRoom) {
  trayreg::RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", "abcdefgh", 8);
  // One of the 8 bytes is kept for the terminator, leaving room for 7. The stored text has 8
  // characters and does not fit.
  char buf[8];
  DWORD len = 0;
  // Key missing: the buffer stays, the length is the room.
  std::strcpy(buf, "keep");
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "X", buf, sizeof buf, &len),
            ERROR_FILE_NOT_FOUND);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(len, 7u);
  // Value missing: the empty text.
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "X", buf, sizeof buf, &len),
            ERROR_FILE_NOT_FOUND);
  EXPECT_STREQ(buf, "");
  // Too long for the room: a failure and the empty text, never an unterminated one.
  std::strcpy(buf, "keep");
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", buf, sizeof buf, &len),
            ERROR_MORE_DATA);
  EXPECT_STREQ(buf, "");
  // A null buffer and a zero size are told apart by their own negative results, which are not
  // registry error codes.
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", nullptr, 8, &len), -1);
  EXPECT_EQ(trayreg::RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", buf, 0, &len), -2);
}

TEST_F(TrayRegistryTest, ReadStringWideConvertsTheStoredText) {
  // The length is in UTF-8 bytes: three for each of the two Chinese characters and one for the
  // letter make 7.
  trayreg::RegWriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", "平台A", 7);
  char16_t buf[8];
  DWORD len = 0;
  EXPECT_EQ(trayreg::RegReadStringW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"PLATFORM", buf, 8, &len),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"平台A");
  // Wide sizes count char16_t units, not bytes. The text needs three units and a terminator, one
  // more than fits here, so the result is empty instead of cut off.
  char16_t small[3];
  EXPECT_EQ(trayreg::RegReadStringW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"PLATFORM", small, 3, &len),
            ERROR_MORE_DATA);
  EXPECT_EQ(std::u16string(small), u"");
}

}  // namespace
