/*
 * The tests here take values through an encode and a decode: one Parvex gets a template, then
 * values, and writes a text, and a second Parvex given the same template reads it back. The
 * template has to come before the property values, while header fields may be set ahead of it.
 * Success and failure are told apart by the returned text alone, through one shared helper.
 * Besides round trips, the tests cover damaged texts, broken templates, the length limit and how
 * long a returned text stays valid.
 */
#include "parvex/Parvex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

const char kEid[] =
    "Ver=0#1.0;slant=0.26777#-8.5;pitch=4.26251#7.5;period=120.01#5.2;centerview=13.5#3.1;"
    "facewidth=65.55#5.2;kpf=0.00004261#9.8;eyedistance=64.8#3.1;cam_x=960#-4.0;cam_y=-47#-4.0";
const char kFid[] = "Ver=0#1.0;Rgbmode=3#1.0;Slant=0.7655#-7.4;Pitch=1.2345#6.4;Cview=20.5#3.1;VOD=400#3.0";

// The callers' test: the first five characters, without regard to case.
bool failed(const char* result) {
    // Null counts as success, so a decode that returns null passes the round-trip checks.
    if (result == nullptr) return false;
    // The terminator is tested first, so a short text such as "ERR" stops at i = 3 and nothing
    // past its end is read.
    for (int i = 0; i < 5; ++i)
        if (result[i] == '\0' || std::toupper(static_cast<unsigned char>(result[i])) != "ERROR"[i]) return false;
    return true;
}

std::string encodeEid(unsigned short days) {
    Parvex p;
    p.setDays(days);
    p.setLns(0);
    p.setNos(0);
    p.setVer(0);
    p.initPropertys(kEid);
    // Widening a float to double brings extra digits: -0.3f becomes about -0.3000000119, more than
    // slant's five decimals hold. The round trip therefore promises the same float, not the same
    // double.
    p.setPropVal("pitch", static_cast<double>(4.26251f));
    p.setPropVal("slant", static_cast<double>(-0.3f));
    p.setPropVal("centerview", static_cast<double>(13.5f));
    p.setPropVal("period", static_cast<double>(120.01f));
    p.setPropVal("kpf", static_cast<double>(0.00004261f));
    p.setPropVal("facewidth", static_cast<double>(65.55f));
    p.setPropVal("cam_x", static_cast<double>(-500.0f));
    p.setPropVal("cam_y", static_cast<double>(-47.0f));
    p.setPropVal("eyedistance", 65.0);
    // The text is copied into the returned string before p is destroyed, which matters because
    // ezenc's pointer lives only as long as its object.
    return p.ezenc(1);
}

TEST(Parvex, EidOfFloatsRoundTripsAsTheSameFloatsAndFitsTheDeviceBlock) {
    const std::string text = encodeEid(3998);
    ASSERT_FALSE(failed(text.c_str())) << text;
    EXPECT_LE(text.size(), 62u);  // the display controller's EID block holds 62 characters

    Parvex p;
    p.initPropertys(kEid);
    ASSERT_FALSE(failed(p.ezdec(text.c_str())));
    // Narrowing back to float allows for decimals dropped by the format; the whole numbers further
    // down are compared as doubles.
    EXPECT_EQ(static_cast<float>(p.getPropVal("pitch")), 4.26251f);
    EXPECT_EQ(static_cast<float>(p.getPropVal("slant")), -0.3f);
    EXPECT_EQ(static_cast<float>(p.getPropVal("centerview")), 13.5f);
    EXPECT_EQ(static_cast<float>(p.getPropVal("period")), 120.01f);
    EXPECT_EQ(static_cast<float>(p.getPropVal("kpf")), 0.00004261f);
    EXPECT_EQ(static_cast<float>(p.getPropVal("facewidth")), 65.55f);
    EXPECT_EQ(p.getPropVal("cam_x"), -500.0);
    EXPECT_EQ(p.getPropVal("cam_y"), -47.0);
    EXPECT_EQ(p.getPropVal("eyedistance"), 65.0);
    EXPECT_EQ(p.getPropVal("Ver"), 0.0);  // never set: the template default
    EXPECT_EQ(p.getDays(), 3998);
    EXPECT_EQ(p.getMode(), 1);
}

TEST(Parvex, UnsetValuesComeBackAtTheDecodingTemplatesDefaults) {
    Parvex enc;
    enc.initPropertys(kEid);
    // Only period is set, so the other values read after decoding must come from the template.
    enc.setPropVal("period", 128.5);
    const std::string text = enc.ezenc(1);

    Parvex dec;
    dec.initPropertys(kEid);
    ASSERT_FALSE(failed(dec.ezdec(text.c_str())));
    EXPECT_EQ(dec.getPropVal("period"), 128.5);
    EXPECT_EQ(dec.getPropVal("slant"), 0.26777);
    EXPECT_EQ(dec.getPropVal("kpf"), 0.00004261);
    EXPECT_EQ(dec.getPropVal("cam_y"), -47.0);
    // An unknown name is reported by a value below -99999 rather than by an error text.
    EXPECT_LT(dec.getPropVal("no_such_name"), -99999.0);
}

// Values the format cannot hold still come back exactly as set.
TEST(Parvex, ValuesBeyondTheFormatRoundTripExactly) {
    // 5.23076e-5 is 0.0000523076, ten decimals against kpf's eight. -0.1 + 1e-17 is the double
    // next to -0.1, so any rounding to fewer digits would show.
    const double values[] = {5.23076e-5,  // more decimals than kpf's format
                             -1.0,        // negative in an unsigned format
                             123456789.0, 1e300, -0.1 + 1e-17, std::numeric_limits<double>::infinity()};
    for (double v : values) {
        Parvex enc;
        enc.initPropertys(kEid);
        // Each value goes into an unsigned format with eight decimals and a signed one with none,
        // so one value can overstep the two in different ways.
        enc.setPropVal("kpf", v);
        enc.setPropVal("cam_x", v);
        const std::string text = enc.ezenc(1);
        Parvex dec;
        dec.initPropertys(kEid);
        ASSERT_FALSE(failed(dec.ezdec(text.c_str()))) << v;
        EXPECT_EQ(dec.getPropVal("kpf"), v);
        EXPECT_EQ(dec.getPropVal("cam_x"), v);
    }
    Parvex enc;
    enc.initPropertys(kEid);
    // NaN is unequal to itself, so it cannot join the loop's equality checks and needs isnan.
    enc.setPropVal("slant", std::nan(""));
    Parvex dec;
    dec.initPropertys(kEid);
    ASSERT_FALSE(failed(dec.ezdec(enc.ezenc(1))));
    EXPECT_TRUE(std::isnan(dec.getPropVal("slant")));
}

TEST(Parvex, HeaderFieldsSetBeforeTheTemplateAreKept) {
    Parvex enc;
    enc.setDays(65535);
    enc.setLns(7);
    enc.setNos(300);
    enc.setVer(12);
    // Loading the template must not reset the four header fields set above. 65535 is the largest
    // 16-bit value, and 300 does not fit in one byte.
    enc.initPropertys(kFid);
    enc.setPropVal("Slant", 0.7655);
    const std::string text = enc.ezenc(1);
    // 31 characters plus the terminator fill the 32 bytes exactly.
    EXPECT_LE(text.size(), 31u);  // the camera keeps its FID in 32 bytes

    Parvex dec;
    dec.initPropertys(kFid);
    ASSERT_FALSE(failed(dec.ezdec(text.c_str())));
    EXPECT_EQ(dec.getDays(), 65535);
    EXPECT_EQ(dec.getLns(), 7);
    EXPECT_EQ(dec.getNos(), 300);
    EXPECT_EQ(dec.getVer(), 12);
    EXPECT_EQ(dec.getPropVal("Slant"), 0.7655);
}

TEST(Parvex, EveryChangedCharacterIsCaught) {
    const std::string good = encodeEid(4000);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < good.size(); ++i) {
        for (char c : {'A', 'q', '7', '_'}) {
            // Putting in the same character would leave the text valid, and the decode would
            // rightly succeed.
            if (good[i] == c) continue;
            std::string bad = good;
            bad[i] = c;
            Parvex p;
            p.initPropertys(kEid);
            EXPECT_TRUE(failed(p.ezdec(bad.c_str()))) << "position " << i;
            // After a failed decode even a known name gives the below -99999 value, not its
            // default of 4.26251.
            EXPECT_LT(p.getPropVal("pitch"), -99999.0);
        }
    }
}

TEST(Parvex, EmptyDamagedAndForeignTextsFail) {
    const std::string good = encodeEid(1);
    Parvex fid;
    fid.initPropertys(kFid);
    const std::string fidText = fid.ezenc(1);

    // The 300 letters exceed the 255-character limit, and "ERROR" stands for a failure text being
    // handed on to the decoder.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),  // cut short
        good + "A",                       // one more character
        good.substr(0, 10) + "!" + good.substr(11),
        good + " ",
        fidText,               // made with another template
        std::string(300, 'A'),
        "ERROR",
    };
    for (const std::string& text : cases) {
        Parvex p;
        p.initPropertys(kEid);
        EXPECT_TRUE(failed(p.ezdec(text.c_str()))) << text;
    }
    // A null input is a failure, unlike a null result.
    Parvex p;
    p.initPropertys(kEid);
    EXPECT_TRUE(failed(p.ezdec(nullptr)));
}

TEST(Parvex, MalformedTemplatesLeaveNoTemplate) {
    // Each entry breaks one rule, among them a missing default or format, a default that is no
    // number, a format without its point, a repeated name, an empty name and an oversized width.
    const char* templates[] = {"", "Ver=0", "Ver#1.0", "Ver=x#1.0", "Ver=0#1", "Ver=0#a.b",
                               "Ver=0#1.0;Ver=1#1.0", "=0#1.0", "Ver=0#99.0"};
    // This text decodes under kEid, so a failure below comes from the object having no template.
    const std::string good = encodeEid(1);
    for (const char* t : templates) {
        Parvex p;
        EXPECT_EQ(p.initPropertys(t), -1) << t;
        EXPECT_TRUE(failed(p.ezenc(1))) << t;
        EXPECT_TRUE(failed(p.ezdec(good.c_str()))) << t;
    }
    Parvex none;
    EXPECT_TRUE(failed(none.ezdec(good.c_str())));
}

TEST(Parvex, CodesThatWouldExceed255CharactersAreRefused) {
    std::string templ;
    // The trailing semicolon this leaves is accepted, as the zero result below requires.
    for (int i = 0; i < 40; ++i) templ += "p" + std::to_string(i) + "=0#-4.0;";
    Parvex p;
    ASSERT_EQ(p.initPropertys(templ.c_str()), 0);
    // 1/3 does not fit a format without decimals, so its exact value has to be carried. Forty raw
    // doubles take 320 bytes, already over 255 characters at one byte each.
    for (int i = 0; i < 40; ++i) p.setPropVal(("p" + std::to_string(i)).c_str(), 1.0 / 3.0);
    const char* text = p.ezenc(1);
    EXPECT_TRUE(failed(text));
    EXPECT_LE(std::strlen(text), 255u);
}

TEST(Parvex, ReturnedTextsLiveAsLongAsTheObject) {
    Parvex p;
    p.initPropertys(kEid);
    p.setPropVal("pitch", 1.0);
    const char* first = p.ezenc(1);
    const std::string copy = first;
    // A buffer reused between calls would alter or invalidate first; its content must still match
    // the copy after 100 more encodings.
    for (int i = 0; i < 100; ++i) p.ezenc(static_cast<unsigned short>(i));
    EXPECT_EQ(copy, first);
}

}  // namespace
