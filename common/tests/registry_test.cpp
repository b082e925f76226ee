/*
 * Drives the registry helpers by writing a value through one and reading it back through another,
 * checking the returned status and what became of the output variable or buffer. Success is 0 and
 * a missing key or value is 2, while unusable arguments give small negative numbers. Outputs are
 * preloaded with marker values such as 77 or 'x', so that "stored zero", "left alone" and
 * "overwritten" can be told apart. The last test replaces the store's file with junk and follows
 * the failure into the log.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "test_util.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\NOVIQ\\Tray";

class RegHelpersTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a key written in one body is not
  // expected in the next.
  testutil::TempRegistry reg_;
};

TEST_F(RegHelpersTest, DwordRoundTrip) {
  EXPECT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, kKey, "ELAC", 0xDEADBEEF), 0);
  DWORD v = 0;
  // Key and value are spelled in another case than when written, so this also pins
  // case-insensitive lookup.
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, "software\\noviq\\tray", "elac", &v), 0);
  EXPECT_EQ(v, 0xDEADBEEFu);
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kKey, "ELAC", nullptr), -1);
}

// Both reads return 2, so the status alone cannot separate the cases: the output becomes 0 when
// the key opens but the value is absent, and keeps 77 when the key itself is absent.
TEST_F(RegHelpersTest, ReadDwordOfMissingValueStoresZeroButMissingKeyLeavesOut) {
  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, kKey, "T2", 5), 0);
  DWORD v = 77;
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kKey, "T3", &v), 2);
  EXPECT_EQ(v, 0u);
  v = 77;
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Nothing", "T3", &v), 2);
  EXPECT_EQ(v, 77u);
}

TEST_F(RegHelpersTest, ReadDwordOfLongValueGivesMoreDataAndZero) {
  // Ten bytes cannot fit the four of a DWORD, which makes the read report ERROR_MORE_DATA instead
  // of a cut number.
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, kKey, "S", "0123456789", 10), 0);
  DWORD v = 77;
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kKey, "S", &v), ERROR_MORE_DATA);
  EXPECT_EQ(v, 0u);
}

TEST_F(RegHelpersTest, WriteStringStoresExactlyLengthBytes) {
  // The length leaves out the NUL, and the stored size of 3 below proves that none is added.
  // Readers therefore have to terminate the text themselves.
  ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, kKey, "Name", "abc", 3), 0);
  platform::RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, kKey), 0);
  DWORD type = 0, size = 0;
  ASSERT_EQ(k.Query("Name", &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
}

struct ReadStringCase {
  const char* stored;  // nullptr: a REG_DWORD is stored instead
  // Buffer size passed to the read. It must stay below 32, because the test also inspects the byte
  // just after it.
  DWORD size;
  LSTATUS status;
  const char* text;
  DWORD length;
};

class RegReadStringTest : public RegHelpersTest, public ::testing::WithParamInterface<ReadStringCase> {};

TEST_P(RegReadStringTest, CopiesTerminatedText) {
  const ReadStringCase& c = GetParam();
  // The bytes of 0x31323334 are printable digits, so an empty result shows that the value's type
  // decides, not its content.
  if (c.stored)
    ASSERT_EQ(RegWriteString(HKEY_LOCAL_MACHINE, kKey, "V", c.stored, static_cast<DWORD>(std::strlen(c.stored))), 0);
  else
    ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, kKey, "V", 0x31323334), 0);
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  DWORD length = 999;
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, "V", buf, c.size, &length), c.status);
  EXPECT_STREQ(buf, c.text);
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(buf[c.size], 'x');  // nothing written past the buffer
}

// The length is the stored size, not the copied one: "abcd" in 4 bytes gives "abc" with 4, and
// "abcdefgh" gives empty text with 8.
INSTANTIATE_TEST_SUITE_P(Cases, RegReadStringTest,
                         ::testing::Values(ReadStringCase{"hello", 16, 0, "hello", 5},
                                           // Exactly fills the buffer and has no NUL: cut, terminated.
                                           ReadStringCase{"abcd", 4, 0, "abc", 4},
                                           ReadStringCase{"abcdefgh", 4, ERROR_MORE_DATA, "", 8},
                                           ReadStringCase{"", 8, 0, "", 0},
                                           // A DWORD is not text: buffer stays empty.
                                           ReadStringCase{nullptr, 16, 0, "", 4}));

TEST_F(RegHelpersTest, ReadStringArgumentAndKeyFailures) {
  DWORD length = 5;
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, "V", nullptr, 8, &length), -1);
  char buf[8] = "zzzzzz";
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, "V", buf, 0, &length), -2);
  // A null length pointer is accepted, unlike a null buffer. The status 2 comes from the key,
  // which this test never creates.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, "V", buf, sizeof buf, nullptr), 2);
  EXPECT_STREQ(buf, "");  // zeroed even when the key is missing
}

TEST_F(RegHelpersTest, ValueExists) {
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, kKey, "HotKey"), 2);
  // Storing 0 makes sure that existence is reported, not the value's content.
  ASSERT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, kKey, "HotKey", 0), 0);
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, kKey, "hotkey"), 0);
  EXPECT_EQ(RegValueExists(HKEY_LOCAL_MACHINE, kKey, "Other"), 2);
}

TEST_F(RegHelpersTest, WideFormsShareTheNarrowValues) {
  EXPECT_EQ(RegWriteDwordW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Tray", u"Restart", 1), 0);
  DWORD v = 0;
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kKey, "Restart", &v), 0);
  EXPECT_EQ(v, 1u);
  const char16_t text[] = u"服务平台";
  // The length counts bytes, not characters: four UTF-16 units of two bytes each make 8.
  EXPECT_EQ(RegWriteStringW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"PLATFORM", text, 8), 0);
  char buf[32];
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\NOVIQ\\Version", "PLATFORM", buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "服务平台");
  EXPECT_EQ(RegValueExistsW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"PLATFORM"), 0);
  EXPECT_EQ(RegValueExistsW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NOVIQ\\Version", u"Other"), 2);
}

TEST_F(RegHelpersTest, DamagedStoreGivesStatusAndLogLine) {
  testutil::TempDir install;
  std::filesystem::create_directory(install.path() / "log");
  // Overwrites the store behind the helpers' back, so the write and the read both have to fail
  // with ERROR_BADDB (1009), and v keeps its 9.
  testutil::WriteFile(reg_.file(), std::string(4096, '\x07'));
  LogConfig cfg = ServiceLogConfig();
  cfg.folder = install.path();
  LogInit(cfg);
  DWORD v = 9;
  EXPECT_EQ(RegWriteDword(HKEY_LOCAL_MACHINE, kKey, "ELAC", 1), ERROR_BADDB);
  EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kKey, "ELAC", &v), ERROR_BADDB);
  EXPECT_EQ(v, 9u);
  std::string log = testutil::ReadFile(LogCurrentFile());
  EXPECT_NE(log.find("Registry SOFTWARE\\NOVIQ\\Tray\\ELAC failed (1009)"), std::string::npos) << log;
  LogConfig quiet;
  quiet.folder = install.path() / "gone";
  LogInit(quiet);  // leave the writer pointing nowhere
}

}  // namespace
