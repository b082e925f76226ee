/*
 * Checks the UTF-8/UTF-16 conversions in both directions, including how many replacement
 * characters a malformed sequence yields, and the length limit of AppendWidePath.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, RoundTrips) {
  const std::string samples[] = {"", "plain ASCII", "服务平台", "emoji \xF0\x9F\x98\x80 end", "caf\xC3\xA9"};
  for (const auto& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(Utf8ToUtf16("人眼跟踪"), std::u16string(u"人眼跟踪"));
}

TEST(Text, MalformedInputBecomesReplacement) {
  // The literal is split because "\xFFb" would be read as one hex escape.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), std::u16string(u"a\uFFFDb"));
  EXPECT_EQ(Utf8ToUtf16("a\xE4\xB8"), std::u16string(u"a\uFFFD"));          // cut short
  // 0xC0 is refused as a lead byte and 0xAF then stands alone, hence two replacements. The
  // surrogate below has a valid shape and is consumed whole, hence one.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), std::u16string(u"\uFFFD\uFFFD"));      // overlong
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), std::u16string(u"\uFFFD"));        // surrogate
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Utf16ToUtf8(lone), "x\xEF\xBF\xBD");
}

TEST(Text, AppendWidePathStopsAt360) {
  char16_t buf[kWidePathMax] = u"C:\\NOVIQ\\";
  EXPECT_TRUE(AppendWidePath(buf, u"NOVIQTray.exe"));
  EXPECT_EQ(std::u16string(buf), u"C:\\NOVIQ\\NOVIQTray.exe");

  // 22 is the length of the path built above, so the fill brings it to the last size that fits.
  std::u16string fill(kWidePathMax - 1 - 22, u'a');
  EXPECT_TRUE(AppendWidePath(buf, fill.c_str()));  // exactly 359 characters and the NUL
  EXPECT_EQ(std::u16string(buf).size(), kWidePathMax - 1);
  EXPECT_FALSE(AppendWidePath(buf, u"b"));
  EXPECT_EQ(std::u16string(buf).size(), kWidePathMax - 1);  // unchanged

  char16_t unterminated[kWidePathMax];
  for (auto& c : unterminated) c = u'z';
  EXPECT_FALSE(AppendWidePath(unterminated, u""));
  EXPECT_FALSE(AppendWidePath(nullptr, u"x"));
}

}  // namespace
