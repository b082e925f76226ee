// The settings file config/svr_reg.ini (encrypted here with the test's own
// keys) and the dual-camera player file DualCamera/player.ini.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "display/calib/calib_eid.h"
#include "display/calib/calib_files.h"
#include "display/families/platform_families.h"
#include "display/tests/calib_test_util.h"
#include "display/weaving/weave_params.h"
#include "display/device/y6_device.h"
#include "parvex/Parvex.h"

namespace {

using calibtest::Installation;

// The key that the REG_PATH lines of the record tests name, so its blob shows whether a record was
// stored.
constexpr const char* kTobii = "SOFTWARE\\NOVIQ\\Eyetrack\\Tobii";

// Gives each test its own installation and keys, with no settings file yet. Platform 0 reloads no
// weave set after a store, so results are read from the blob.
class CalibSettings : public ::testing::Test {
protected:
    void SetUp() override {
        calibtest::MakeKeys(inst.dir() / "config");
        ASSERT_EQ(LoadCryptoKeys(inst.dir() / "config"), 0);
        calibtest::SetCurrentPlatform(PLATFORM_NORLUND);
    }
    // A test can pass a different key to get a file that is well formed on the outside but does
    // not decrypt to the text.
    void Settings(const std::string& text, const std::string& key = calibtest::kConfigKey) {
        calibtest::WriteFile(inst.dir() / "config" / "svr_reg.ini", calibtest::EncryptSettings(text, key));
    }
    // Mode 0: result and key path.
    std::pair<int, std::string> KeyPath() {
        // 200 bytes hold a path of 199 characters and its NUL, the longest one accepted in the
        // cases below.
        char path[200];
        std::memset(path, 0, sizeof path);
        // Mode 0 asks only for the key path, so it needs neither a serial number nor an EID
        // buffer.
        const int r = check_params_in_files(0, path, 0, nullptr);
        return {r, std::string(path, strnlen(path, sizeof path))};
    }

    Installation inst;
};

// A path is accepted only below SOFTWARE\NOVIQ, in any letter case, and with at most 199
// characters. The prefix has 24, so 175 more characters just fit and 176 do not. A blank after the
// '=' becomes part of the path, which then no longer begins with the required root.
TEST_F(CalibSettings, KeyPathOfModeZero) {
    const std::string own = "SOFTWARE\\NOVIQ\\Eyetrack\\";
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string path;
    };
    const Case cases[] = {
        {"plain", "REG_PATH=" + own + "Tobii\n", 0, own + "Tobii"},
        {"CR-LF lines, records around it", "SN=00000001,PITCH=1,\r\nREG_PATH=" + own + "DualCamera\r\n\r\nSN=2,\r\n", 0,
         own + "DualCamera"},
        {"the last one counts", "REG_PATH=" + own + "Tobii\nREG_PATH=" + own + "DualCamera\n", 0, own + "DualCamera"},
        {"a blank after the = belongs to the path", "x=y REG_PATH = " + own + "Tobii=z", -1, ""},
        {"any case of our key", "REG_PATH=software\\noviq\\eyetrack\\tobii", 0, "software\\noviq\\eyetrack\\tobii"},
        {"199 characters", "REG_PATH=" + own + std::string(199 - own.size(), 'k'), 0, own + std::string(199 - own.size(), 'k')},
        {"200 characters", "REG_PATH=" + own + std::string(200 - own.size(), 'k'), -1, ""},
        {"no REG_PATH", "SN=0A0B0C0D,PITCH=1,\n", -1, ""},
        {"empty REG_PATH", "REG_PATH=\n", -1, ""},
        {"REG_PATH without '='", "REG_PATH " + own + "Tobii\n", -1, ""},
        {"another vendor's key", "REG_PATH=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\n", -1, ""},
        {"a system key", "REG_PATH=SYSTEM\\CurrentControlSet\\Services\\noviq\n", -1, ""},
        {"our root itself", "REG_PATH=SOFTWARE\\NOVIQ\n", -1, ""},
        {"a look-alike", "REG_PATH=SOFTWARE\\NOVIQX\\Eyetrack\n", -1, ""},
        {"empty part", "REG_PATH=SOFTWARE\\\\NOVIQ\\Eyetrack\n", -1, ""},
        {"leading separator", "REG_PATH=\\SOFTWARE\\NOVIQ\\Eyetrack\n", -1, ""},
        {"a good one then a foreign one", "REG_PATH=" + own + "Tobii\nREG_PATH=SYSTEM\\Select\n", -1, ""},
    };
    // The file is written anew for each case, and the next call has to see the new text. A refused
    // path leaves the zeroed buffer empty. In the last case the foreign path wins over the good
    // one before it, so the answer is a refusal and not the earlier path.
    for (const Case& c : cases) {
        Settings(c.text);
        const auto got = KeyPath();
        EXPECT_EQ(got.first, c.result) << c.name;
        EXPECT_EQ(got.second, c.path) << c.name;
    }
    EXPECT_NE(inst.Log().find("REG_PATH of svr_reg.ini is not under SOFTWARE\\NOVIQ, refused: SYSTEM\\Select"),
              std::string::npos);
    // A null key-path buffer still answers.
    Settings("REG_PATH=" + own + "Tobii\n");
    EXPECT_EQ(check_params_in_files(0, nullptr, 0, nullptr), 0);
}

// Two kinds of failure: -2 for a file that is there but is empty or not base64, and -1 for no file
// or for one whose decrypted text gives nothing usable. Both modes must answer alike.
TEST_F(CalibSettings, FileErrors) {
    const auto path = inst.dir() / "config" / "svr_reg.ini";
    EXPECT_EQ(KeyPath().first, -1) << "no file";
    EXPECT_EQ(check_params_in_files(0x0A0B0C0D, nullptr, 1, nullptr), -1);

    for (const std::string& bad : {std::string(), std::string("not*base64!")}) {
        calibtest::WriteFile(path, bad);
        EXPECT_EQ(KeyPath().first, -2) << bad;
        EXPECT_EQ(check_params_in_files(0x0A0B0C0D, nullptr, 1, nullptr), -2) << bad;
    }
    // Another key, or a cipher text cut short: nothing usable in it.
    const std::string text = "REG_PATH=SOFTWARE\\NOVIQ\\Eyetrack\\Tobii\nSN=0A0B0C0D,PITCH=1,\n";
    // The outer form is intact, so this gives -1 and not -2: the wrong key shows only in the
    // missing REG_PATH and SN.
    Settings(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(KeyPath().first, -1);
    EXPECT_EQ(check_params_in_files(0x0A0B0C0D, nullptr, 1, nullptr), -1);
    calibtest::WriteFile(path, "QUJDREVGR0g=");  // 8 bytes: no whole block
    EXPECT_EQ(KeyPath().first, -1);
    // Nothing above may have stored a blob, including the file whose original text did hold a
    // matching record.
    EXPECT_TRUE(calibtest::ReadBlob(kTobii).isNull());
}

// The record's values in single precision. Cases that expect -1 leave them zeroed, as the loop
// does not read them then.
struct Expected {
    float pitch, slant, centerView, period, kpf, faceWidth, cameraX, cameraY;
};

// Looks up records by the serial number written as eight upper-case hex digits. The position of SN
// and the order of the keys in a line do not matter, as the DEADBEEF line shows. Values carry over
// from line to line, so moving a line in this text changes what the later, incomplete ones yield.
TEST_F(CalibSettings, RecordsBySerialNumber) {
    Settings(
        "REG_PATH=SOFTWARE\\NOVIQ\\Eyetrack\\Tobii\n"
        "SN=0A0B0C0D,PITCH=4.9125,SLANT=-0.2657,CENTERVIEW=13.3,PERIOD=128.25,KPF=0.0000522214,FACEWIDTH=65.5,"
        "CAMERAX=950,CAMERAY=-40,\n"
        "CAMERAY=-30,CAMERAX=900,FACEWIDTH=70,KPF=0.00006,PERIOD=130.5,CENTERVIEW=12.5,SLANT=-0.25,PITCH=5.125,"
        "SN=DEADBEEF,\n"
        "SN=00C0FFEE,PERIOD=140,\n"
        "SN=abcdef12,PITCH=1,\n"
        "SN=AB345678,PITCH=4,\n"
        "SN=1234,PITCH=3,\n"
        "SN=00000001XYZ,PITCH=6,\n");
    struct Case {
        uint32_t sn;
        int result;
        Expected want;
    };
    // Tracing AB345678: its line sets only PITCH=4, the period of 140 comes from the 00C0FFEE line
    // and the other values from DEADBEEF. The serial 12345678 is asked because writing the short
    // 1234 over the front of AB345678 would produce exactly that number.
    const Case cases[] = {
        {0x0A0B0C0D, 0, {4.9125f, -0.2657f, 13.3f, 128.25f, 0.0000522214f, 65.5f, 950, -40}},
        {0xDEADBEEF, 0, {5.125f, -0.25f, 12.5f, 130.5f, 0.00006f, 70, 900, -30}},
        // Keys a line lacks keep the previous line's values.
        {0x00C0FFEE, 0, {5.125f, -0.25f, 12.5f, 140.0f, 0.00006f, 70, 900, -30}},
        {0xABCDEF12, -1, {}},  // written in lower case
        {0xAB345678, 0, {4, -0.25f, 12.5f, 140.0f, 0.00006f, 70, 900, -30}},
        // A short number never matches, not even with the previous number's tail.
        {0x00001234, -1, {}},
        {0x12345678, -1, {}},
        {0x00000001, 0, {6, -0.25f, 12.5f, 140.0f, 0.00006f, 70, 900, -30}},  // first eight characters count
        {0x11111111, -1, {}},
    };
    for (const Case& c : cases) {
        // Empties the option so that a blob found afterwards comes from this case and not from the
        // one before.
        DisplayRegWriteString(kTobii, "option", "", 1);
        char eid[256];
        std::memset(eid, 0, sizeof eid);
        EXPECT_EQ(check_params_in_files(c.sn, nullptr, 1, eid), c.result) << std::hex << c.sn;
        const Json::Value blob = calibtest::ReadBlob(kTobii);
        if (c.result != 0) {
            // Without a match neither the blob nor the EID buffer is touched.
            EXPECT_TRUE(blob.isNull());
            EXPECT_STREQ(eid, "");
            continue;
        }
        const Expected& w = c.want;
        EXPECT_EQ(blob["PITCH"].asDouble(), static_cast<double>(w.pitch)) << std::hex << c.sn;
        EXPECT_EQ(blob["SLANT"].asDouble(), static_cast<double>(w.slant));
        EXPECT_EQ(blob["CENTERVIEW"].asDouble(), static_cast<double>(w.centerView));
        EXPECT_EQ(blob["PERIOD"].asDouble(), static_cast<double>(w.period));
        // Single precision, widened: the float nearest to the file's text.
        EXPECT_EQ(blob["KPF"].asDouble(), static_cast<double>(w.kpf));
        // The fraction survives in the blob: 65.5 is cut to a whole number only when a weave set
        // loads it.
        EXPECT_EQ(blob["FACEWIDTH"].asDouble(), static_cast<double>(w.faceWidth));
        EXPECT_EQ(blob["CAMERAX"].asDouble(), static_cast<double>(w.cameraX));
        EXPECT_EQ(blob["CAMERAY"].asDouble(), static_cast<double>(w.cameraY));

        Parvex codec;
        codec.initPropertys(kEidTemplate);
        // For a matching record the EID buffer receives a text encoded from the same values.
        // Decoding it checks that it agrees with the blob, including the values carried over from
        // earlier lines.
        ASSERT_STREQ(codec.ezdec(eid), "OK") << eid;
        EXPECT_EQ(static_cast<float>(codec.getPropVal("pitch")), w.pitch);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("period")), w.period);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("kpf")), w.kpf);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("cam_y")), w.cameraY);
    }
}

// A value runs from the next '=' after its key to the next ',' or the end of the line. A damaged
// record still counts as found, so both calls return 0 and store what was read.
TEST_F(CalibSettings, KeyLackingItsSeparators) {
    Settings(
        "REG_PATH=SOFTWARE\\NOVIQ\\Eyetrack\\Tobii\n"
        "SN=0A0B0C0D,PITCH=4.5,SLANT=-0.25,CENTERVIEW=12.5,PERIOD=120.5,KPF=0.00005,FACEWIDTH=65,CAMERAX=900,"
        "CAMERAY -30\n"
        "SN=0A0B0C0E,PITCH=4.5,PERIOD,CAMERAY=-20\n");
    // After CAMERAY no '=' is left in the line, so -30 is not taken and the empty value reads as
    // 0.
    ASSERT_EQ(check_params_in_files(0x0A0B0C0D, nullptr, 1, nullptr), 0);
    EXPECT_EQ(calibtest::ReadBlob(kTobii)["CAMERAY"].asDouble(), 0.0) << "no '=': empty value";
    ASSERT_EQ(check_params_in_files(0x0A0B0C0E, nullptr, 1, nullptr), 0);
    const Json::Value blob = calibtest::ReadBlob(kTobii);
    EXPECT_EQ(blob["CAMERAY"].asDouble(), -20.0) << "no ',': to the line's end";
    // PERIOD's first '=' after it is CAMERAY's, up to the line's end.
    EXPECT_EQ(blob["PERIOD"].asDouble(), -20.0);
}

// The record matches in both rounds, so only the key path can be the reason for -1: once it is
// missing, once it lies outside our root.
TEST_F(CalibSettings, WithoutUsableKeyPathNoRecordIsStored) {
    for (const std::string& head : {std::string(), std::string("REG_PATH=SYSTEM\\Setup\n")}) {
        Settings(head + "SN=0A0B0C0D,PITCH=4.5,SLANT=-0.25,CENTERVIEW=12.5,PERIOD=120.5,KPF=0.00005,FACEWIDTH=65,"
                        "CAMERAX=900,CAMERAY=-30,\n");
        char eid[256] = {};
        EXPECT_EQ(check_params_in_files(0x0A0B0C0D, nullptr, 1, eid), -1) << head;
        // An empty path given to StoreEtOption would write here, so this shows that a missing
        // REG_PATH is stopped before the store.
        EXPECT_TRUE(calibtest::ReadBlob(kEyetrackKey).isNull());
        EXPECT_TRUE(calibtest::ReadBlob("SYSTEM\\Setup").isNull());
    }
    EXPECT_NE(inst.Log().find("svr_reg.ini has no usable REG_PATH, calibration of 0A0B0C0D not stored."),
              std::string::npos);
}

// The second argument is a set of characters, not a sequence: CR-LF, LF-CR and a lone CR all
// split. A run of delimiters counts as one, and those at either end add nothing, so no piece is
// ever empty and a text of delimiters alone gives an empty list.
TEST(CalibSplitString, PiecesBetweenDelimiterRuns) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitString("a\r\n\r\nb\nc\r", "\n\r"), (V{"a", "b", "c"}));
    EXPECT_EQ(SplitString("\n\nonly", "\n\r"), (V{"only"}));
    EXPECT_EQ(SplitString("", "\n\r"), V{});
    EXPECT_EQ(SplitString("\r\n\r", "\n\r"), V{});
    EXPECT_EQ(SplitString("x,,y", ","), (V{"x", "y"}));
}

// Adds the player file to the same installation. These values are stored without a REG_PATH, so no
// settings file is written here.
class CalibPlayer : public CalibSettings {
protected:
    void Player(const std::string& text) { calibtest::WriteFile(inst.dir() / "DualCamera" / "player.ini", text); }
    // Builds a complete file, or one that lacks the named key. The pitch0 under [OTHER] is a
    // decoy: a reader that ignored sections would take 1 instead of 4.9125, or find a pitch0 where
    // the test left it out.
    static std::string Full(const std::string& skip = "") {
        std::string s = "[OTHER]\npitch0=1\n[SETTINGS]\n";
        const std::pair<const char*, const char*> kv[] = {
            {"pitch0", "4.9125"}, {"centerView0", "13.3"}, {"facewidth0", "65.5"},      {"slant", "-0.2657"},
            {"period", "128.25"}, {"kpf", "0.0000522214"}, {"cameral_fx", "950.5"}, {"cameral_fy", "-40"},
        };
        for (const auto& p : kv)
            if (skip != p.first) s += std::string(p.first) + " = " + p.second + "\n";
        return s;
    }
};

// The calibration goes to the dual-camera key, clears the device's flag and, as platform 3 is
// current, reaches the weave set as well.
TEST_F(CalibPlayer, AllEightKeysAreStoredForTheDualCameraSet) {
    calibtest::SetCurrentPlatform(PLATFORM_Y6DUALCAMERA);
    // Set to the opposite of the expected result, so that the 0 below must come from the load.
    g_Y6Device.factoryDataInvalid = 1;
    Player(Full());
    ASSERT_EQ(LoadPlayerIni(), 0);
    EXPECT_EQ(g_Y6Device.factoryDataInvalid, 0);
    const Json::Value blob = calibtest::ReadBlob(kEyetrackDualCameraKey);
    EXPECT_EQ(blob["PITCH"].asDouble(), static_cast<double>(4.9125f));
    EXPECT_EQ(blob["CENTERVIEW"].asDouble(), static_cast<double>(13.3f));
    EXPECT_EQ(blob["FACEWIDTH"].asDouble(), 65.5);
    EXPECT_EQ(blob["SLANT"].asDouble(), static_cast<double>(-0.2657f));
    EXPECT_EQ(blob["PERIOD"].asDouble(), 128.25);
    EXPECT_EQ(blob["KPF"].asDouble(), 0.0000522214) << "kpf keeps double precision";
    EXPECT_EQ(blob["CAMERAX"].asDouble(), 950.5);
    EXPECT_EQ(blob["CAMERAY"].asDouble(), -40.0);
    WeaveParams p{};
    CC_Y6_DualCamera::GetParams(p);
    EXPECT_EQ(p.period, 128.25f);
    EXPECT_NE(inst.Log().find("Parser play.ini Done."), std::string::npos);
}

// All eight keys are required: leaving out the first, the sixth or the last one fails the load as
// a whole, and none of the values found is stored. A missing file ends in the same way.
TEST_F(CalibPlayer, MissingKeyOrFileChangesNothing) {
    for (const char* skip : {"pitch0", "kpf", "cameral_fy", "file"}) {
        const auto file = inst.dir() / "DualCamera" / "player.ini";
        // The name file stands for no key but for the whole file, which the round before has left
        // in place.
        if (std::string(skip) == "file") std::filesystem::remove(file);
        else Player(Full(skip));
        // Reset in each round; otherwise the 1 set by the first failure would satisfy the later
        // ones.
        g_Y6Device.factoryDataInvalid = 0;
        EXPECT_EQ(LoadPlayerIni(), -1) << skip;
        EXPECT_EQ(g_Y6Device.factoryDataInvalid, 1) << skip;
        EXPECT_TRUE(calibtest::ReadBlob(kEyetrackDualCameraKey).isNull()) << skip;
    }
    EXPECT_NE(inst.Log().find("Parser play.ini fail."), std::string::npos);
}

// The player file is complete, so parsing cannot be what fails. Without the public key the values
// cannot be stored, and that too must return -1 and set the flag.
TEST_F(CalibPlayer, ValuesThatCannotBeStoredAreNoCalibration) {
    Player(Full());
    std::filesystem::remove(inst.dir() / "config" / "noviq_rsa_public.pem");
    // Replaces the keys loaded in SetUp; removing the file alone would leave those in use.
    LoadCryptoKeys(inst.dir() / "config");
    g_Y6Device.factoryDataInvalid = 0;
    EXPECT_EQ(LoadPlayerIni(), -1);
    EXPECT_EQ(g_Y6Device.factoryDataInvalid, 1);
}

}  // namespace
