// ProdID codes: the BCH codec against an independent GF(2^7) check, codes made
// by an encoder of the test's own decoded with up to three wrong bits, the
// written forms, and the rejections.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/calib/bch.h"
#include "display/calib/prodid.h"
#include "prodid_codes.h"

namespace {

using namespace prodidtest;

// The decoder rewrites its buffer in place, so the text is copied into a zero-filled scratch
// buffer of the full size and read back up to the first null. On return text holds what the
// decoder left there. The text must be shorter than kProdIdScratchSize: a longer one would be cut
// and lose its terminator.
int DecodeA(std::string& text, ProdIdFieldsA* f) {
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(kProdIdScratchSize, '\0');
    const int r = DecodeProdIdA(buf.data(), f);
    text = buf.data();
    return r;
}

// Works as DecodeA does, with the same limit on the length.
int DecodeB(std::string& text, ProdIdFieldsB* f) {
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(kProdIdScratchSize, '\0');
    const int r = DecodeProdIdB(buf.data(), f);
    text = buf.data();
    return r;
}

TEST(Bch, ParityMakesEveryCodewordVanishAtAlphaOneThreeAndFive) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> bits;
        for (int p = 0; p < 104; ++p) bits.push_back(uint8_t(rng() & 1u));
        const Code code = Finish(bits, 0);
        // A binary code that corrects three errors has alpha^1 to alpha^6 as roots. The even
        // powers follow from the odd ones by squaring, but all six are checked.
        for (int j = 1; j <= 6; ++j) {
            const uint8_t a = GfPow(2, j);  // alpha^j, alpha being x
            uint8_t sum = 0;
            // Bit p is the coefficient of x^(124 - p): the first data bit stands at x^124 and the
            // last parity bit at x^0. The sum is thus the codeword's polynomial evaluated at a,
            // and addition in this field is XOR.
            for (int p = 0; p < kCodeBits; ++p)
                if (code.bits[p]) sum ^= GfPow(a, kCodeBits - 1 - p);
            ASSERT_EQ(sum, 0) << "round " << round << " syndrome " << j;
        }
    }
}

TEST(Bch, ArgumentsAndPolynomials) {
    EXPECT_EQ(Bch_Init(7, 3, 0x81), nullptr);  // x^7 + 1 is not primitive
    EXPECT_EQ(Bch_Init(4, 3, 0), nullptr);
    // Polynomial 0 selects the default. The equal parity further down shows that it behaves as
    // 0x83, which is x^7 + x + 1.
    BchControl* def = Bch_Init(7, 3, 0);
    BchControl* named = Bch_Init(7, 3, 0x83);
    ASSERT_NE(def, nullptr);
    ASSERT_NE(named, nullptr);
    // Three correctable errors at 7 bits each make 21 parity bits, which fill 3 bytes with 3 bits
    // to spare.
    EXPECT_EQ(Bch_EccBits(def), 21u);
    EXPECT_EQ(Bch_EccBytes(def), 3u);
    const uint8_t data[13] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t a[3], b[3];
    Bch_Encode(def, data, 13, a);
    Bch_Encode(named, data, 13, b);
    EXPECT_EQ(0, std::memcmp(a, b, 3));
    EXPECT_EQ(a[2] & 0x07, 0) << "parity is left-aligned";

    unsigned int loc[3];
    uint8_t big[14] = {};
    // 14 bytes are 112 data bits, and 21 parity bits bring them to 133, while a code over GF(2^7)
    // has at most 127. The 13 bytes used elsewhere give 125.
    EXPECT_EQ(Bch_Decode(def, big, 14, a, nullptr, nullptr, loc), -22);  // 133 bits > 127
    EXPECT_EQ(Bch_Decode(nullptr, data, 13, a, nullptr, nullptr, loc), -22);
    EXPECT_EQ(Bch_Decode(def, data, 13, a, nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(Bch_Decode(def, data, 13, a, nullptr, nullptr, loc), 0);

    // Two wrong bits: reported as locations counted from each byte's low bit.
    uint8_t bad[13];
    std::memcpy(bad, data, 13);
    // A location is 8 * byte + bit, with bit 0 the lowest, while the stream counts from the
    // highest bit. Byte 0 with mask 0x80 is therefore 7, and byte 12 with mask 0x01 is 96.
    bad[0] ^= 0x80;  // stream position 0 -> location 7
    bad[12] ^= 0x01;  // stream position 103 -> location 96
    const int n = Bch_Decode(def, bad, 13, a, nullptr, nullptr, loc);
    ASSERT_EQ(n, 2);
    std::vector<unsigned> got(loc, loc + 2);
    // Sorted because the test does not depend on the order in which the decoder reports the
    // errors.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<unsigned>{7, 96}));
    // A wrong parity bit lies at 104 and above.
    uint8_t p2[3] = {a[0], a[1], uint8_t(a[2] ^ 0x08)};  // parity bit 20 -> position 124
    // Parity bit 20 lies in parity byte 2 at mask 0x80 >> 4 = 0x08. That byte follows 13 data
    // bytes and so is byte 15 overall, which gives location 15 * 8 + 3 = 123.
    ASSERT_EQ(Bch_Decode(def, data, 13, p2, nullptr, nullptr, loc), 1);
    EXPECT_EQ(loc[0], 120u + 3u);
    Bch_Free(def);
    Bch_Free(named);
}

TEST(ProdId, HandWorkedCodesDecode) {
    const double s2 = std::sqrt(2.0);
    struct Case {
        // RawA lists eye and aux before center, while the expected values below have centerView
        // first, so the columns of a row do not line up.
        RawA raw;
        float slant, pitch, centerView, eyeDistance, aux;
        uint8_t tag;
    };
    // The raw slant counts in steps of pi / 2^22 and the decoder returns its tangent. In the last
    // row -2^20 is the angle -pi/4, so slant is -1; the pitch is 2^21 / 2^20 = 2 divided by
    // cos(pi/4), about 2.83; and aux is (16383 + 1) / 512 = 32.
    const Case cases[] = {
        // pitch (u+1)/2^20 = 3, eye (8191+1)*2000/2^14 = 1000, aux 512/2^9 = 1, centre 27*0.5
        {{0, 3 * (1u << 20) - 1, 8191, 511, 27, 5}, 0.0f, 3.0f, 13.5f, 1000.0f, 1.0f, 5},
        // a = 2^20: angle pi/4, slant 1, pitch 1/cos(pi/4)
        {{1 << 20, (1u << 20) - 1, 16383, 0, 55, 15}, 1.0f, float(s2), 27.5f, 2000.0f, 1.0f / 512, 15},
        {{-(1 << 20), (1u << 21) - 1, 0, 16383, 0, 0}, -1.0f, float(2 * s2), 0.0f, 2000.0f / 16384, 32.0f, 0},
    };
    for (const Case& c : cases) {
        std::string text = Symbols(EncodeA(c.raw), ProdIdFormat::A);
        // Kept because DecodeA overwrites text; a code without errors must come back exactly as it
        // went in.
        const std::string plain = text;
        ProdIdFieldsA f{};
        ASSERT_EQ(DecodeA(text, &f), 1) << plain;
        EXPECT_NEAR(f.slant, c.slant, 1e-6);
        EXPECT_NEAR(f.pitch, c.pitch, 1e-6);
        EXPECT_FLOAT_EQ(f.centerView, c.centerView);
        EXPECT_FLOAT_EQ(f.eyeDistance, c.eyeDistance);
        EXPECT_FLOAT_EQ(f.aux, c.aux);
        EXPECT_EQ(f.tag, c.tag);
        EXPECT_EQ(text, plain);
    }

    // Format B: pitch s/2^20 = 2.5, the aux fields 4u, centre as read.
    std::string text = Symbols(EncodeB({-(1 << 20), 5 << 19, 27, 1000, 4095, 63}), ProdIdFormat::B);
    ProdIdFieldsB b{};
    ASSERT_EQ(DecodeB(text, &b), 1);
    EXPECT_NEAR(b.slant, -1.0f, 1e-6);
    // Format B neither adds one to the raw pitch nor divides by the cosine: the angle here is
    // -pi/4 and the pitch still comes out as 2.5.
    EXPECT_FLOAT_EQ(b.pitch, 2.5f);
    EXPECT_EQ(b.centerView, 27);
    EXPECT_EQ(b.auxA, 4000);
    EXPECT_EQ(b.auxB, 16380);
    EXPECT_EQ(b.tag, 63);
}

TEST(ProdId, WrittenFormsDecodeLikeThePlainSymbols) {
    const std::string plain = Symbols(EncodeA({12345, 3 * (1u << 20), 4000, 77, 20, 3}), ProdIdFormat::A);
    std::string lower = plain;
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string forms[] = {plain,
                                 "[" + Grouped(plain) + "]",
                                 "\"" + plain + "\"",
                                 "'" + Grouped(plain) + "'",
                                 "<" + plain + ">trailing",
                                 "{" + plain + "}",
                                 Grouped(lower),
                                 plain + "\n"};
    for (const std::string& form : forms) {
        std::string text = form;
        ProdIdFieldsA f{};
        ASSERT_EQ(DecodeA(text, &f), 1) << form;
        // Whatever the written form, the buffer ends up with the bare upper-case symbols:
        // brackets, quotes, hyphens and trailing text are gone.
        EXPECT_EQ(text, plain) << form;
        EXPECT_FLOAT_EQ(f.centerView, 10.0f);
    }
}

// Random codes within the bounds, with 0 to 3 wrong bits anywhere: each decodes
// to its own fields; data bits are corrected in the rewritten text, parity bits not.
TEST(ProdId, UpToThreeWrongBitsAnywhereDecodeToTheCodesFields) {
    // The fixed seed makes a failing round repeatable; its number is printed with the failure.
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        const bool formatA = round % 2 == 0;
        Code code;
        RawA ra{};
        RawB rb{};
        // The fields of either format take 83 of the 104 data bits. The other 21 are random here,
        // to show that they do not influence the decoded fields.
        const uint32_t filler = uint32_t(rng());
        if (formatA) {
            // The slant covers the whole signed 22-bit range and centre stops at 55, the largest
            // value accepted. Pitch is left at 0 for the moment; drawn from 2^20 upwards it meets
            // the lower bound at any angle, as the cosine is at most 1.
            ra = {int32_t(uint32_t(rng() % (1u << 22))) - (1 << 21), 0, uint32_t(rng() % (1u << 14)), uint32_t(rng() % (1u << 14)),
                  uint32_t(rng() % 56), uint32_t(rng() % 16)};
            // pitch >= 1 needs (u+1) >= cos(angle) * 2^20
            ra.pitch = (1u << 20) + uint32_t(rng() % ((1u << 23) - (1u << 20)));
            code = EncodeA(ra, filler);
        } else {
            // The raw pitch runs from 2^20 to 2^25 - 1, that is from 1.0 to just under 32, the top
            // of a signed 26-bit field.
            rb = {int32_t(uint32_t(rng() % (1u << 22))) - (1 << 21), int32_t((1u << 20) + uint32_t(rng() % ((1u << 25) - (1u << 20)))),
                  uint32_t(rng() % 28), uint32_t(rng() % 4096), uint32_t(rng() % 4096), uint32_t(rng() % 64)};
            code = EncodeB(rb, filler);
        }
        const ProdIdFormat format = formatA ? ProdIdFormat::A : ProdIdFormat::B;
        const std::string clean = Symbols(code, format);

        Code received = code;
        // Takes over only the flips in the parity part. With flips at 10 and 110, the rewritten
        // text should have bit 10 restored and bit 110 still wrong.
        Code expectedText = code;
        const int wrong = round % 4;
        std::vector<int> flipped;
        while (int(flipped.size()) < wrong) {
            const int p = int(rng() % kCodeBits);
            // Flipping the same bit twice would restore it and leave fewer errors than the round
            // asks for.
            if (std::find(flipped.begin(), flipped.end(), p) != flipped.end()) continue;
            flipped.push_back(p);
            received.bits[p] ^= 1;
            if (p >= 104) expectedText.bits[p] ^= 1;
        }
        std::string text = Symbols(received, format);
        const std::string written = text;
        if (formatA) {
            ProdIdFieldsA f{};
            ASSERT_EQ(DecodeA(text, &f), 1) << "round " << round << " " << written;
            const double angle = ra.slant * kPi / double(1u << 22);
            EXPECT_FLOAT_EQ(f.slant, float(std::tan(angle)));
            EXPECT_FLOAT_EQ(f.pitch, float((ra.pitch + 1.0) / (std::cos(angle) * 1048576.0)));
            EXPECT_FLOAT_EQ(f.centerView, float(ra.center) / 2);
            EXPECT_FLOAT_EQ(f.eyeDistance, float((ra.eye + 1.0) * 2000.0 / 16384.0));
            EXPECT_EQ(f.tag, ra.tag);
        } else {
            ProdIdFieldsB f{};
            ASSERT_EQ(DecodeB(text, &f), 1) << "round " << round << " " << written;
            EXPECT_FLOAT_EQ(f.slant, float(std::tan(rb.slant * kPi / double(1u << 22))));
            EXPECT_FLOAT_EQ(f.pitch, float(rb.pitch / 1048576.0));
            EXPECT_EQ(f.centerView, int8_t(rb.center));
            EXPECT_EQ(f.auxA, 4 * rb.auxA);
            EXPECT_EQ(f.tag, rb.tag);
        }
        EXPECT_EQ(text, Symbols(expectedText, format)) << "round " << round;
    }
}

TEST(ProdId, RejectionsLeaveTheTextAlone) {
    const std::string goodA = Symbols(EncodeA({0, 3 * (1u << 20), 100, 100, 55, 0}), ProdIdFormat::A);
    // One step past the largest accepted centre: 55 decodes to 27.5 below, 56 is refused.
    const std::string atBound = Symbols(EncodeA({0, 3 * (1u << 20), 100, 100, 56, 0}), ProdIdFormat::A);
    // Slant 0 gives a cosine of 1, so the pitch is (2^20 - 2 + 1) / 2^20, one step below the bound
    // of 1.
    const std::string lowPitch = Symbols(EncodeA({0, (1u << 20) - 2, 100, 100, 10, 0}), ProdIdFormat::A);
    std::string withBlank = goodA;
    withBlank[7] = ' ';
    std::string withI = goodA;
    withI[3] = 'I';  // not in format A's alphabet
    const std::string longCode(64, '0');

    ProdIdFieldsA f{};
    std::string ok = goodA;
    ASSERT_EQ(DecodeA(ok, &f), 1);
    EXPECT_FLOAT_EQ(f.centerView, 27.5f);

    // A code of valid symbols can still be refused for its field values, as the first two are; the
    // others fail on their characters or their length.
    const std::string rejected[] = {atBound, lowPitch, withBlank, withI, "", "\xFF" + goodA, longCode,
                                    "[" + Grouped(longCode) + "]"};
    for (const std::string& code : rejected) {
        std::string text = code;
        EXPECT_EQ(DecodeA(text, &f), 0) << code;
        EXPECT_EQ(text, code);
    }
    ProdIdFieldsB b{};
    std::string empty;
    EXPECT_EQ(DecodeB(empty, &b), 0);
    // A null text or a null result gives 0, like any other rejection.
    EXPECT_EQ(DecodeProdIdA(nullptr, &f), 0);
    std::string text = goodA;
    EXPECT_EQ(DecodeProdIdA(text.data(), nullptr), 0);
}

TEST(ProdId, FormatBAlphabetHasSymbolsFormatALacks) {
    // Find a B code holding a symbol of B's alphabet only.
    std::mt19937 rng(5);
    // Whether a code contains one of these letters depends on the random slant and filler, so
    // codes are drawn until one does. If none turns up the test fails, so it cannot pass without
    // having compared the two formats.
    for (int tries = 0; tries < 100; ++tries) {
        const std::string b = Symbols(EncodeB({int32_t(uint32_t(rng() % 1000)), 3 << 20, 12, 1, 2, 3}, uint32_t(rng())), ProdIdFormat::B);
        if (b.find_first_of("ILOU") == std::string::npos) continue;
        std::string asA = b;
        ProdIdFieldsA fa{};
        EXPECT_EQ(DecodeA(asA, &fa), 0);
        std::string asB = b;
        ProdIdFieldsB fb{};
        ASSERT_EQ(DecodeB(asB, &fb), 1);
        EXPECT_EQ(fb.centerView, 12);
        return;
    }
    FAIL() << "no B code with a B-only symbol";
}

TEST(ProdId, ScratchWithoutANulIsReadToItsEndOnly) {
    const std::string plain = Symbols(EncodeA({0, 3 * (1u << 20), 1, 1, 4, 1}), ProdIdFormat::A);
    // There is no null anywhere, so only the buffer size can stop the decoder. Hyphens are
    // skipped, and the code at offset 100 is rewritten, null-terminated, at the front.
    std::vector<char> scratch(kProdIdScratchSize, '-');
    std::memcpy(scratch.data() + 100, plain.data(), plain.size());
    ProdIdFieldsA f{};
    ASSERT_EQ(DecodeProdIdA(scratch.data(), &f), 1);
    EXPECT_EQ(std::string(scratch.data()), plain);

    // A raw pitch of 0 means (0 + 1) / 2^20, far below the bound of 1.
    std::vector<char> dashes(kProdIdScratchSize, '-');
    EXPECT_EQ(DecodeProdIdA(dashes.data(), &f), 0);  // nothing kept: pitch bound
}

}  // namespace
