/*
 * Builds a binary BCH code and finds bit errors with it. Bch_Init makes power and logarithm tables
 * of the field and multiplies out the generator; encoding divides the data by that generator, and
 * decoding turns the difference of two remainders into syndromes, an error locator and finally bit
 * positions. Encoder and decoder only read the tables in BchControl, which Bch_Init allocates and
 * Bch_Free releases. The generator and remainders are held in 64-bit words, so codes with more
 * than 64 parity bits are refused.
 */
#include "display/calib/bch.h"

#include <cstddef>
#include <new>
#include <vector>

struct BchControl {
    int m = 0;
    int t = 0;
    unsigned int n = 0;           // 2^m - 1, the full code length
    unsigned int eccBits = 0;     // degree of the generator
    // The leading term is implied: Remainder shifts that bit out of its register, which lets a
    // generator of degree 64 fit.
    uint64_t genLow = 0;          // generator without its leading term
    // Two periods long, so the sum of two logarithms, at most 2n - 2, is a valid index without a
    // modulo.
    std::vector<uint16_t> exp;    // alpha^i for i in [0, 2n)
    std::vector<int32_t> log;     // log[0] is unused
};

namespace {

// Primitive polynomials by m, from 5 to 15.
constexpr unsigned int kDefaultPrimPoly[] = {0x25,  0x43,   0x83,   0x11d,  0x211, 0x409,
                                             0x805, 0x1053, 0x201b, 0x402b, 0x8003};

// Zero has no logarithm and is handled apart. With n = 31, logarithms 20 and 15 add up to 35, and
// exp[35] repeats exp[4].
uint16_t GfMul(const BchControl& b, uint16_t x, uint16_t y) {
    if (x == 0 || y == 0) return 0;
    return b.exp[b.log[x] + b.log[y]];
}

// y must not be 0. Adding n first keeps the difference from going below zero: logarithms 3 and 10
// with n = 31 give 24.
uint16_t GfDiv(const BchControl& b, uint16_t x, uint16_t y) {
    if (x == 0) return 0;
    return b.exp[(b.log[x] + b.n - b.log[y]) % b.n];
}

// alpha^e for any non-negative exponent.
uint16_t GfPow(const BchControl& b, uint64_t e) { return b.exp[e % b.n]; }

// Takes at most 64 bits. 21 bits occupy 3 bytes, and the final shift drops the 3 padding bits at
// the low end.
uint64_t ReadLeftAligned(const uint8_t* bytes, unsigned int bits) {
    const unsigned int nbytes = (bits + 7) / 8;
    uint64_t v = 0;
    for (unsigned int i = 0; i < nbytes; ++i) v = (v << 8) | bytes[i];
    return v >> (nbytes * 8 - bits);
}

void WriteLeftAligned(uint64_t v, unsigned int bits, uint8_t* bytes) {
    const unsigned int nbytes = (bits + 7) / 8;
    v <<= nbytes * 8 - bits;
    for (unsigned int i = 0; i < nbytes; ++i) bytes[i] = uint8_t(v >> (8 * (nbytes - 1 - i)));
}

// A shift register fed at its top end, so the data counts as already multiplied by x^eccBits and
// no zero bits need to follow it.
uint64_t Remainder(const BchControl& b, const uint8_t* data, unsigned int len) {
    // Shifting a 64-bit value by 64 is undefined, so the full-width mask is a case of its own.
    const uint64_t mask = b.eccBits == 64 ? ~uint64_t(0) : (uint64_t(1) << b.eccBits) - 1;
    uint64_t reg = 0;
    for (unsigned int i = 0; i < len; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint64_t in = (data[i] >> bit) & 1u;
            const uint64_t fb = ((reg >> (b.eccBits - 1)) & 1u) ^ in;
            reg = (reg << 1) & mask;
            if (fb) reg ^= b.genLow;
        }
    }
    return reg;
}

}  // namespace

BchControl* Bch_Init(int m, int t, unsigned int primPoly) {
    if (m < 5 || m > 15 || t < 1) return nullptr;
    if (primPoly == 0) primPoly = kDefaultPrimPoly[m - 5];
    // The polynomial must have degree exactly m: 0x83 >> 7 is 1, so it fits m = 7.
    if ((primPoly >> m) != 1) return nullptr;
    const unsigned int n = (1u << m) - 1;
    if (unsigned(2 * t) >= n) return nullptr;

    auto* b = new (std::nothrow) BchControl;
    if (!b) return nullptr;
    b->m = m;
    b->t = t;
    b->n = n;
    b->exp.assign(2 * n, 0);
    b->log.assign(n + 1, -1);
    unsigned int x = 1;
    for (unsigned int i = 0; i < n; ++i) {
        if (b->log[x] != -1) {  // cycled early: not primitive
            delete b;
            return nullptr;
        }
        b->exp[i] = uint16_t(x);
        b->log[x] = int32_t(i);
        // Multiplies by alpha: a shift, then a reduction by the polynomial once x^m appears.
        x <<= 1;
        if (x & (1u << m)) x ^= primPoly;
    }
    for (unsigned int i = n; i < 2 * n; ++i) b->exp[i] = b->exp[i - n];

    // Roots of the generator: the cyclotomic cosets of alpha^1, alpha^3, ... alpha^(2t-1).
    std::vector<bool> root(n, false);
    for (int i = 1; i < 2 * t; i += 2) {
        // Doubling the exponent stays among the roots of one binary polynomial, so the odd starts
        // also bring in the even powers. For n = 127 the start 1 gives 1, 2, 4 up to 64, and 128 %
        // 127 = 1 ends the loop. Marking keeps a shared coset from being multiplied in twice.
        unsigned int r = unsigned(i) % n;
        while (!root[r]) {
            root[r] = true;
            r = (2 * r) % n;
        }
    }
    // g(x) = product of (x + alpha^r); the coefficients come out as 0 or 1.
    std::vector<uint16_t> g{1};
    for (unsigned int r = 0; r < n; ++r) {
        if (!root[r]) continue;
        std::vector<uint16_t> next(g.size() + 1, 0);
        for (size_t k = 0; k < g.size(); ++k) {
            next[k + 1] ^= g[k];                       // x * g
            next[k] ^= GfMul(*b, g[k], b->exp[r]);     // alpha^r * g
        }
        g.swap(next);
    }
    // One degree per root: m = 7 and t = 3 give three cosets of 7, so 21 parity bits.
    b->eccBits = unsigned(g.size() - 1);
    if (b->eccBits > 64) {
        delete b;
        return nullptr;
    }
    for (unsigned int k = 0; k < b->eccBits; ++k)
        if (g[k]) b->genLow |= uint64_t(1) << k;
    return b;
}

void Bch_Free(BchControl* bch) { delete bch; }

unsigned int Bch_EccBits(const BchControl* bch) { return bch ? bch->eccBits : 0; }
unsigned int Bch_EccBytes(const BchControl* bch) { return bch ? (bch->eccBits + 7) / 8 : 0; }

void Bch_Encode(BchControl* bch, const uint8_t* data, unsigned int len, uint8_t* ecc) {
    if (!bch || !ecc || (!data && len)) return;
    WriteLeftAligned(Remainder(*bch, data, len), bch->eccBits, ecc);
}

int Bch_Decode(BchControl* bch, const uint8_t* data, unsigned int len, const uint8_t* recvEcc,
               const uint8_t* calcEcc, unsigned int* syn, unsigned int* errloc) {
    if (!bch || !errloc) return kBchBadArguments;
    const BchControl& b = *bch;
    const uint64_t codeBits = uint64_t(len) * 8 + b.eccBits;
    // Shorter words are allowed. With n = 127 and 21 parity bits, 13 data bytes make 125 bits and
    // fit; 14 make 133 and do not.
    if (codeBits > b.n) return kBchBadArguments;
    const int t2 = 2 * b.t;

    std::vector<uint16_t> s(size_t(t2) + 1, 0);  // s[j] = S_j, j = 1..2t
    bool any = false;
    // syn is an input only when recvEcc is null; otherwise it receives the computed syndromes.
    if (syn && !recvEcc) {
        for (int j = 1; j <= t2; ++j) {
            if (syn[j - 1] > b.n) return kBchBadArguments;
            s[j] = uint16_t(syn[j - 1]);
            any = any || s[j] != 0;
        }
    } else {
        if (!recvEcc || (!data && len)) return kBchBadArguments;
        const uint64_t calc =
            calcEcc ? ReadLeftAligned(calcEcc, b.eccBits) : Remainder(b, data, len);
        // The word's syndromes equal those of its remainder modulo the generator.
        const uint64_t residual = calc ^ ReadLeftAligned(recvEcc, b.eccBits);
        for (unsigned int d = 0; d < b.eccBits; ++d) {
            // Bit d of the residual is the coefficient of x^d, so a set bit adds alpha^(j*d) to
            // S_j.
            if (!((residual >> d) & 1u)) continue;
            for (int j = 1; j <= t2; ++j) s[j] ^= GfPow(b, uint64_t(j) * d);
        }
        for (int j = 1; j <= t2; ++j) {
            any = any || s[j] != 0;
            if (syn) syn[j - 1] = s[j];
        }
    }
    if (!any) return 0;

    // Berlekamp-Massey: the error locator c(x) of the least degree l.
    std::vector<uint16_t> c(size_t(t2) + 2, 0), prev(size_t(t2) + 2, 0), tmp;
    c[0] = prev[0] = 1;
    int l = 0;
    int shift = 1;
    uint16_t prevDisc = 1;
    for (int k = 0; k < t2; ++k) {
        // d is the amount by which the current locator fails to predict the next syndrome; 0 means
        // it still holds.
        uint16_t d = s[k + 1];
        for (int i = 1; i <= l; ++i) d ^= GfMul(b, c[i], s[k + 1 - i]);
        if (d == 0) {
            ++shift;
            continue;
        }
        // prevDisc starts at 1 and is replaced only by a nonzero d, so the division is defined.
        const uint16_t coef = GfDiv(b, d, prevDisc);
        tmp = c;
        for (size_t i = 0; i + shift < c.size(); ++i) c[i + shift] ^= GfMul(b, coef, prev[i]);
        // The locator has become too short and must grow. The copy taken before the update then
        // serves as the base of later corrections.
        if (2 * l <= k) {
            l = k + 1 - l;
            prev = tmp;
            prevDisc = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    if (l > b.t) return kBchUncorrectable;
    for (size_t i = size_t(l) + 1; i < c.size(); ++i)
        if (c[i]) return kBchUncorrectable;

    // Chien search over the degrees the shortened code has.
    int found = 0;
    // An error at degree e makes alpha^(-e) a root of the locator. Roots at degrees beyond the
    // shortened word are not visited and show up as a count below l.
    for (uint64_t e = 0; e < codeBits; ++e) {
        uint16_t v = 0;
        for (int i = 0; i <= l; ++i) {
            if (!c[i]) continue;
            // c_i * alpha^(-e*i)
            const uint64_t ex = (uint64_t(b.log[c[i]]) + (b.n - (e * unsigned(i)) % b.n)) % b.n;
            v ^= b.exp[ex];
        }
        if (v != 0) continue;
        if (found == l) return kBchUncorrectable;
        // With codeBits = 125 and e = 0, p is 124: byte 15, fourth bit from the top, reported as
        // 15 * 8 + 3 = 123.
        const uint64_t p = codeBits - 1 - e;  // position in the bit stream, MSB first
        errloc[found++] = unsigned((p / 8) * 8 + (7 - p % 8));
    }
    if (found != l) return kBchUncorrectable;
    return l;
}
