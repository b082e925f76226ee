/*
 * Fixes the bytes of the JSON messages and the rules for reading them back. Framing tests compare
 * exact text, reader tests wrap a parsed value in NqsReader and check its conversions, and
 * deframer tests feed a byte stream in pieces of many sizes. An NqsDeframer keeps an unfinished
 * message between Feed calls, so the pieces must go to the same object in order; the result of a
 * call holds only what that call completed.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string err;
  // A helper that returns a value cannot use ASSERT, so a parse failure is recorded and the test
  // goes on with whatever v holds.
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
  return v;
}

// The NUL is appended as a counted string, because a literal "\0" would convert to an empty one.
std::string Frame(const std::string& text) { return text + std::string(1, '\0'); }

TEST(ProtocolFraming, FastWriterTextSortedWithLineFeedAndNul) {
  Json::Value m = NqsNewMessage(NQS_MSG_CLIENT_TYPE_ACK, CLIENT_TYPE_TRAY);
  m[NQS_KEY_ACTION_STATUS] = -3;
  m[NQS_KEY_SLANT] = 0.5;
  m[NQS_KEY_UUID] = "a\"b";
  // The members come out sorted by name, not in the order they were set, and the line feed belongs
  // to the text in front of the NUL.
  const std::string expected = "{\"ACTION_STATUS\":-3,\"CLIENT_TYPE\":7,\"SERVER_MSG\":4,\"SLANT\":0.5,\"UUID\":\"a\\\"b\"}\n";
  EXPECT_EQ(NqsWriteText(m), expected);
  EXPECT_EQ(NqsFrameMessage(m), expected + std::string(1, '\0'));
}

TEST(ProtocolFraming, GreetingIsExactly35BytesWithoutLineFeed) {
  const std::string_view g = NqsGreetingFrame();
  // Has to stop the test on failure, since index 34 is read below.
  ASSERT_EQ(g.size(), 35u);
  EXPECT_EQ(std::string(g.substr(0, 34)), "{\"CLIENT_TYPE\":254,\"SERVER_MSG\":1}");
  EXPECT_EQ(g[34], '\0');
  // The greeting is what FastWriter writes for the same message, less the line feed.
  EXPECT_EQ(NqsWriteText(NqsNewMessage(NQS_MSG_GET_CLIENT_TYPE, CLIENT_TYPE_UNKNOWN)),
            std::string(g.substr(0, 34)) + "\n");
}

TEST(ProtocolFraming, IndexedKeys) {
  EXPECT_EQ(NqsIndexedKey(NQS_KEY_PLATFORM_PREFIX, 0), "PLATFORM_0");
  EXPECT_EQ(NqsIndexedKey(NQS_KEY_EYETRACK_CAMERA_PREFIX, 12), "EYETRACK_CAMERA_12");
  // These spellings are what travels in the messages, so correcting one here and in the header
  // would change the protocol.
  EXPECT_STREQ(NQS_KEY_3DSHOW_EN, "3DSHOW_EN");
  EXPECT_STREQ(NQS_KEY_TRHESHOLD_SPEED, "TRHESHOLD_SPEED");
}

// One member value and how each strict read takes it: "" = malformed.
struct ReadCase {
  const char* json;  // value of member X
  const char* asInt;
  const char* asUInt;
  const char* asReal;
  const char* asText;
  const char* asBool;
};

// Turns one read into text so that a table row can hold the outcomes of all five conversions; a
// refusal becomes "" and must name the member that caused it.
std::string Show(const NqsReader& r, char kind) {
  try {
    switch (kind) {
      case 'i': return std::to_string(r.Int("X"));
      case 'u': return std::to_string(r.UInt("X"));
      case 'r': {
        // The stream prints six significant digits, which is why 2147483647 is expected as
        // 2.14748e+09.
        std::ostringstream os;
        os << r.Real("X");
        return os.str();
      }
      // The quotes keep an empty text, shown as '', apart from the "" that stands for a refusal.
      case 't': return "'" + r.Text("X") + "'";
      default: return r.Bool("X") ? "true" : "false";
    }
  } catch (const NqsMalformedMessage& e) {
    EXPECT_EQ(e.Member(), "X");
    return "";
  }
}

TEST(ProtocolReader, ConversionTable) {
  // Fractions are cut toward zero, so -0.5 reads as 0 for Int, while UInt refuses it for its sign.
  // Range is checked per type: 2147483648 is too big for Int but fits UInt, and 4294967296 fits
  // neither. A null reads as zero or empty text, but a string is never turned into a number, not
  // even "5".
  const ReadCase cases[] = {
      {"5", "5", "5", "5", "'5'", "true"},
      {"-5", "-5", "", "-5", "'-5'", "true"},
      {"0", "0", "0", "0", "'0'", "false"},
      {"3.9", "3", "3", "3.9", "'3.8999999999999999'", "true"},
      {"-0.5", "0", "", "-0.5", "'-0.5'", "true"},
      {"2147483647", "2147483647", "2147483647", "2.14748e+09", "'2147483647'", "true"},
      {"2147483648", "", "2147483648", "2.14748e+09", "'2147483648'", "true"},
      {"-2147483649", "", "", "-2.14748e+09", "'-2147483649'", "true"},
      {"4294967295", "", "4294967295", "4.29497e+09", "'4294967295'", "true"},
      {"4294967296", "", "", "4.29497e+09", "'4294967296'", "true"},
      {"1e10", "", "", "1e+10", "'10000000000.0'", "true"},
      {"true", "1", "1", "1", "'true'", "true"},
      {"false", "0", "0", "0", "'false'", "false"},
      {"null", "0", "0", "0", "''", "false"},
      {"\"5\"", "", "", "", "'5'", ""},
      {"\"\"", "", "", "", "''", ""},
      {"[1]", "", "", "", "", ""},
      {"{\"a\":1}", "", "", "", "", ""},
  };
  for (const ReadCase& c : cases) {
    const Json::Value msg = Parse(std::string("{\"X\":") + c.json + "}");
    NqsReader r(msg);
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Show(r, 'i'), c.asInt);
    EXPECT_EQ(Show(r, 'u'), c.asUInt);
    EXPECT_EQ(Show(r, 'r'), c.asReal);
    EXPECT_EQ(Show(r, 't'), c.asText);
    EXPECT_EQ(Show(r, 'b'), c.asBool);
  }
}

TEST(ProtocolReader, AbsentMembersReadAsZeroAndNonObjectsHaveNone) {
  const Json::Value msg = Parse("{\"SERVER_MSG\":3}");
  NqsReader r(msg);
  EXPECT_EQ(r.ServerMsg(), 3);
  EXPECT_EQ(r.ClientType(), 0);
  EXPECT_EQ(r.UInt("NONE"), 0u);
  EXPECT_EQ(r.Real("NONE"), 0.0);
  EXPECT_EQ(r.Text("NONE"), "");
  EXPECT_FALSE(r.Bool("NONE"));
  // Only Has tells an absent member from one that is present with the value zero.
  EXPECT_FALSE(r.Has("NONE"));

  // A message that is valid JSON but no object behaves like an object without members and does not
  // throw.
  for (const char* text : {"[1,2]", "7", "\"x\"", "null"}) {
    const Json::Value v = Parse(text);
    NqsReader nr(v);
    EXPECT_EQ(nr.ServerMsg(), 0) << text;
    EXPECT_FALSE(nr.Has("SERVER_MSG")) << text;
  }
}

TEST(ProtocolReader, UInt64CarriesConnectionIds) {
  const Json::Value msg = Parse("{\"A\":18446744073709551615,\"B\":-1,\"C\":\"1\"}");
  NqsReader r(msg);
  // This is the largest 64-bit value, 2^64 - 1; a detour through double could not keep it exactly.
  EXPECT_EQ(r.UInt64("A"), 18446744073709551615ull);
  EXPECT_THROW(r.UInt64("B"), NqsMalformedMessage);
  EXPECT_THROW(r.UInt64("C"), NqsMalformedMessage);
}

TEST(ProtocolReader, LenientNumberSkipsWhatIsNotANumber) {
  const Json::Value msg = Parse("{\"SLANT\":\"x\",\"PITCH\":2,\"KPF\":1.5,\"PERIOD\":null}");
  NqsReader r(msg);
  // Stays at -1 through the three refusals, for a string, a null and an absent member, which shows
  // that the output is written only on success.
  double d = -1;
  EXPECT_FALSE(r.NumberIfPresent(NQS_KEY_SLANT, &d));
  EXPECT_FALSE(r.NumberIfPresent(NQS_KEY_PERIOD, &d));
  EXPECT_FALSE(r.NumberIfPresent(NQS_KEY_CAMERA_X, &d));
  EXPECT_EQ(d, -1);
  EXPECT_TRUE(r.NumberIfPresent(NQS_KEY_PITCH, &d));
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(r.NumberIfPresent(NQS_KEY_KPF, &d));
  EXPECT_EQ(d, 1.5);
}

// ---------------------------------------------------------------------------

std::vector<int> Numbers(const NqsDeframer::Result& r) {
  std::vector<int> out;
  for (const Json::Value& m : r.messages) out.push_back(m["SERVER_MSG"].asInt());
  return out;
}

// Collects the results of several Feed calls into one; the messages keep their stream order only
// if the calls are appended in turn.
void Append(NqsDeframer::Result& into, NqsDeframer::Result&& from) {
  for (auto& m : from.messages) into.messages.push_back(std::move(m));
  into.oversized += from.oversized;
  into.malformed += from.malformed;
}

TEST(ProtocolDeframer, SeveralMessagesInOneReadInOrder) {
  NqsDeframer d;
  const std::string bytes = NqsFrameMessage(NqsNewMessage(2, 7)) + NqsFrameMessage(NqsNewMessage(3, 7)) +
                            NqsFrameMessage(NqsNewMessage(6, 7));
  auto r = d.Feed(bytes);
  EXPECT_EQ(Numbers(r), (std::vector<int>{2, 3, 6}));
  EXPECT_EQ(d.Pending(), 0u);
}

TEST(ProtocolDeframer, MessageSplitAtEveryPositionArrivesOnce) {
  Json::Value m = NqsNewMessage(41, 5);
  // The braces and the quote are inside a string value, so finding the end of the object takes
  // more than counting braces.
  m["UUID"] = "brace { and quote \" and } inside";
  const std::string bytes = NqsFrameMessage(m) + NqsFrameMessage(NqsNewMessage(6, 5));
  // The cuts run from after the first byte to before the last NUL, so they also fall inside the
  // escape and on both sides of the first NUL.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    NqsDeframer d;
    auto r = d.Feed(bytes.substr(0, cut));
    Append(r, d.Feed(bytes.substr(cut)));
    ASSERT_EQ(Numbers(r), (std::vector<int>{41, 6})) << "cut at " << cut;
    EXPECT_EQ(r.messages[0]["UUID"].asString(), "brace { and quote \" and } inside");
    EXPECT_EQ(r.malformed, 0);
  }
}

TEST(ProtocolDeframer, ObjectWithoutNulIsHandedOnAtOnceAndNotTwice) {
  NqsDeframer d;
  auto r = d.Feed(std::string("{\"SERVER_MSG\":43}\n"));
  EXPECT_EQ(Numbers(r), (std::vector<int>{43}));
  // The NUL that arrives late belongs to the object already delivered and must not produce a
  // second one.
  r = d.Feed(std::string(1, '\0'));
  EXPECT_TRUE(r.messages.empty());
  // Objects back to back without any NUL (a relay of separate frames).
  r = d.Feed(std::string("{\"SERVER_MSG\":5}{\"SERVER_MSG\":6}"));
  EXPECT_EQ(Numbers(r), (std::vector<int>{5, 6}));
}

TEST(ProtocolDeframer, UnfinishedTailIsKeptForTheNextRead) {
  NqsDeframer d;
  auto r = d.Feed(Frame("{\"SERVER_MSG\":5}") + "{\"SERVER_MSG\":2");
  EXPECT_EQ(Numbers(r), (std::vector<int>{5}));
  EXPECT_GT(d.Pending(), 0u);
  r = d.Feed(Frame(",\"CLIENT_TYPE\":7}"));
  EXPECT_EQ(Numbers(r), (std::vector<int>{2}));
  EXPECT_EQ(r.messages[0]["CLIENT_TYPE"].asInt(), 7);
}

TEST(ProtocolDeframer, JunkIsDroppedAndTheStreamGoesOn) {
  NqsDeframer d;
  // Frames that do not start with a brace, and the empty one, vanish without being counted; only
  // the two broken objects raise malformed.
  const std::string bytes = Frame("hello") + Frame("[1,2]") + Frame("{bad json}") + Frame("{\"A\":1") +
                            Frame("42") + Frame("{\"SERVER_MSG\":5}") + Frame("");
  auto r = d.Feed(bytes);
  EXPECT_EQ(Numbers(r), (std::vector<int>{5}));
  EXPECT_EQ(r.malformed, 2);  // the bad object and the one cut by its NUL
  EXPECT_EQ(d.Pending(), 0u);
}

TEST(ProtocolDeframer, NestingDeeperThanTheReaderTakesIsDroppedNotThrown) {
  NqsDeframer d;
  // JsonCpp throws when nesting passes its stack limit, so Feed has to catch that, count the
  // message as malformed and still deliver the next one.
  const std::string deep = "{\"A\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  NqsDeframer::Result r;
  ASSERT_NO_THROW(r = d.Feed(Frame(deep) + Frame("{\"SERVER_MSG\":5}")));
  EXPECT_EQ(Numbers(r), (std::vector<int>{5}));
  EXPECT_EQ(r.malformed, 1);
}

TEST(ProtocolDeframer, LargeMessagesUpToTheBoundArrive) {
  for (std::size_t textLen : {std::size_t{5000}, NQS_MAX_MESSAGE_BYTES}) {
    NqsDeframer d;
    Json::Value m = NqsNewMessage(111, 7);
    m["VALUE"] = "";
    // The length of the message with an empty VALUE, less the line feed. It is 45 here, so 4955
    // filler characters bring the text to exactly 5000.
    const std::size_t base = NqsWriteText(m).size() - 1;
    m["VALUE"] = std::string(textLen - base, 'v');
    std::string text = NqsWriteText(m);
    ASSERT_EQ(text.size() - 1, textLen);
    NqsDeframer::Result r;
    const std::string bytes = text + std::string(1, '\0');
    // Pieces of 1000 bytes make the message span several Feed calls, so the kept part has to grow
    // up to the bound.
    for (std::size_t i = 0; i < bytes.size(); i += 1000) Append(r, d.Feed(bytes.substr(i, 1000)));
    EXPECT_EQ(Numbers(r), (std::vector<int>{111})) << textLen;
    EXPECT_EQ(r.oversized, 0);
  }
}

TEST(ProtocolDeframer, OversizedMessageDroppedAndTheNextOneArrives) {
  // Ends with its closing brace and NUL, and without a NUL: both resynchronise.
  for (bool withNul : {true, false}) {
    NqsDeframer d;
    // The value ends in "{[", which is still inside the string; the quote and brace after it close
    // the object. Strings must therefore be followed even while the message is being discarded.
    std::string big = "{\"SERVER_MSG\":111,\"VALUE\":\"" + std::string(NQS_MAX_MESSAGE_BYTES, 'x') + "{[\"}\n";
    if (withNul) big.push_back('\0');
    const std::string bytes = big + NqsFrameMessage(NqsNewMessage(43, 1));
    NqsDeframer::Result r;
    for (std::size_t i = 0; i < bytes.size(); i += 2048) Append(r, d.Feed(bytes.substr(i, 2048)));
    // Counted once, although the discarded message stretches over many Feed calls.
    EXPECT_EQ(r.oversized, 1);
    EXPECT_EQ(Numbers(r), (std::vector<int>{43})) << withNul;
    EXPECT_EQ(d.Pending(), 0u);
  }
  // An endless object without NUL holds no more than the bound.
  NqsDeframer d;
  d.Feed(std::string("{\"A\":\""));
  // Sends 409600 bytes of an unfinished string; nothing may stay pending once the bound is passed.
  for (int i = 0; i < 100; ++i) d.Feed(std::string(4096, 'y'));
  EXPECT_EQ(d.Pending(), 0u);
  // The quote and brace finally end the discarded object, and the message right behind them must
  // arrive.
  auto r = d.Feed(std::string("\"}") + NqsFrameMessage(NqsNewMessage(5, 1)));
  EXPECT_EQ(Numbers(r), (std::vector<int>{5}));
}

}  // namespace
