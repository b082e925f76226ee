// The `option` blob of the weave sets: base64 of RSA blocks of a JSON object,
// made here with keys of the test's own.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/crypto.h"
#include "common/log.h"
#include "display/display_registry.h"
#include "display/tests/display_test_util.h"
#include "display/weaving/weave_params.h"

namespace {

void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

// Writes a fresh 1024-bit pair as two PEM files into dir, which is created if needed. An ASSERT in
// here ends only this function or the lambda, not the calling test.
void MakeRsaKeys(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    auto write = [&](const char* name, bool pub) {
        BIO* bio = BIO_new(BIO_s_mem());
        int ok = pub ? PEM_write_bio_PUBKEY(bio, key)
                     : PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(ok, 1);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // The data pointer refers to memory owned by the BIO, so the text is copied out before the
        // BIO is freed.
        WriteFile(dir / name, std::string(data, static_cast<size_t>(n)));
        BIO_free(bio);
    };
    write("noviq_rsa_private.pem", false);
    write("noviq_rsa_public.pem", true);
    EVP_PKEY_free(key);
}

// The blob as the option writer makes it, under the public key loaded now.
std::string MakeBlob(const std::string& json) {
    unsigned char enc[2048];
    int n = RsaEncryptBlocks(reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()),
                             enc, sizeof enc);
    EXPECT_GT(n, 0);
    // Large enough for a full enc buffer: 2048 bytes become 683 groups of 4 characters, 2732 in
    // all, plus the terminator.
    char text[4096];
    EXPECT_GT(Base64Encode(enc, static_cast<size_t>(n), text, sizeof text), 0);
    return text;
}

// Every value differs from the built-in one in ExpectBuiltIn, so a test can tell which source was
// used. All but KPF are exact in binary floating point, which allows comparison with EXPECT_EQ
// even after narrowing to float.
std::string GoodJson() {
    Json::Value v;
    v["PITCH"] = 4.5;
    v["SLANT"] = -0.25;
    v["CENTERVIEW"] = 12.25;
    v["KPF"] = 7.5e-5;
    v["FACEWIDTH"] = 170.0;
    v["PERIOD"] = 120.5;
    v["CAMERAX"] = 900.0;
    v["CAMERAY"] = -30.0;
    return Json::FastWriter().write(v);
}

// Two key pairs, A and B, are made once and shared by all tests of the suite. Each test has its
// own temporary registry and log, and starts with pair A loaded, so a blob is readable unless the
// test changes the keys in between.
class WeaveOptionBlobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keysA_ = new displaytest::TempDir;
        keysB_ = new displaytest::TempDir;
        MakeRsaKeys(keysA_->path());
        MakeRsaKeys(keysB_->path());
    }
    static void TearDownTestSuite() {
        // The suite owns both folders through raw pointers, since static members outlive the
        // single tests.
        delete keysA_;
        delete keysB_;
    }

    void SetUp() override {
        std::filesystem::create_directory(reg_.dir() / "log");
        LogConfig cfg = ServiceLogConfig();
        cfg.folder = reg_.dir();
        LogInit(cfg);
        LoadCryptoKeys(keysA_->path());
    }
    void TearDown() override { LoadCryptoKeys(reg_.dir() / "none"); }

    // The size includes the terminating null, so the value is stored as a complete C string.
    static void PutOption(const char* key, const std::string& text) {
        ASSERT_EQ(DisplayRegWriteString(key, "option", text.c_str(),
                                 static_cast<uint32_t>(text.size() + 1)),
                  0);
    }

    // Returns the values now in force in the Tobii set, so it must follow the LoadOption() or
    // SetParams() whose effect is to be seen.
    static WeaveParamsEx MorlenTobii() {
        WeaveParamsEx p{};
        CC_Morlen_Tobii::GetParams(p);
        return p;
    }

    // The values that the Tobii set falls back to when its blob cannot be used. The comparison is
    // exact, with the f suffix on the members compared as float.
    static void ExpectBuiltIn(const WeaveParamsEx& p) {
        EXPECT_EQ(p.cameraX, 1920);
        EXPECT_EQ(p.cameraY, -40);
        EXPECT_EQ(p.slant, -0.258608);
        EXPECT_EQ(p.pitch, 4.80311);
        EXPECT_EQ(p.centerView, 10.404f);
        EXPECT_EQ(p.period, 129.0f);
        EXPECT_EQ(p.faceWidth, 180);
        EXPECT_EQ(p.kpf, 6.81004e-5);
    }

    static std::string LogText() {
        std::ifstream f(LogCurrentFile());
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static displaytest::TempDir* keysA_;
    static displaytest::TempDir* keysB_;
    displaytest::TempRegistry reg_;
};

displaytest::TempDir* WeaveOptionBlobTest::keysA_ = nullptr;
displaytest::TempDir* WeaveOptionBlobTest::keysB_ = nullptr;

TEST_F(WeaveOptionBlobTest, GoodBlobIsLoaded) {
    PutOption(kEyetrackTobiiKey, MakeBlob(GoodJson()));
    EXPECT_EQ(CC_Morlen_Tobii::LoadOption(), 0);
    WeaveParamsEx p = MorlenTobii();
    EXPECT_EQ(p.pitch, 4.5);
    EXPECT_EQ(p.slant, -0.25);
    EXPECT_EQ(p.centerView, 12.25f);
    EXPECT_EQ(p.kpf, 7.5e-5);
    EXPECT_EQ(p.faceWidth, 170);
    EXPECT_EQ(p.period, 120.5f);
    EXPECT_EQ(p.cameraX, 900);
    EXPECT_EQ(p.cameraY, -30);

    // LoadOption() also publishes the values in a second structure, all as float. That is why KPF,
    // which float cannot hold exactly, is narrowed before the comparison.
    LoadedWeaveValues l = GetLoadedWeaveValues();
    EXPECT_EQ(l.pitch, 4.5f);
    EXPECT_EQ(l.slant, -0.25f);
    EXPECT_EQ(l.centerView, 12.25f);
    EXPECT_EQ(l.period, 120.5f);
    EXPECT_EQ(l.kpf, static_cast<float>(7.5e-5));
    EXPECT_EQ(l.faceWidth, 170.0f);
    EXPECT_EQ(l.cameraX, 900.0f);
    EXPECT_EQ(l.cameraY, -30.0f);

    // The same blob under the dual-camera key feeds the dual-camera set, and
    // the Switchable set reads it before any single value.
    PutOption(kEyetrackDualCameraKey, MakeBlob(GoodJson()));
    CC_Y6_DualCamera::LoadOption();
    CC_Switchable_Tobii::LoadOption();
    // Both sets read the dual-camera key, so one stored blob must show up in each of them.
    for (auto get : {CC_Y6_DualCamera::GetParams, CC_Switchable_Tobii::GetParams}) {
        WeaveParams d{};
        get(d);
        EXPECT_EQ(d.period, 120.5f);
        EXPECT_EQ(d.cameraY, -30);
    }
}

TEST_F(WeaveOptionBlobTest, MissingMemberReadsZero) {
    // A missing member becomes 0 and the others keep their blob values. This differs from a member
    // of the wrong type, which makes the whole blob fall back to the built-in values.
    Json::Value v;
    Json::Reader().parse(GoodJson(), v);
    v.removeMember("KPF");
    v.removeMember("PERIOD");
    v["CAMERAY"] = Json::Value();  // null counts as missing
    PutOption(kEyetrackTobiiKey, MakeBlob(Json::FastWriter().write(v)));
    CC_Morlen_Tobii::LoadOption();
    WeaveParamsEx p = MorlenTobii();
    EXPECT_EQ(p.kpf, 0.0);
    EXPECT_EQ(p.period, 0.0f);
    EXPECT_EQ(p.cameraY, 0);
    EXPECT_EQ(p.pitch, 4.5);
    // The zero reaches the published values too; the built-in 129 is not put in its place.
    EXPECT_EQ(GetLoadedWeaveValues().period, 0.0f);
}

TEST_F(WeaveOptionBlobTest, TextThatIsNoJsonReadsZero) {
    // The blob decodes and decrypts as it should and only the parsing fails. The result is zeros,
    // not the built-in values that a damaged blob gives.
    PutOption(kEyetrackTobiiKey, MakeBlob("not json at all"));
    CC_Morlen_Tobii::LoadOption();
    WeaveParamsEx p = MorlenTobii();
    EXPECT_EQ(p.pitch, 0.0);
    EXPECT_EQ(p.period, 0.0f);
    EXPECT_EQ(p.cameraX, 0);
}

TEST_F(WeaveOptionBlobTest, MemberOfTheWrongTypeMakesTheBlobUnusable) {
    Json::Value array(Json::arrayValue);
    array.append(1);
    Json::Value object(Json::objectValue);
    object["a"] = 1;
    // FACEWIDTH takes each of these in turn. The string holds digits but is still no number, and
    // 1e20 is a number but larger than any 64-bit integer.
    const Json::Value replacements[] = {Json::Value("129"), Json::Value(true), array, object, Json::Value(1e20)};
    for (const Json::Value& bad : replacements) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(GoodJson(), v));
        v["FACEWIDTH"] = bad;
        PutOption(kEyetrackTobiiKey, MakeBlob(Json::FastWriter().write(v)));
        // Clears the set first, so the built-in values seen afterwards come from this LoadOption()
        // and not from an earlier round.
        CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
        // The return value is 0 for an unusable blob as well, so only the parameters and the log
        // show the fallback.
        EXPECT_EQ(CC_Morlen_Tobii::LoadOption(), 0);
        SCOPED_TRACE(Json::FastWriter().write(bad));
        ExpectBuiltIn(MorlenTobii());
    }
    // A whole text that is not an object is unusable too.
    PutOption(kEyetrackTobiiKey, MakeBlob("[1,2,3]\n"));
    // The text is valid JSON this time, with an array at the top. It leads to the built-in values,
    // where text that does not parse leads to zeros.
    CC_Morlen_Tobii::LoadOption();
    ExpectBuiltIn(MorlenTobii());
    EXPECT_NE(LogText().find("Eyetrack option under SOFTWARE\\NOVIQ\\Eyetrack\\Tobii has a member that is not a "
                             "number, use default values.\n"),
              std::string::npos);
}

TEST_F(WeaveOptionBlobTest, ValueBeyondTheFloatRangeMakesTheBlobUnusable) {
    struct Case {
        const char* member;
        double value;
    };
    // Both numbers fit a double but not a float, whose largest value is about 3.4e38. The negative
    // one checks the lower end of the range.
    const Case cases[] = {{"CENTERVIEW", 1e39}, {"PERIOD", -1e300}};
    for (const Case& k : cases) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(GoodJson(), v));
        v[k.member] = k.value;
        PutOption(kEyetrackTobiiKey, MakeBlob(Json::FastWriter().write(v)));
        CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
        EXPECT_EQ(CC_Morlen_Tobii::LoadOption(), 0);
        SCOPED_TRACE(k.member);
        ExpectBuiltIn(MorlenTobii());
    }
    EXPECT_NE(LogText().find("Eyetrack option under SOFTWARE\\NOVIQ\\Eyetrack\\Tobii has a value beyond its "
                             "range, use default values.\n"),
              std::string::npos);
}

TEST_F(WeaveOptionBlobTest, DamagedBase64GivesBuiltInValues) {
    std::string blob = MakeBlob(GoodJson());
    // Damages the text in two ways: '*' is not a base64 character, and padded base64 has a length
    // divisible by four, so cutting 7 characters leaves a remainder of 1.
    blob[10] = '*';
    blob.resize(blob.size() - 7);
    PutOption(kEyetrackTobiiKey, blob);
    CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
    CC_Morlen_Tobii::LoadOption();
    ExpectBuiltIn(MorlenTobii());
}

TEST_F(WeaveOptionBlobTest, BlobOfAnotherKeyGivesBuiltInValues) {
    // The blob is made under pair B's public key, then pair A is loaded again. The base64 is
    // intact, but A's private key does not fit the blocks, so decryption cannot give back the
    // JSON.
    LoadCryptoKeys(keysB_->path());
    std::string blob = MakeBlob(GoodJson());
    LoadCryptoKeys(keysA_->path());
    PutOption(kEyetrackTobiiKey, blob);
    CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
    CC_Morlen_Tobii::LoadOption();
    ExpectBuiltIn(MorlenTobii());

    // Without the value: built-in values as well.
    ASSERT_EQ(DisplayRegWriteString(kEyetrackDualCameraKey, "x", "1", 1), 0);
    CC_Y6_DualCamera::LoadOption();
    WeaveParams d{};
    CC_Y6_DualCamera::GetParams(d);
    EXPECT_EQ(d.cameraY, -40);
    EXPECT_EQ(d.period, 129.0f);
}

}  // namespace
