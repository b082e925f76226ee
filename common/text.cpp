/*
 * Converts between UTF-8 and UTF-16 without ever failing: whatever cannot be decoded becomes
 * U+FFFD and decoding goes on behind it. Two small helpers append to a fixed-size wide path and
 * parse an int with saturation.
 */
#include "common/text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Splits the code point into six-bit groups behind a lead byte that tells the length: U+670D
// becomes E6 9C 8D. Surrogates are not checked here, so the caller has to replace them first.
void PutUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = 1;
    // Leaves j at the number of bytes that belong together, lead byte included. It is less than
    // len when the text ends or a non-continuation byte comes early.
    for (; j < len && i + j < n; ++j) {
      unsigned char cb = static_cast<unsigned char>(text[i + j]);
      if ((cb & 0xC0) != 0x80) break;
      c = (c << 6) | (cb & 0x3F);
    }
    bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    // Since j is at least 1, the loop always advances. For E4 B8 followed by 'b' it skips two
    // bytes, and 'b' is decoded normally.
    if (j < len || overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(static_cast<char16_t>(kReplacement));
      i += j;  // resume at the first byte that did not belong
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  // Three bytes per unit is the worst case, as a surrogate pair needs only four for its two units.
  out.reserve(text.size() * 3);
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    PutUtf8(c, &out);
  }
  return out;
}

// Measures both strings before writing, so a refused append leaves the buffer unchanged. The
// buffer must really have room for kWidePathMax units.
bool AppendWidePath(char16_t* buffer, const char16_t* text) {
  if (!buffer || !text) return false;
  size_t have = 0;
  while (have < kWidePathMax && buffer[have]) ++have;
  if (have == kWidePathMax) return false;  // not terminated within the buffer
  size_t add = 0;
  while (text[add]) {
    ++add;
    // Keeps one unit for the NUL: with a limit of 360 and 22 units present, 337 more fit and 338
    // do not.
    if (have + add >= kWidePathMax) return false;
  }
  for (size_t i = 0; i <= add; ++i) buffer[have + i] = text[i];
  return true;
}

int AtoiSaturated(const std::string& text) {
  // strtoll already saturates at the long long limits, and the clamp narrows that to int:
  // "99999999999" gives INT_MAX, text without leading digits gives 0.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}
