/*
 * Builds, frames and reads JSON messages on a byte stream where a NUL ends each frame.
 * NqsFrameMessage serialises an outgoing value and adds the NUL. Incoming bytes go through
 * NqsDeframer, which keeps its state between Feed calls, follows brackets and strings to find
 * where an object ends, and then parses it. NqsReader fetches members through the conversion
 * functions: an absent member gives zero or empty, one of the wrong kind throws
 * NqsMalformedMessage.
 */
#include "common/protocol.h"

#include <exception>

#include <cmath>
#include <limits>

std::string NqsIndexedKey(const char* prefix, int index) {
  return std::string(prefix) + std::to_string(index);
}

Json::Value NqsNewMessage(int serverMsg, int clientType) {
  Json::Value msg(Json::objectValue);
  msg[NQS_KEY_SERVER_MSG] = serverMsg;
  msg[NQS_KEY_CLIENT_TYPE] = clientType;
  return msg;
}

std::string NqsWriteText(const Json::Value& msg) {
  Json::FastWriter writer;
  return writer.write(msg);
}

// FastWriter escapes control characters, so the added NUL is the only one in the text. NqsDeframer
// skips it, and the writer's newline before it, as bytes between objects.
std::string NqsFrameMessage(const Json::Value& msg) {
  std::string text = NqsWriteText(msg);
  text.push_back('\0');
  return text;
}

std::string_view NqsGreetingFrame() {
  return std::string_view(NQS_GREETING_TEXT, NQS_GREETING_BYTES);
}

// ---------------------------------------------------------------------------

NqsMalformedMessage::NqsMalformedMessage(const std::string& member)
    : std::runtime_error("malformed member " + member), member_(member) {}

namespace {

// A real converts to an integer type when it lies within that type's range; the
// fraction is cut off, as jsoncpp does.
template <typename T>
bool RealInRange(double d) {
  // Needs limits that are exact as doubles, which holds for the 32-bit types; the unsigned 64-bit
  // maximum would round up to 2^64, so NqsToUInt64 has its own test.
  return std::isfinite(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
         d <= static_cast<double>(std::numeric_limits<T>::max());
}

}  // namespace

// Null counts as 0 and a boolean as 0 or 1; strings, even of digits, arrays and objects are
// refused. On false, out keeps its value. 3.9 gives 3, while 2147483648 is refused instead of
// wrapping.
bool NqsToInt(const Json::Value& v, int32_t* out) {
  switch (v.type()) {
    case Json::nullValue: *out = 0; return true;
    case Json::booleanValue: *out = v.asBool() ? 1 : 0; return true;
    case Json::intValue: {
      const Json::Int64 i = v.asInt64();
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return false;
      *out = static_cast<int32_t>(i);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 u = v.asUInt64();
      if (u > static_cast<Json::UInt64>(std::numeric_limits<int32_t>::max())) return false;
      *out = static_cast<int32_t>(u);
      return true;
    }
    case Json::realValue: {
      const double d = v.asDouble();
      if (!RealInRange<int32_t>(d)) return false;
      *out = static_cast<int32_t>(d);
      return true;
    }
    default: return false;
  }
}

bool NqsToUInt(const Json::Value& v, uint32_t* out) {
  switch (v.type()) {
    case Json::nullValue: *out = 0; return true;
    case Json::booleanValue: *out = v.asBool() ? 1u : 0u; return true;
    case Json::intValue: {
      const Json::Int64 i = v.asInt64();
      if (i < 0 || i > static_cast<Json::Int64>(std::numeric_limits<uint32_t>::max())) return false;
      *out = static_cast<uint32_t>(i);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 u = v.asUInt64();
      if (u > std::numeric_limits<uint32_t>::max()) return false;
      *out = static_cast<uint32_t>(u);
      return true;
    }
    case Json::realValue: {
      const double d = v.asDouble();
      // The range is tested before the fraction is cut, so -0.5 is refused rather than read as 0.
      if (!RealInRange<uint32_t>(d)) return false;
      *out = static_cast<uint32_t>(d);
      return true;
    }
    default: return false;
  }
}

bool NqsToUInt64(const Json::Value& v, uint64_t* out) {
  switch (v.type()) {
    case Json::nullValue: *out = 0; return true;
    case Json::booleanValue: *out = v.asBool() ? 1u : 0u; return true;
    case Json::intValue: {
      const Json::Int64 i = v.asInt64();
      if (i < 0) return false;
      *out = static_cast<uint64_t>(i);
      return true;
    }
    case Json::uintValue: *out = v.asUInt64(); return true;
    case Json::realValue: {
      const double d = v.asDouble();
      // 2^64 itself is out of range; doubles just below it are fine.
      if (!std::isfinite(d) || d < 0.0 || d >= 18446744073709551616.0) return false;
      *out = static_cast<uint64_t>(d);
      return true;
    }
    default: return false;
  }
}

bool NqsToReal(const Json::Value& v, double* out) {
  switch (v.type()) {
    case Json::nullValue: *out = 0.0; return true;
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: *out = v.asDouble(); return true;
    default: return false;
  }
}

// Other scalars become text too: null gives an empty string and true gives "true".
bool NqsToText(const Json::Value& v, std::string* out) {
  switch (v.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::stringValue: *out = v.asString(); return true;
    default: return false;
  }
}

// Numbers other than zero are true; strings, even "true", are refused.
bool NqsToBool(const Json::Value& v, bool* out) {
  switch (v.type()) {
    case Json::nullValue:
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: *out = v.asBool(); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------

const Json::Value* NqsReader::Find(const char* key) const {
  // A message that is not an object reads as if each member were absent. The returned pointer
  // refers into msg_.
  if (!msg_.isObject()) return nullptr;
  return msg_.find(key, key + std::char_traits<char>::length(key));
}

namespace {

// A value that conv refuses throws with its key: Int("n") on {"n":"3"} throws, but on {} it
// returns 0. Has tells an absent member from a zero.
template <typename T, typename Conv>
T ReadStrict(const Json::Value* v, const char* key, Conv conv) {
  T out{};
  if (v == nullptr) return out;
  if (!conv(*v, &out)) throw NqsMalformedMessage(key);
  return out;
}

}  // namespace

int32_t NqsReader::Int(const char* key) const { return ReadStrict<int32_t>(Find(key), key, NqsToInt); }
uint32_t NqsReader::UInt(const char* key) const { return ReadStrict<uint32_t>(Find(key), key, NqsToUInt); }
uint64_t NqsReader::UInt64(const char* key) const { return ReadStrict<uint64_t>(Find(key), key, NqsToUInt64); }
double NqsReader::Real(const char* key) const { return ReadStrict<double>(Find(key), key, NqsToReal); }
std::string NqsReader::Text(const char* key) const { return ReadStrict<std::string>(Find(key), key, NqsToText); }
bool NqsReader::Bool(const char* key) const { return ReadStrict<bool>(Find(key), key, NqsToBool); }

bool NqsReader::Has(const char* key) const { return Find(key) != nullptr; }

// Unlike Real, does not throw on text: absent, null or text returns false and leaves out alone, so
// a caller's default survives.
bool NqsReader::NumberIfPresent(const char* key, double* out) const {
  const Json::Value* v = Find(key);
  if (v == nullptr || !v->isNumeric()) return false;
  *out = v->asDouble();
  return true;
}

// ---------------------------------------------------------------------------

NqsDeframer::NqsDeframer() {
  Json::CharReaderBuilder builder;
  reader_.reset(builder.newCharReader());
}

NqsDeframer::~NqsDeframer() = default;

// Ends the current object and returns to Idle with an empty buffer. Feed counts brackets without
// matching their kinds, so text such as {] gets here and is counted as malformed by the parse.
void NqsDeframer::Finish(Result& out) {
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader_->parse(cur_.data(), cur_.data() + cur_.size(), &root, &errors);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than its limit: that text is malformed too.
    parsed = false;
  }
  if (parsed && root.isObject()) {
    out.messages.push_back(std::move(root));
  } else {
    ++out.malformed;
  }
  cur_.clear();
  mode_ = Mode::Idle;
}

// A message may be split at any byte: feeding {"a": returns no message, and a following 1}
// completes it. The result holds just what ended during this call.
NqsDeframer::Result NqsDeframer::Feed(const char* data, std::size_t len) {
  Result out;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (mode_ == Mode::Idle) {
      if (c == '{') {
        mode_ = Mode::InObject;
        depth_ = 1;
        inString_ = false;
        escape_ = false;
        cur_.assign(1, c);
      }
      continue;  // bytes between objects carry nothing
    }
    // Tested before the string state, so a NUL ends the frame even inside an open string, and one
    // bad message cannot swallow the next frame.
    if (c == '\0') {
      // The frame ends here: an object still open is cut and cannot parse.
      if (mode_ == Mode::InObject) Finish(out);
      mode_ = Mode::Idle;
      cur_.clear();
      continue;
    }
    if (mode_ == Mode::InObject) {
      // An object of exactly the limit still passes; the byte after it switches to Discard, so
      // each object is counted as oversized once.
      if (cur_.size() >= NQS_MAX_MESSAGE_BYTES) {
        // Too long: drop it, but follow its structure to find where it ends.
        ++out.oversized;
        mode_ = Mode::Discard;
        cur_.clear();
        cur_.shrink_to_fit();
      } else {
        cur_.push_back(c);
      }
    }
    // Brackets count only outside strings: in {"a":"}"} the first } is skipped and the second
    // takes depth_ from 1 to 0. The character after a backslash is passed over, so \" does not
    // close the string.
    bool closed = false;
    if (inString_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') inString_ = false;
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      closed = (--depth_ == 0);
    }
    if (closed) {
      // A discarded object was already counted as oversized, so it just returns to Idle.
      if (mode_ == Mode::InObject) Finish(out);
      mode_ = Mode::Idle;
    }
  }
  return out;
}
