// EID text and option blob: the day count, the EID round trip through the
// codec, the blob the weave sets read, and the check of the controller's EID.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "display/calib/calib_eid.h"
#include "display/families/platform_families.h"
#include "display/tests/calib_test_util.h"
#include "display/tests/device_fixture.h"
#include "display/weaving/weave_params.h"
#include "parvex/Parvex.h"
#include "y6sim/y6sim.h"

namespace {

using calibtest::Installation;

// Checks differences of DayNumber, not its raw values, so the test does not depend on where
// DayNumber starts counting. 2016 is a leap year: 1 March is 31 + 29 = 60 days after 1 January,
// and 1 January 2017 is 366 days after it. Dates before the origin count negative.
TEST(CalibDayNumber, DayCountsFromTheFirstOf2016) {
    struct Case {
        DayDate date;
        int32_t days;
    };
    const Case cases[] = {
        {{2016, 1, 1}, 0},     {{2016, 3, 1}, 60},     {{2017, 1, 1}, 366},  {{2017, 3, 1}, 425},
        {{2016, 12, 31}, 365}, {{2020, 2, 29}, 1520},  {{2020, 3, 1}, 1521}, {{2015, 12, 31}, -1},
    };
    const int32_t origin = DayNumber({2016, 1, 1});
    for (const Case& c : cases)
        EXPECT_EQ(DayNumber(c.date) - origin, c.days) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    // Centuries are leap years only when divisible by 400.
    EXPECT_EQ(DayNumber({2000, 3, 1}) - DayNumber({2000, 2, 28}), 2);
    // 1900 and 2100 divide by 100 but not by 400, so 1 March follows 28 February directly; in 2000
    // there is a 29th between them.
    EXPECT_EQ(DayNumber({1900, 3, 1}) - DayNumber({1900, 2, 28}), 1);
    EXPECT_EQ(DayNumber({2100, 3, 1}) - DayNumber({2100, 2, 28}), 1);
    EXPECT_EQ(DayNumber({2001, 1, 1}) - DayNumber({2000, 1, 1}), 366);
    EXPECT_EQ(DayNumber({2101, 1, 1}) - DayNumber({2100, 1, 1}), 365);
}

// The arguments of EncodeEid in their order, as floats, because a value is compared after its trip
// through the text in single precision.
struct EidValues {
    float pitch, slant, centerView, period, kpf, faceWidth, cameraX, cameraY;
};

// Encodes each set of values, decodes the text with a fresh codec built on the same template, and
// expects the very same floats back. The comparisons are exact, so a format that rounds, such as
// one writing 4.912345 as 4.9123, fails here.
TEST(CalibEncodeEid, DecodesToTheValuesSetWithTheFixedEyeDistance) {
    const EidValues cases[] = {
        {4.9125f, -0.2657f, 13.3f, 128.25f, 0.00005222f, 65.5f, 950.0f, -40.0f},
        // Values the template's formats cannot hold travel as they are.
        {4.912345f, 0.26657213f, 10.404f, 129.123f, 0.0000522214f, 180.25f, -500.0f, 12345.0f},
        {0.0f, -99999.0f, -3.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const EidValues& v : cases) {
        char eid[256];
        // Filled with a non-zero character so that strlen below finds the right end only if
        // EncodeEid writes the NUL itself.
        std::memset(eid, 'x', sizeof eid);
        EXPECT_EQ(EncodeEid(v.pitch, v.slant, v.centerView, v.period, v.kpf, v.faceWidth, v.cameraX, v.cameraY, eid), 0);
        const size_t length = strlen(eid);
        // The controller's EID block holds 62 characters.
        EXPECT_LE(length, 62u) << eid;

        Parvex codec;
        codec.initPropertys(kEidTemplate);
        // Fatal on purpose: the properties read below mean nothing unless the text decoded.
        ASSERT_STREQ(codec.ezdec(eid), "OK") << eid;
        EXPECT_EQ(static_cast<float>(codec.getPropVal("pitch")), v.pitch);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("slant")), v.slant);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("centerview")), v.centerView);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("period")), v.period);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("kpf")), v.kpf);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("facewidth")), v.faceWidth);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("cam_x")), v.cameraX);
        EXPECT_EQ(static_cast<float>(codec.getPropVal("cam_y")), v.cameraY);
        // The eye distance is not an argument of EncodeEid, yet each text must carry 65.
        EXPECT_EQ(codec.getPropVal("eyedistance"), 65.0);
        EXPECT_EQ(codec.getPropVal("Ver"), 0.0);
        // The day count is compared in 16 bits, so EidDayCount is narrowed in the same way before
        // the comparison.
        EXPECT_EQ(codec.getDays(), static_cast<unsigned short>(EidDayCount()));
        EXPECT_EQ(codec.getMode(), 1);
    }
}

// Stores option records in a temporary installation with keys of its own. The keys must be loaded
// before a record is stored: without the public key StoreEtOption returns -1.
class CalibOption : public ::testing::Test {
protected:
    void SetUp() override { calibtest::MakeKeys(inst.dir() / "config"); ASSERT_EQ(LoadCryptoKeys(inst.dir() / "config"), 0); }

    // Most of these fields are floats whose decimals have no exact binary form, so the tests
    // compare with the widened float, such as static_cast<double>(4.9125f). kpf is given as a
    // double and has to keep that precision.
    static EtOptionRecord Record() {
        EtOptionRecord r{};
        r.pitch = 4.9125f;
        r.slant = -0.2657f;
        r.centerView = 13.3f;
        r.period = 128.25f;
        r.faceWidth = 65.5f;
        r.kpf = 0.0000522214;
        r.cameraX = 950.0f;
        r.cameraY = -40.0f;
        return r;
    }
    static WeaveParams DualCamera() {
        WeaveParams p{};
        CC_Y6_DualCamera::GetParams(p);
        return p;
    }

    Installation inst;
};

// Follows one record all the way: into the stored blob, into the log line, and into the weave set
// that StoreEtOption reloads for the current platform.
TEST_F(CalibOption, BlobIsWhatTheWeaveSetsLoad) {
    calibtest::SetCurrentPlatform(PLATFORM_Y6DUALCAMERA);
    ASSERT_EQ(StoreEtOption(Record(), kEyetrackDualCameraKey), 0);

    const Json::Value blob = calibtest::ReadBlob(kEyetrackDualCameraKey);
    ASSERT_TRUE(blob.isObject());
    // Exactly eight members, so a field added to the blob has to be added to this test as well.
    EXPECT_EQ(blob.size(), 8u);
    EXPECT_EQ(blob["PITCH"].asDouble(), static_cast<double>(4.9125f));
    EXPECT_EQ(blob["SLANT"].asDouble(), static_cast<double>(-0.2657f));
    EXPECT_EQ(blob["CENTERVIEW"].asDouble(), static_cast<double>(13.3f));
    EXPECT_EQ(blob["PERIOD"].asDouble(), static_cast<double>(128.25f));
    // 65.5 is exact in binary, as are 950 and -40, so no widened float is needed here.
    EXPECT_EQ(blob["FACEWIDTH"].asDouble(), 65.5);
    EXPECT_EQ(blob["KPF"].asDouble(), 0.0000522214);
    EXPECT_EQ(blob["CAMERAX"].asDouble(), 950.0);
    EXPECT_EQ(blob["CAMERAY"].asDouble(), -40.0);

    // Stored with its NUL, and reloaded into the current platform's set.
    char raw[1024] = {};
    ASSERT_EQ(DisplayRegReadString(kEyetrackDualCameraKey, "option", raw, sizeof raw), 0);
    EXPECT_NE(inst.Log().find(std::string("ETOption=") + raw + ", Stored in RegTbl"), std::string::npos);
    const WeaveParams p = DualCamera();
    EXPECT_EQ(p.pitch, static_cast<double>(4.9125f));
    EXPECT_EQ(p.slant, static_cast<double>(-0.2657f));
    EXPECT_EQ(p.centerView, 13.3f);
    EXPECT_EQ(p.period, 128.25f);
    EXPECT_EQ(p.kpf, 0.0000522214);
    // The set holds a whole number: 65.5 is cut to 65, not rounded to 66. The blob above keeps the
    // fraction.
    EXPECT_EQ(p.faceWidth, 65);
    EXPECT_EQ(p.cameraX, 950);
    EXPECT_EQ(p.cameraY, -40);
}

// StoreEtOption succeeds on each platform listed, but only platforms 1, 3 and 6 take the new blob
// into their set at once. Platforms 1 and 6 share the Tobii key here, so it is the current
// platform, not the key, that decides which set is reloaded.
TEST_F(CalibOption, ReloadsOnlyTheSetOfPlatformsOneThreeAndSix) {
    struct Case {
        int platform;
        const char* key;
        bool reloads;
    };
    const Case cases[] = {
        {PLATFORM_NORLUND, kEyetrackTobiiKey, false},      {PLATFORM_MORLEN, kEyetrackTobiiKey, true},
        {PLATFORM_BELCOR27, kEyetrackTobiiKey, false},     {PLATFORM_Y6DUALCAMERA, kEyetrackDualCameraKey, true},
        {PLATFORM_FERROW, kEyetrackTobiiKey, false},       {PLATFORM_SWITCHABLE27, kEyetrackTobiiKey, true},
    };
    // Goes up by one per case, from 101 for Norlund to 106 for Switchable27, so a period left over
    // from an earlier case cannot pass for the new one.
    float period = 100.0f;
    for (const Case& c : cases) {
        calibtest::SetCurrentPlatform(c.platform);
        // All three sets are zeroed before each store; a period of 0 afterwards means that the set
        // was not reloaded.
        CC_Morlen_Tobii::SetParams(WeaveParamsEx{});
        CC_Switchable_Tobii::SetParams(WeaveParams{});
        CC_Y6_DualCamera::SetParams(WeaveParams{});
        EtOptionRecord r = Record();
        r.period = period += 1.0f;
        ASSERT_EQ(StoreEtOption(r, c.key), 0);
        WeaveParamsEx morlen{};
        WeaveParams switchable{}, dual{};
        CC_Morlen_Tobii::GetParams(morlen);
        CC_Switchable_Tobii::GetParams(switchable);
        CC_Y6_DualCamera::GetParams(dual);
        // Applies only to the current platform's own set. The other two must stay at 0 even when
        // this case reloads.
        const float want = c.reloads ? period : 0.0f;
        EXPECT_EQ(morlen.period, c.platform == PLATFORM_MORLEN ? want : 0.0f) << c.platform;
        EXPECT_EQ(switchable.period, c.platform == PLATFORM_SWITCHABLE27 ? want : 0.0f) << c.platform;
        EXPECT_EQ(dual.period, c.platform == PLATFORM_Y6DUALCAMERA ? want : 0.0f) << c.platform;
    }
}

// An empty path stands for the general Eyetrack key. It does not fall back to the key of a
// platform or tracker, which the null Tobii blob shows.
TEST_F(CalibOption, EmptyKeyPathWritesTheEyetrackKey) {
    calibtest::SetCurrentPlatform(PLATFORM_NORLUND);
    ASSERT_EQ(StoreEtOption(Record(), ""), 0);
    EXPECT_EQ(calibtest::ReadBlob(kEyetrackKey)["PERIOD"].asDouble(), 128.25);
    EXPECT_TRUE(calibtest::ReadBlob(kEyetrackTobiiKey).isNull());
}

// A failed store must leave both places alone: the blob already stored and the set in memory.
TEST_F(CalibOption, WithoutThePublicKeyNothingIsStored) {
    calibtest::SetCurrentPlatform(PLATFORM_Y6DUALCAMERA);
    ASSERT_EQ(StoreEtOption(Record(), kEyetrackDualCameraKey), 0);
    char before[1024] = {};
    ASSERT_EQ(DisplayRegReadString(kEyetrackDualCameraKey, "option", before, sizeof before), 0);
    // Zeroed after the good store. Had the failing call reloaded the old blob, the period would
    // read 128.25 instead of 0.
    CC_Y6_DualCamera::SetParams(WeaveParams{});

    std::filesystem::remove(inst.dir() / "config" / "noviq_rsa_public.pem");
    // Loading again makes the missing file count, since the keys from SetUp are still in memory.
    // The result is not asserted, as the public key is gone by now.
    LoadCryptoKeys(inst.dir() / "config");
    EtOptionRecord r = Record();
    r.period = 1.0f;
    EXPECT_EQ(StoreEtOption(r, kEyetrackDualCameraKey), -1);
    char after[1024] = {};
    ASSERT_EQ(DisplayRegReadString(kEyetrackDualCameraKey, "option", after, sizeof after), 0);
    EXPECT_STREQ(after, before);
    EXPECT_EQ(DualCamera().period, 0.0f) << "no set reloaded";
}

// CheckEid on the simulated controller, its EID block holding texts made here.
class CalibCheckEid : public DeviceFixture {
protected:
    // The simulated device is set up before the installation, and TearDown goes the opposite way.
    // On platform 0 a store changes no weave set, so these tests look at the blob unless they
    // choose another platform.
    void SetUp() override {
        DeviceFixture::SetUp();
        inst = std::make_unique<Installation>();
        calibtest::MakeKeys(inst->dir() / "config");
        ASSERT_EQ(LoadCryptoKeys(inst->dir() / "config"), 0);
        calibtest::SetCurrentPlatform(PLATFORM_NORLUND);
    }
    void TearDown() override {
        inst.reset();
        DeviceFixture::TearDown();
    }

    // Changes only the EID text; the rest of the identity keeps the simulator's defaults.
    void Plug(const std::string& eid) {
        y6sim::Identity id;
        id.eid = eid;
        PlugIdentity(id);
    }
    // May be called again and again within a test. The simulator takes the new identity first,
    // then the communication and device state are reset, and only then is the device attached. A
    // failed ASSERT here leaves this helper, not the calling test.
    void PlugIdentity(const y6sim::Identity& id) {
        dev.Reset(id);
        Y6Comm_ResetForTest();
        Y6Device_Reset();
        ASSERT_EQ(Y6Device_Attach(), 1);
    }
    // Replaces the whole settings file, so a second call drops the records and the REG_PATH of the
    // first.
    void Settings(const std::string& text) {
        calibtest::WriteFile(inst->dir() / "config" / "svr_reg.ini", calibtest::EncryptSettings(text));
    }
    // Builds the text without asserting the encoder's result, so values that CheckEid has to
    // refuse can be passed in too.
    static std::string Eid(const EidValues& v) {
        char eid[256] = {};
        EncodeEid(v.pitch, v.slant, v.centerView, v.period, v.kpf, v.faceWidth, v.cameraX, v.cameraY, eid);
        return eid;
    }

    std::unique_ptr<Installation> inst;
    const char* key = "SOFTWARE\\NOVIQ\\Eyetrack\\Tobii";
};

// Pitch, period, kpf and face width may be zero but not negative. Slant and centre view may go
// down to -99999 inclusive, and the camera offsets have no lower bound down to the -1000000 tried
// here.
TEST_F(CalibCheckEid, BoundsOfTheDecodedValues) {
    Settings(std::string("REG_PATH=") + key + "\n");
    const EidValues good{4.9125f, -0.2657f, 13.3f, 128.25f, 0.00005222f, 65.5f, 950.0f, -40.0f};
    struct Case {
        const char* name;
        EidValues v;
        int result;
    };
    // Changes a copy of the good values, so each case differs from them only in the fields it
    // names and a refusal can be put down to those.
    auto with = [&](auto change) {
        EidValues v = good;
        change(v);
        return v;
    };
    const Case cases[] = {
        {"good", good, 0},
        {"slant -0.3, cam_x -500", with([](EidValues& v) { v.slant = -0.3f; v.cameraX = -500.0f; }), 0},
        {"zero pitch, period, kpf, face width", with([](EidValues& v) { v.pitch = v.period = v.kpf = v.faceWidth = 0; }), 0},
        {"slant at -99999", with([](EidValues& v) { v.slant = -99999.0f; v.centerView = -99999.0f; }), 0},
        {"cameras unbounded", with([](EidValues& v) { v.cameraX = -1e6f; v.cameraY = -1e6f; }), 0},
        {"pitch -0.001", with([](EidValues& v) { v.pitch = -0.001f; }), -1},
        {"slant below -99999", with([](EidValues& v) { v.slant = -100000.0f; }), -1},
        {"centerview below -99999", with([](EidValues& v) { v.centerView = -100000.0f; }), -1},
        {"period -1", with([](EidValues& v) { v.period = -1.0f; }), -1},
        {"kpf negative", with([](EidValues& v) { v.kpf = -0.00001f; }), -1},
        {"face width negative", with([](EidValues& v) { v.faceWidth = -1.0f; }), -1},
    };
    for (const Case& c : cases) {
        // Clears the option with a lone NUL. Otherwise the blob of an accepted case would still be
        // there when the next, refused one is checked for having stored nothing.
        DisplayRegWriteString(key, "option", "", 1);
        const std::string eid = Eid(c.v);
        Plug(eid);
        char out[256] = {};
        EXPECT_EQ(CheckEid(out), c.result) << c.name;
        const Json::Value blob = calibtest::ReadBlob(key);
        if (c.result == 0) {
            EXPECT_EQ(out, eid) << c.name;
            EXPECT_EQ(blob["SLANT"].asDouble(), static_cast<double>(c.v.slant)) << c.name;
            EXPECT_EQ(blob["CAMERAX"].asDouble(), static_cast<double>(c.v.cameraX)) << c.name;
            // Through the EID kpf travels as a float, so the blob holds the widened float and not
            // the double that a direct StoreEtOption keeps.
            EXPECT_EQ(blob["KPF"].asDouble(), static_cast<double>(c.v.kpf)) << c.name;
        } else {
            // The caller's buffer gets the text only once the values have passed their bounds.
            EXPECT_STREQ(out, "") << c.name;
            EXPECT_TRUE(blob.isNull()) << c.name << ": nothing stored";
        }
    }
}

// Each text here is read from the device without trouble but does not decode, so CheckEid gives -1
// and copies nothing out. The settings file is usable, which leaves the text as the only reason
// for the refusal.
TEST_F(CalibCheckEid, TextsTheCodecRefuses) {
    Settings(std::string("REG_PATH=") + key + "\n");
    const std::string good = Eid({4.9125f, -0.2657f, 13.3f, 128.25f, 0.00005222f, 65.5f, 950.0f, -40.0f});
    std::string damaged = good;
    // The replacement always differs from what was there: an A becomes B, anything else becomes A.
    // One wrong character must be enough for a refusal.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    for (const std::string& text : {std::string(), damaged, good.substr(0, 30), std::string("ERROR"),
                                    std::string("not a code text at all")}) {
        Plug(text);
        char out[256] = {};
        EXPECT_EQ(CheckEid(out), -1) << text;
        EXPECT_STREQ(out, "");
    }
    // Checked once after the loop: the installation is new for this test, so a store by any of the
    // texts would still show.
    EXPECT_TRUE(calibtest::ReadBlob(key).isNull());
}

// A failed read is told apart from a bad text: -2 here, -1 when the text was read but refused. The
// EID itself is good, so the invalid tag alone causes the failure.
TEST_F(CalibCheckEid, ReadFailureReturnsItsCode) {
    y6sim::Identity id;
    id.eid = Eid({4.9125f, -0.2657f, 13.3f, 128.25f, 0.00005222f, 65.5f, 950.0f, -40.0f});
    id.eidTagValid = false;
    PlugIdentity(id);
    char out[256] = {};
    EXPECT_EQ(CheckEid(out), -2);
    EXPECT_NE(inst->Log().find("Read EID failed!"), std::string::npos);
}

// The text is copied out before the settings file is asked for the key path, so a caller can get
// -1 together with a filled buffer. A filled buffer is therefore no sign of success.
TEST_F(CalibCheckEid, GoodEidWithoutUsableSettingsFileStoresNothing) {
    const std::string eid = Eid({4.9125f, -0.2657f, 13.3f, 128.25f, 0.00005222f, 65.5f, 950.0f, -40.0f});
    Plug(eid);
    const std::string settings[] = {
        "",                                                   // no file
        "SN=0A0B0C0D,PITCH=1,\n",                             // no REG_PATH
        "REG_PATH=SYSTEM\\CurrentControlSet\\Services\\x\n",  // not our key
    };
    for (const std::string& s : settings) {
        // Removed in each round so that the empty entry really means no file, whatever the round
        // before wrote.
        std::filesystem::remove(inst->dir() / "config" / "svr_reg.ini");
        if (!s.empty()) Settings(s);
        char out[256] = {};
        EXPECT_EQ(CheckEid(out), -1) << s;
        EXPECT_EQ(out, eid) << "copied before the settings file is asked";
        // The general Eyetrack key is where an empty path would lead, so a missing REG_PATH must
        // stop the store rather than arrive there as an empty path.
        EXPECT_TRUE(calibtest::ReadBlob(kEyetrackKey).isNull());
        EXPECT_TRUE(calibtest::ReadBlob("SYSTEM\\CurrentControlSet\\Services\\x").isNull());
    }
    EXPECT_NE(inst->Log().find("check_params_in_files err"), std::string::npos);
}

// The simulator's fixtures: one controller calibrated with a code text of our
// codec, one without, whose calibration then comes from the settings file.
TEST_F(CalibCheckEid, SimulatorFixtures) {
    const std::filesystem::path fixtures = std::filesystem::path(NOVIQ_SOURCE_DIR) / "sim" / "y6" / "fixtures";
    y6sim::Identity calibrated, uncalibrated;
    ASSERT_TRUE(y6sim::LoadIdentity((fixtures / "y6_calibrated.ini").string(), calibrated));
    ASSERT_TRUE(y6sim::LoadIdentity((fixtures / "y6_uncalibrated.ini").string(), uncalibrated));
    // An empty EID makes CheckEid fail, which is what sends Y6Device_LoadFactoryData on to the
    // settings file later in this test.
    ASSERT_TRUE(uncalibrated.eid.empty());

    // This first file holds only a key path. It is enough for the calibrated device, whose values
    // come from its EID, but has no record for the other one.
    Settings(std::string("REG_PATH=") + kEyetrackDualCameraKey + "\n");
    calibtest::SetCurrentPlatform(PLATFORM_Y6DUALCAMERA);
    PlugIdentity(calibrated);
    char out[256] = {};
    ASSERT_EQ(CheckEid(out), 0);
    EXPECT_EQ(out, calibrated.eid);
    WeaveParams p{};
    CC_Y6_DualCamera::GetParams(p);
    EXPECT_EQ(p.pitch, static_cast<double>(4.9125f));
    EXPECT_EQ(p.slant, static_cast<double>(-0.2657f));
    EXPECT_EQ(p.centerView, 13.3f);
    EXPECT_EQ(p.period, 128.25f);
    EXPECT_EQ(p.kpf, static_cast<double>(0.00005222f));
    EXPECT_EQ(p.faceWidth, 65);
    EXPECT_EQ(p.cameraX, 950);
    EXPECT_EQ(p.cameraY, -40);

    // The device's factory-data step takes the same path.
    EXPECT_EQ(Y6Device_LoadFactoryData(calibrated.serial), 0);
    // The flag follows the result of the load: 0 with a calibration, 1 without. The steps below
    // drive it to 1 and back to 0.
    EXPECT_EQ(g_Y6Device.factoryDataInvalid, 0);

    PlugIdentity(uncalibrated);
    EXPECT_EQ(Y6Device_LoadFactoryData(uncalibrated.serial), -1) << "no record for it";
    EXPECT_EQ(g_Y6Device.factoryDataInvalid, 1);

    // Now the file also has a record for the uncalibrated device's serial number, so the same call
    // that just failed succeeds without plugging in again.
    Settings(std::string("REG_PATH=") + kEyetrackDualCameraKey +
             "\nSN=0A0B0C0D,PITCH=5.125,SLANT=-0.25,CENTERVIEW=12.5,PERIOD=130.5,KPF=0.00006,FACEWIDTH=70,"
             "CAMERAX=900,CAMERAY=-30,\n");
    EXPECT_EQ(Y6Device_LoadFactoryData(uncalibrated.serial), 0);
    EXPECT_EQ(g_Y6Device.factoryDataInvalid, 0);
    // The set still held the calibrated device's period of 128.25 until now; 130.5 shows that the
    // stored record was also reloaded.
    CC_Y6_DualCamera::GetParams(p);
    EXPECT_EQ(p.pitch, 5.125);
    EXPECT_EQ(p.period, 130.5f);
    EXPECT_EQ(p.cameraX, 900);
    EXPECT_EQ(calibtest::ReadBlob(kEyetrackDualCameraKey)["KPF"].asDouble(), static_cast<double>(0.00006f));
}

}  // namespace
