/*
 * Decodes a ProdID text into slant, pitch and further fields, correcting wrong bits on the way.
 * DecodeProdIdCode strips the text, spreads its symbols over g_CodeBits, repairs the data bits by
 * BCH and lets UnpackA or UnpackB read the fields in sequence through ReadCodeBits. The bit buffer
 * and read position are shared globals without a lock, so one decode has to finish before the next
 * starts.
 */
#include "display/calib/prodid.h"

#include <cmath>
#include <cstring>

#include "display/calib/bch.h"

// Format A writes symbols in Crockford's base-32 order (no I, L, O, U, which
// read like digits); format B in the RFC 4648 base-32 order (no 0, 1, 8, 9).
const char kProdIdAlphabetA[33] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const char kProdIdAlphabetB[33] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

namespace {

constexpr int kDataBytes = 13;
constexpr int kDataBits = kDataBytes * 8;  // parity follows at bit 104
constexpr int kSymbolBits = 5;
constexpr double kPi = 3.14159265358979323846;

uint8_t g_CodeBits[128];
int g_ReadPos = 0;

bool GetBit(int pos) { return (g_CodeBits[pos / 8] >> (7 - pos % 8)) & 1u; }
void SetBit(int pos) { g_CodeBits[pos / 8] |= uint8_t(0x80u >> (pos % 8)); }

// Symbol i's bit k (k = 0..4, at position i + k*L) carries value bit k in
// format A and value bit 4-k in format B.
int ValueBit(ProdIdFormat format, int k) { return format == ProdIdFormat::A ? k : kSymbolBits - 1 - k; }

// Two's complement of n bits: for n = 22, raw 4194303 is 4194303 - 4194304 = -1.
int32_t ReadSigned(int n) {
    const uint32_t raw = ReadCodeBits(n);
    return (raw & (1u << (n - 1))) ? int32_t(int64_t(raw) - (int64_t(1) << n)) : int32_t(raw);
}

// The order of the reads is the layout of the format: 83 of the 104 data bits are used. The 22-bit
// angle spans -pi/2 to just under pi/2. A raw eye value of 530 gives 531 * 2000 / 16384, about
// 64.8, and the centre view must be at most 27.5. An empty text, all zero bits, fails on its tiny
// pitch.
bool UnpackA(ProdIdFieldsA* f) {
    const double angle = ReadSigned(22) * kPi / double(1u << 22);
    const uint32_t pitch = ReadCodeBits(23);
    const uint32_t eye = ReadCodeBits(14);
    const uint32_t aux = ReadCodeBits(14);
    const uint32_t center = ReadCodeBits(6);
    const uint32_t tag = ReadCodeBits(4);
    f->slant = float(std::tan(angle));
    f->pitch = float((pitch + 1.0) / (std::cos(angle) * double(1u << 20)));
    f->eyeDistance = float((eye + 1.0) * 2000.0 / double(1u << 14));
    f->aux = float((aux + 1.0) / double(1u << 9));
    f->centerView = float(center * 0.5);
    f->tag = uint8_t(tag);
    return f->centerView < 28.0f && f->pitch >= 1.0f;
}

// Also 83 bits, but the pitch is signed and not divided by the cosine, and the centre view is a
// whole number from 0 to 27.
bool UnpackB(ProdIdFieldsB* f) {
    const double angle = ReadSigned(22) * kPi / double(1u << 22);
    const int32_t pitch = ReadSigned(26);
    const uint32_t center = ReadCodeBits(5);
    const uint32_t auxA = ReadCodeBits(12);
    const uint32_t auxB = ReadCodeBits(12);
    const uint32_t tag = ReadCodeBits(6);
    f->slant = float(std::tan(angle));
    f->pitch = float(pitch / double(1u << 20));
    f->centerView = int8_t(center);
    f->auxA = uint16_t(4 * auxA);
    f->auxB = uint16_t(4 * auxB);
    f->tag = uint8_t(tag);
    return f->centerView < 28 && f->pitch >= 1.0f;
}

}  // namespace

// Bits past the buffer's end read as 0 while the position still moves on. An n out of range
// returns 0 and moves nothing.
uint32_t ReadCodeBits(int n) {
    if (n < 1 || n > 32) return 0;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int pos = g_ReadPos + i;
        v = (v << 1) | (pos < int(sizeof(g_CodeBits) * 8) && GetBit(pos) ? 1u : 0u);
    }
    g_ReadPos += n;
    return v;
}

int DecodeProdIdCode(char* text, void* fields, ProdIdFormat format) {
    if (!text || !fields) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);

    int i = 0;
    unsigned char close = 0;
    switch (in[0]) {
        case '"':
        case '\'': close = in[0]; i = 1; break;
        case '<': close = '>'; i = 1; break;
        case '[': close = ']'; i = 1; break;
        case '{': close = '}'; i = 1; break;
        case 0xFF: return 0;
        default: break;
    }

    char kept[kProdIdMaxSymbols];
    int len = 0;
    // Dashes are dropped; a NUL, the closing mark or a byte outside 0x20 to 0x7A ends the code. A
    // space is kept and then fails the alphabet lookup, so it rejects the text.
    for (; i < kProdIdScratchSize; ++i) {
        const unsigned char c = in[i];
        if (c == 0 || (close && c == close)) break;
        if (c == '-') continue;
        if (c < 0x20 || c > 0x7A) break;
        if (len == kProdIdMaxSymbols) return 0;  // no code is this long
        kept[len++] = char(c);
    }

    const char* alphabet = format == ProdIdFormat::A ? kProdIdAlphabetA : kProdIdAlphabetB;
    std::memset(g_CodeBits, 0, sizeof(g_CodeBits));
    // The symbols are interleaved in five planes of len bits. With 25 symbols, symbol 3 lands on
    // bits 3, 28, 53, 78 and 103, and the 125 bits are exactly data plus parity. The longest code,
    // 63 symbols, needs 315 of the buffer's 1024 bits.
    for (int s = 0; s < len; ++s) {
        char c = kept[s];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        const char* at = c ? std::strchr(alphabet, c) : nullptr;
        if (!at) return 0;
        const int value = int(at - alphabet);
        for (int k = 0; k < kSymbolBits; ++k)
            if ((value >> ValueBit(format, k)) & 1) SetBit(s + k * len);
    }

    BchControl* bch = Bch_Init(7, 3, 0);
    if (!bch) return 0;
    // The 21 parity bits at positions 104..124, left-aligned in three bytes.
    const uint8_t parity[3] = {g_CodeBits[13], g_CodeBits[14], uint8_t(g_CodeBits[15] & 0xF8)};
    unsigned int loc[3] = {};
    const int errors = Bch_Decode(bch, g_CodeBits, kDataBytes, parity, nullptr, nullptr, loc);
    Bch_Free(bch);
    if (errors < 0) return 0;
    // Error locations count from the lowest bit of a byte, unlike SetBit: location 0 is mask 0x01,
    // which GetBit calls position 7. Locations from 104 up lie in the parity and are not flipped.
    for (int e = 0; e < errors; ++e)
        if (loc[e] < unsigned(kDataBits)) g_CodeBits[loc[e] / 8] ^= uint8_t(1u << (loc[e] % 8));

    g_ReadPos = 0;
    const bool ok = format == ProdIdFormat::A ? UnpackA(static_cast<ProdIdFieldsA*>(fields))
                                              : UnpackB(static_cast<ProdIdFieldsB*>(fields));
    if (!ok) return 0;

    // Reverses the spreading above. The result is never longer than the code read, so it fits in
    // place, without dashes or enclosing marks.
    for (int s = 0; s < len; ++s) {
        int value = 0;
        for (int k = 0; k < kSymbolBits; ++k)
            if (GetBit(s + k * len)) value |= 1 << ValueBit(format, k);
        text[s] = alphabet[value];
    }
    text[len] = '\0';
    return 1;
}

int DecodeProdIdA(char* text, ProdIdFieldsA* fields) {
    return DecodeProdIdCode(text, fields, ProdIdFormat::A);
}

int DecodeProdIdB(char* text, ProdIdFieldsB* fields) {
    return DecodeProdIdCode(text, fields, ProdIdFormat::B);
}
