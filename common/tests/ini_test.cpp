/*
 * Pins down how INI text is read: how one line splits into key and value, which characters count
 * as blanks, and how one section of a file ends up in a map. The line and trimming cases come from
 * tables, while the section tests write a file into a temporary folder and compare the map that
 * ReadIniSection fills. Its return value tells whether the file could be read; whether the section
 * exists is reported only through the optional last argument.
 */
#include "common/ini.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_util.h"

namespace {

using Entries = std::map<std::string, std::string>;

struct LineCase {
  const char* line;
  bool ok;
  const char* key;
  const char* value;
};

class ParseIniLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseIniLineTest, Splits) {
  const LineCase& c = GetParam();
  std::string key = "unchanged", value = "unchanged";
  EXPECT_EQ(ParseIniLine(c.line, key, value), c.ok);
  // The outputs are compared only on success, so what a refused line leaves in them is not fixed
  // by this test.
  if (c.ok) {
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

// A comment sign cuts the line before the equals sign counts, so "key # x=1" has no value to
// split. The first equals sign divides the line and later ones belong to the value.
INSTANTIATE_TEST_SUITE_P(Lines, ParseIniLineTest,
                         ::testing::Values(LineCase{"  pitch0 \t=  0.25 # comment", true, "pitch0", "0.25"},
                                           LineCase{"# key=value", false, "", ""},
                                           LineCase{"=value", false, "", ""},
                                           LineCase{" \t = value", false, "", ""},
                                           LineCase{"a=", true, "a", ""},
                                           LineCase{"key # x=1", false, "", ""},
                                           LineCase{"no equals", false, "", ""},
                                           LineCase{"", false, "", ""},
                                           LineCase{"k=a=b", true, "k", "a=b"}));

// A carriage return is not a blank, so it also shields the blanks beside it: "\r x \r" stays as it
// is.
TEST(TrimBlanks, Cases) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{" \ta b\t ", "a b"}, {" \t \t", ""}, {"", ""}, {"x", "x"}, {"\r x \r", "\r x \r"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    TrimBlanks(s);
    EXPECT_EQ(s, c.out);
  }
  EXPECT_TRUE(IsBlank(' '));
  EXPECT_TRUE(IsBlank('\t'));
  EXPECT_FALSE(IsBlank('\r'));
}

class ReadIniSectionTest : public ::testing::Test {
 protected:
  // Repeated calls in one test write to the same path, replacing the earlier text.
  std::filesystem::path Write(const std::string& text) {
    auto p = dir_.path() / "test.ini";
    testutil::WriteFile(p, text);
    return p;
  }
  testutil::TempDir dir_;
};

TEST_F(ReadIniSectionTest, ReadsOnlyItsSection) {
  // The header is recognised in the middle of a line, the later b=4 wins over b=2, the line
  // without a key is skipped, and reading stops at [Next].
  auto p = Write(
      "[Other]\na=0\n"
      "; header with more on the line [Y6] here\n"
      "a = 1\n\n# note\nb=2 \r\nc = 3 # x\r\nb=4\n=5\n"
      "[Next]\nd=6\n");
  // The stale entry shows that the map is emptied first, not merged into.
  Entries e{{"stale", "x"}};
  EXPECT_TRUE(ReadIniSection(p, e, "Y6"));
  EXPECT_EQ(e, (Entries{{"a", "1"}, {"b", "4"}, {"c", "3"}}));
}

TEST_F(ReadIniSectionTest, CarriageReturnRemovedBlanksBeforeItKept) {
  auto p = Write("[S]\r\nk = v \r\nw=x\r\n");
  Entries e;
  EXPECT_TRUE(ReadIniSection(p, e, "S"));
  // Since the blank before the carriage return stays, a value from a file with Windows line ends
  // may end in a blank.
  EXPECT_EQ(e, (Entries{{"k", "v "}, {"w", "x"}}));
}

TEST_F(ReadIniSectionTest, MissingSectionOrFile) {
  auto p = Write("[A]\nx=1\n");
  Entries e{{"stale", "x"}};
  EXPECT_TRUE(ReadIniSection(p, e, "B"));
  EXPECT_TRUE(e.empty());
  e["stale"] = "x";
  EXPECT_FALSE(ReadIniSection(dir_.path() / "absent.ini", e, "A"));
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(ReadIniSection(dir_.path(), e, "A"));  // a folder is no file
}

TEST_F(ReadIniSectionTest, TellsAnEmptySectionFromAMissingOne) {
  struct Case {
    const char* text;
    const char* section;
    bool found;
  };
  const Case cases[] = {{"[A]\n[B]\nx=1\n", "A", true}, {"[A]\n", "A", true}, {"[B]\nx=1\n", "A", false}};
  for (const Case& c : cases) {
    Entries e;
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails.
    bool found = !c.found;
    EXPECT_TRUE(ReadIniSection(Write(c.text), e, c.section, &found)) << c.text;
    EXPECT_TRUE(e.empty()) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
  Entries e;
  bool found = true;
  EXPECT_FALSE(ReadIniSection(dir_.path() / "absent.ini", e, "A", &found));
  EXPECT_FALSE(found);
}

TEST_F(ReadIniSectionTest, OddContentIsReadWithoutFault) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::string long_value(1 << 20, 'v');
  // The length 16 is spelled out because the literal contains NULs; it must be changed along with
  // the text.
  auto p = Write("[S]\n" + binary + "\n" + "long=" + long_value + "\n" + std::string(100000, 'x') +
                 std::string("\nk\0ey=a\0b\nlast=1", 16));  // last line without a line feed
  Entries e;
  EXPECT_TRUE(ReadIniSection(p, e, "S"));
  EXPECT_EQ(e["long"], long_value);
  EXPECT_EQ(e["last"], "1");
  EXPECT_EQ(e[std::string("k\0ey", 4)], std::string("a\0b", 3));
}

}  // namespace
