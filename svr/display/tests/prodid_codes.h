// ProdID codes made by an encoder of the tests' own: raw fields into data
// bits, BCH parity from the codec, symbols in either format's bit order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "display/calib/bch.h"
#include "display/calib/prodid.h"

namespace prodidtest {

constexpr int kSymbols = 25;
constexpr int kCodeBits = 125;
constexpr double kPi = 3.14159265358979323846;

// GF(2^7) with x^7 + x + 1, by shift and add: independent of the codec's tables.
inline uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 7; ++i) {
        if (b & (1u << i)) r ^= a;
        a = uint8_t(a << 1);
        if (a & 0x80) a ^= 0x83;
    }
    return r;
}

inline uint8_t GfPow(uint8_t a, int e) {
    uint8_t r = 1;
    while (e-- > 0) r = GfMul(r, a);
    return r;
}

// Raw field values of a code, as the encoder writes them.
struct RawA {
    int32_t slant;  // 22-bit two's complement
    uint32_t pitch, eye, aux, center, tag;
};
struct RawB {
    int32_t slant;  // 22 bits
    int32_t pitch;  // 26 bits
    uint32_t center, auxA, auxB, tag;
};

struct Code {
    std::array<uint8_t, kCodeBits> bits{};  // stream order: data 0..103, parity 104..124
};

inline void Push(std::vector<uint8_t>& bits, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(uint8_t((v >> i) & 1u));
}

// Data bits as given, filler up to 104 bits, parity from the codec.
inline Code Finish(std::vector<uint8_t> bits, uint32_t filler) {
    while (bits.size() < 104) bits.push_back(uint8_t(filler & 1u)), filler = (filler >> 1) | (filler << 31);
    Code code;
    uint8_t data[13] = {};
    for (int p = 0; p < 104; ++p) {
        code.bits[p] = bits[p];
        if (bits[p]) data[p / 8] |= uint8_t(0x80u >> (p % 8));
    }
    BchControl* bch = Bch_Init(7, 3, 0);
    uint8_t ecc[3] = {};
    Bch_Encode(bch, data, 13, ecc);
    Bch_Free(bch);
    for (int k = 0; k < 21; ++k) code.bits[104 + k] = (ecc[k / 8] >> (7 - k % 8)) & 1u;
    return code;
}

inline Code EncodeA(const RawA& r, uint32_t filler = 0) {
    std::vector<uint8_t> bits;
    Push(bits, uint32_t(r.slant) & 0x3FFFFF, 22);
    Push(bits, r.pitch, 23);
    Push(bits, r.eye, 14);
    Push(bits, r.aux, 14);
    Push(bits, r.center, 6);
    Push(bits, r.tag, 4);
    return Finish(bits, filler);
}

inline Code EncodeB(const RawB& r, uint32_t filler = 0) {
    std::vector<uint8_t> bits;
    Push(bits, uint32_t(r.slant) & 0x3FFFFF, 22);
    Push(bits, uint32_t(r.pitch) & 0x3FFFFFF, 26);
    Push(bits, r.center, 5);
    Push(bits, r.auxA, 12);
    Push(bits, r.auxB, 12);
    Push(bits, r.tag, 6);
    return Finish(bits, filler);
}

inline std::string Symbols(const Code& code, ProdIdFormat format) {
    const char* alphabet = format == ProdIdFormat::A ? kProdIdAlphabetA : kProdIdAlphabetB;
    std::string text;
    for (int i = 0; i < kSymbols; ++i) {
        int v = 0;
        for (int k = 0; k < 5; ++k)
            if (code.bits[i + k * kSymbols]) v |= 1 << (format == ProdIdFormat::A ? k : 4 - k);
        text += alphabet[v];
    }
    return text;
}

inline std::string Grouped(const std::string& plain) {
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i && i % 5 == 0) out += '-';
        out += plain[i];
    }
    return out;
}

}  // namespace prodidtest
