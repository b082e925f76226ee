/*
 * Turns a set of named numbers into a short checked text and back. The template fixes the order
 * and bit widths of the properties, so encoder and decoder must walk the same list in the same
 * order. ezenc writes a layout number, five header fields, the properties and a CRC to a bit
 * stream and spells it out six bits per character. ezdec reverses this and changes header fields
 * and decoded values only after every check has passed.
 */
#include "parvex/Parvex.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Written as the first four bits of each text; ezdec refuses any other number, so it has to change
// whenever the bit layout does.
constexpr unsigned kLayoutVersion = 1;
constexpr int kMaxWidth = 18;     // 10^18 still fits a uint64
constexpr int kMaxDecimals = 22;  // 10^22 is the largest power of ten a double holds exactly

// These numbers are stored in the text as a 2-bit tag before each property, so changing one
// changes the meaning of existing texts. All four codes are in use.
enum Kind : unsigned { kAbsent = 0, kQuantized = 1, kFloat = 2, kDouble = 3 };

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

double pow10(int n) {
    double p = 1.0;
    for (int i = 0; i < n; ++i) p *= 10.0;
    return p;
}

uint64_t ipow10(int n) {
    uint64_t p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

// Bits that hold every magnitude below 10^width.
int magnitudeBits(int width) {
    const uint64_t limit = ipow10(width) - 1;
    int bits = 0;
    while (bits < 64 && (limit >> bits) != 0) ++bits;
    return bits;
}

// Bitwise CRC-32 with the common reflected polynomial. The inner expression subtracts the low bit
// from zero to get a mask of all ones or all zeros, which replaces a branch.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Collects bits with the highest bit of each value first. The same stream can be taken as bytes
// for the checksum or as characters for the text.
class BitWriter {
public:
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
    }
    size_t size() const { return bits_.size(); }
    // A last, partly filled byte is padded with zero bits on the right. The checksum depends on
    // this padding, so the decoder must build its bytes the same way.
    std::string bytes() const {
        std::string out((bits_.size() + 7) / 8, '\0');
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
        return out;
    }
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < bits_.size(); i += 6) {
            unsigned v = 0;
            // Positions past the end count as zero, so up to five padding bits complete the last
            // character. ezdec insists that they are zero.
            for (size_t k = 0; k < 6; ++k) v = (v << 1) | ((i + k < bits_.size() && bits_[i + k]) ? 1u : 0u);
            out.push_back(kAlphabet[v]);
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

class BitReader {
public:
    explicit BitReader(std::vector<bool> bits) : bits_(std::move(bits)) {}
    bool get(int bits, uint64_t& value) {
        // A read that would run past the end fails before it moves the position or touches the
        // value.
        if (bits < 0 || pos_ + static_cast<size_t>(bits) > bits_.size()) return false;
        value = 0;
        for (int i = 0; i < bits; ++i) value = (value << 1) | (bits_[pos_++] ? 1u : 0u);
        return true;
    }
    size_t pos() const { return pos_; }
    size_t size() const { return bits_.size(); }
    std::vector<bool> head(size_t n) const { return {bits_.begin(), bits_.begin() + static_cast<long>(n)}; }

private:
    std::vector<bool> bits_;
    size_t pos_ = 0;
};

// Packs the decoded payload through BitWriter again, so that the checksum sees the same bytes the
// encoder saw.
std::string packBytes(const std::vector<bool>& bits) {
    BitWriter w;
    for (bool b : bits) w.put(b ? 1 : 0, 1);
    return w.bytes();
}

// Header numbers are small most of the time: a 2-bit size class, then 0, 4, 8 or 16 bits.
void putHeader(BitWriter& w, unsigned short v) {
    if (v == 0) {
        w.put(0, 2);
    } else if (v < 16) {
        w.put(1, 2);
        w.put(v, 4);
    } else if (v < 256) {
        w.put(2, 2);
        w.put(v, 8);
    } else {
        w.put(3, 2);
        w.put(v, 16);
    }
}

bool getHeader(BitReader& r, unsigned short& v) {
    static const int widths[4] = {0, 4, 8, 16};
    uint64_t cls = 0, value = 0;
    // Two bits give a class from 0 to 3, so the index stays inside the table. Class 0 reads no
    // further bits and yields 0.
    if (!r.get(2, cls) || !r.get(widths[cls], value)) return false;
    v = static_cast<unsigned short>(value);
    return true;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Reads "-5.2" as signed, 5 digits in all, 2 after the point. The decimals may exceed the width:
// "3.5" is accepted and covers magnitudes up to 0.00999.
bool parseFormat(const std::string& f, bool& isSigned, int& width, int& decimals) {
    size_t i = 0;
    isSigned = !f.empty() && f[0] == '-';
    if (isSigned) ++i;
    // Takes at most three digits, which keeps the number small; a fourth stays unread and makes
    // the check after the call fail.
    auto digits = [&](int& out) {
        const size_t start = i;
        out = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9' && i - start < 3) out = out * 10 + (f[i++] - '0');
        return i > start;
    };
    if (!digits(width) || i >= f.size() || f[i] != '.') return false;
    ++i;
    if (!digits(decimals) || i != f.size()) return false;
    return width >= 1 && width <= kMaxWidth && decimals <= kMaxDecimals;
}

const char kNoTemplate[] = "ERROR: no property template";
const char kDamaged[] = "ERROR: code text is damaged or made for another template";

}  // namespace

Parvex::Parvex() = default;
Parvex::~Parvex() = default;

int Parvex::initPropertys(const char* templ) {
    // Cleared first and refilled only at the end, so any error on the way leaves no properties.
    // Header fields are not touched.
    props_.clear();
    if (templ == nullptr) return -1;
    std::vector<Prop> props;
    std::set<std::string> names;
    const std::string all(templ);
    size_t start = 0;
    // Each round moves past the semicolon, so the loop ends once start exceeds the length. Empty
    // items, such as the one after a closing semicolon, are skipped.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        const std::string item = trim(all.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const size_t hash = item.find('#');
        if (eq == std::string::npos || hash == std::string::npos || hash < eq) return -1;
        Prop p;
        p.name = trim(item.substr(0, eq));
        const std::string def = trim(item.substr(eq + 1, hash - eq - 1));
        const std::string fmt = trim(item.substr(hash + 1));
        // Names must be unique, because find returns the first match and a second property of that
        // name could never be reached.
        if (p.name.empty() || def.empty() || !names.insert(p.name).second) return -1;
        char* stop = nullptr;
        p.defaultValue = std::strtod(def.c_str(), &stop);
        // The number must use up the whole text; "1.5x" stops at the x and is refused.
        if (*stop != '\0') return -1;
        if (!parseFormat(fmt, p.signedFormat, p.width, p.decimals)) return -1;
        p.value = p.defaultValue;
        props.push_back(std::move(p));
    }
    if (props.empty()) return -1;
    props_ = std::move(props);
    return 0;
}

Parvex::Prop* Parvex::find(const char* name) {
    if (name == nullptr) return nullptr;
    for (Prop& p : props_)
        if (p.name == name) return &p;
    return nullptr;
}

int Parvex::setPropVal(const char* name, double value) {
    Prop* p = find(name);
    if (p == nullptr) return -1;
    p->value = value;
    // Marks the property as carried even when the value equals the default.
    p->set = true;
    return 0;
}

int Parvex::setDays(unsigned short days) { days_ = days; return 0; }
int Parvex::setLns(unsigned short lns) { lns_ = lns; return 0; }
int Parvex::setNos(unsigned short nos) { nos_ = nos; return 0; }
int Parvex::setVer(unsigned short ver) { ver_ = ver; return 0; }

double Parvex::getPropVal(const char* name) {
    const Prop* p = find(name);
    return p != nullptr ? p->value : kInvalidValue;
}

const char* Parvex::keep(std::string text) {
    texts_.push_back(std::move(text));
    return texts_.back().c_str();
}

// Gives text such as "gain=-5.2;" for each property in template order. Defaults are left out, so a
// template that differs only in defaults accepts the text and fills unset values with its own.
std::string Parvex::fingerprint() const {
    std::string f;
    for (const Prop& p : props_)
        f += p.name + "=" + (p.signedFormat ? "-" : "") + std::to_string(p.width) + "." + std::to_string(p.decimals) + ";";
    return f;
}

const char* Parvex::ezenc(unsigned short mode) {
    if (props_.empty()) return keep(kNoTemplate);
    mode_ = mode;
    BitWriter w;
    w.put(kLayoutVersion, 4);
    // ezdec assigns the header by position, so this order must match its header array. A value of
    // 300 takes 2 + 16 bits, a zero only 2.
    for (unsigned short h : {days_, lns_, nos_, ver_, mode_}) putHeader(w, h);
    for (const Prop& p : props_) {
        if (!p.set) {
            w.put(kAbsent, 2);
            continue;
        }
        const double v = p.value;
        const double scale = pow10(p.decimals);
        const uint64_t limit = ipow10(p.width);
        bool quantized = false;
        uint64_t magnitude = 0;
        bool negative = false;
        const double scaled = v * scale;
        // Tries the compact form first. Under format 4.2, 12.34 scales to 1234 and divides back to
        // the same value, so it fits in 14 bits; 12.341 also rounds to 1234 but comes back as
        // 12.34 and must go raw. The range check also keeps llround within what a long long can
        // hold.
        if (std::isfinite(scaled) && std::fabs(scaled) < static_cast<double>(limit)) {
            const long long q = std::llround(scaled);
            negative = q < 0;
            magnitude = static_cast<uint64_t>(negative ? -q : q);
            double back = static_cast<double>(magnitude) / scale;
            if (negative) back = -back;
            const bool exact = back == v;
            // A float widened to double comes back as the same float.
            const bool sameFloat = static_cast<double>(static_cast<float>(v)) == v &&
                                   static_cast<float>(back) == static_cast<float>(v);
            // The limit is tested again after rounding: under 4.2, 99.996 scales to 9999.6, passes
            // the first check and then rounds to 10000, which has five digits.
            quantized = magnitude < limit && (!negative || p.signedFormat) && (exact || sameFloat);
        }
        if (quantized) {
            w.put(kQuantized, 2);
            if (p.signedFormat) w.put(negative ? 1 : 0, 1);
            w.put(magnitude, magnitudeBits(p.width));
        } else if (std::isnan(v) || static_cast<double>(static_cast<float>(v)) != v) {
            // NaN and doubles that lose digits as a float keep all 64 bits.
            uint64_t raw = 0;
            std::memcpy(&raw, &v, sizeof raw);
            w.put(kDouble, 2);
            w.put(raw, 64);
        } else {
            // Reached by values a float holds exactly but the format does not, such as 0.5 under
            // format 3.0, and by infinities.
            const float f = static_cast<float>(v);
            uint32_t raw = 0;
            std::memcpy(&raw, &f, sizeof raw);
            w.put(kFloat, 2);
            w.put(raw, 32);
        }
    }
    // The bytes are taken before the checksum is appended, so it covers the payload alone. The
    // zero byte separates the fingerprint from the payload.
    w.put(crc32(fingerprint() + '\0' + w.bytes()), 32);
    std::string text = w.text();
    if (text.size() > kMaxTextLength) return keep("ERROR: code text would exceed 255 characters");
    return keep(std::move(text));
}

const char* Parvex::ezdec(const char* text) {
    // Done before any check, so every failed return leaves all properties at kInvalidValue instead
    // of older numbers.
    for (Prop& p : props_) p.value = kInvalidValue;
    if (props_.empty()) return keep(kNoTemplate);
    if (text == nullptr || *text == '\0') return keep("ERROR: empty code text");
    const size_t length = std::strlen(text);
    if (length > kMaxTextLength) return keep("ERROR: code text longer than 255 characters");

    std::vector<bool> bits;
    for (size_t i = 0; i < length; ++i) {
        const int v = alphabetIndex(text[i]);
        if (v < 0) return keep("ERROR: code text holds a foreign character");
        for (int k = 5; k >= 0; --k) bits.push_back(((v >> k) & 1) != 0);
    }

    BitReader r(std::move(bits));
    uint64_t layout = 0;
    if (!r.get(4, layout) || layout != kLayoutVersion) return keep(kDamaged);
    unsigned short header[5] = {};
    for (unsigned short& h : header)
        if (!getHeader(r, h)) return keep(kDamaged);

    // Values wait here until the checksum has been verified, so a damaged text cannot leave a
    // partly decoded set.
    std::vector<double> values;
    for (const Prop& p : props_) {
        uint64_t kind = 0, raw = 0, sign = 0;
        if (!r.get(2, kind)) return keep(kDamaged);
        switch (kind) {
        case kAbsent:
            values.push_back(p.defaultValue);
            break;
        case kQuantized: {
            if (p.signedFormat && !r.get(1, sign)) return keep(kDamaged);
            // The bit field can hold more than the digits allow: width 3 has 10 bits, so 1000 to
            // 1023 would fit and are refused.
            if (!r.get(magnitudeBits(p.width), raw) || raw >= ipow10(p.width)) return keep(kDamaged);
            // The same division as in ezenc, so the result is the number the encoder compared with
            // the original.
            const double v = static_cast<double>(raw) / pow10(p.decimals);
            values.push_back(sign != 0 ? -v : v);
            break;
        }
        case kFloat: {
            if (!r.get(32, raw)) return keep(kDamaged);
            const uint32_t raw32 = static_cast<uint32_t>(raw);
            float f = 0;
            std::memcpy(&f, &raw32, sizeof f);
            values.push_back(f);
            break;
        }
        default: {
            if (!r.get(64, raw)) return keep(kDamaged);
            double d = 0;
            std::memcpy(&d, &raw, sizeof d);
            values.push_back(d);
            break;
        }
        }
    }
    const size_t payloadBits = r.pos();
    uint64_t crc = 0, pad = 0;
    if (!r.get(32, crc)) return keep(kDamaged);
    const size_t rest = r.size() - r.pos();
    // Only the padding of the last character may remain. One unsigned 4.2 value with zero headers
    // gives 30 payload bits and 32 for the checksum, 62 in all; eleven characters hold 66, which
    // leaves 4 zero bits. Six or more would mean an extra character.
    if (rest >= 6 || !r.get(static_cast<int>(rest), pad) || pad != 0) return keep(kDamaged);
    if (crc != crc32(fingerprint() + '\0' + packBytes(r.head(payloadBits)))) return keep(kDamaged);

    // Everything has been checked by now, and values holds one entry for each property in the same
    // order.
    for (size_t i = 0; i < props_.size(); ++i) props_[i].value = values[i];
    days_ = header[0];
    lns_ = header[1];
    nos_ = header[2];
    ver_ = header[3];
    mode_ = header[4];
    return keep("OK");
}
