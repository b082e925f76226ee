// The ProdID code of the platform-0 monitor: 25 symbols of a 32-character
// alphabet carrying 104 data bits and the 21 parity bits of a BCH code that
// corrects up to three wrong bits. Two symbol formats exist; the preset
// selection tries A, then B.
#pragma once

#include <cstdint>

struct ProdIdFieldsA {
    uint8_t tag;
    float slant;
    float pitch;
    float centerView;
    float eyeDistance;
    float aux;
};

struct ProdIdFieldsB {
    uint16_t auxA;
    uint16_t auxB;
    uint8_t tag;
    int8_t centerView;
    float slant;
    float pitch;
};

// The symbol tables, 32 characters each.
extern const char kProdIdAlphabetA[33];
extern const char kProdIdAlphabetB[33];

// The longest stripped code taken, and how far a text is read at most: the
// callers hand in a 256-byte scratch that need not hold a NUL.
constexpr int kProdIdMaxSymbols = 63;
constexpr int kProdIdScratchSize = 256;

enum class ProdIdFormat { A, B };

// 1 decoded (the text rewritten in place as the corrected symbols), 0 rejected
// (the text untouched). fields is a ProdIdFieldsA or ProdIdFieldsB by format.
int DecodeProdIdCode(char* text, void* fields, ProdIdFormat format);
int DecodeProdIdA(char* text, ProdIdFieldsA* fields);
int DecodeProdIdB(char* text, ProdIdFieldsB* fields);

// The next n bits (1..32) of the decoder's bit buffer, most significant first.
// The buffer and its read position are process-wide: decoding is not re-entrant.
uint32_t ReadCodeBits(int n);
