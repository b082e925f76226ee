// Binary BCH codec over GF(2^m), as the monitors' ProdID codes use it (m = 7, t = 3).
// Bit conventions: data bytes are taken most significant bit first; the m*t parity
// bits are left-aligned in ceil(m*t/8) bytes; an error location loc names bit
// (loc % 8), counted from the least significant bit, of byte loc / 8 of the data
// followed by the parity.
#pragma once

#include <cstdint>

struct BchControl;

// A codec for GF(2^m), 5 <= m <= 15, correcting t errors, with the given primitive
// polynomial (0: the default of the table for m). Null when the arguments do not
// make a code.
BchControl* Bch_Init(int m, int t, unsigned int primPoly);
void Bch_Free(BchControl* bch);

// Parity bytes of the parity length (ecc must hold them), the remainder of
// data(x) * x^(m*t) modulo the generator.
void Bch_Encode(BchControl* bch, const uint8_t* data, unsigned int len, uint8_t* ecc);

// Corrects nothing itself: reports up to t error locations in errloc and returns
// their count, -22 for arguments that cannot be decoded, -104 for an
// uncorrectable word. The syndromes (2t values) are taken from syn when given,
// else from the received parity and the computed one (calcEcc, computed from the
// data when null); computed syndromes are written to syn when it is not null.
int Bch_Decode(BchControl* bch, const uint8_t* data, unsigned int len, const uint8_t* recvEcc,
               const uint8_t* calcEcc, unsigned int* syn, unsigned int* errloc);

// Parity bits and bytes of a codec.
unsigned int Bch_EccBits(const BchControl* bch);
unsigned int Bch_EccBytes(const BchControl* bch);

constexpr int kBchBadArguments = -22;
constexpr int kBchUncorrectable = -104;
