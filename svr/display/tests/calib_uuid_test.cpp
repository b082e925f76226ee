// The PC's UUID: the parse of wmic's text, and the run of the installation
// folder's wmic (the stand-in, or programs that misbehave in its place).
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "display/calib/pc_uuid.h"
#include "display/tests/calib_test_util.h"
#include "platform/process.h"

namespace {

using calibtest::Installation;

// The literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(CalibWmicParse, UuidLine) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string uuid;
    };
    const std::string listing =
        "\r\r\n\r\r\nCaption=Computer System Product\r\r\nDescription=Computer System Product\r\r\n"
        "IdentifyingNumber=ABC123\r\r\nName=Box\r\r\nSKUNumber=\r\r\nUUID=4C4C4544-0042-3510-8052-B4C04F4E3732\r\r\n"
        "Vendor=Maker\r\r\nVersion=\r\r\n\r\r\n\r\r\n";
    const Case cases[] = {
        {"wmic's listing", listing, 1, "4C4C4544-0042-3510-8052-B4C04F4E3732"},
        {"plain CR-LF", "UUID=abc\r\n", 1, "abc"},
        {"empty value", "UUID=\r\n", 1, ""},
        {"no carriage return after it", "Name=x\nUUID=4C4C4544-0042\n", 0, ""},
        {"no UUID line", "Caption=Computer System Product\r\r\nName=Box\r\r\n", 0, ""},
        {"carriage return inside the name", "UUI\rD\r\nUUID\r\n", 0, ""},
        {"nothing", "", 0, ""},
        {"text after a NUL does not count", Bytes("Name=x\r\n\0UUID=abc\r\n"), 0, ""},
        {"garbage", Bytes("\xff\xfe\x01UUID\x80\x81\x82\x83\x84\x85\r\x00\x01"), 1, "\x81\x82\x83\x84\x85"},
        {"error text", "No Instance(s) Available.\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        char out[1021];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(ParseWmicUuid(c.text, out, sizeof out), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(std::string(out), c.uuid) << c.name;
        }
    }
    char small[4];
    EXPECT_EQ(ParseWmicUuid("UUID=abcd\r\n", small, sizeof small), 0) << "never past the output";
    EXPECT_EQ(ParseWmicUuid("UUID=abc\r\n", small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
}

// The UUID the stand-in reports on this machine.
std::string MachineUuid() {
    std::string id = calibtest::ReadFile("/sys/class/dmi/id/product_uuid");
    if (id.size() >= 36) id = id.substr(0, 36);
    else {
        const std::string m = calibtest::ReadFile("/etc/machine-id").substr(0, 32);
        if (m.size() != 32) return {};
        id = m.substr(0, 8) + "-" + m.substr(8, 4) + "-" + m.substr(12, 4) + "-" + m.substr(16, 4) + "-" + m.substr(20);
    }
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

class CalibWmic : public ::testing::Test {
protected:
    void Install(const std::filesystem::path& program) {
        std::filesystem::copy_file(program, inst.dir() / "wmic", std::filesystem::copy_options::overwrite_existing);
    }
    Installation inst;
};

TEST_F(CalibWmic, StandInGivesTheMachinesUuid) {
    const std::string want = MachineUuid();
    if (want.empty()) GTEST_SKIP() << "this machine has neither a product UUID nor a machine id";
    Install(std::filesystem::path(NOVIQ_BIN_DIR) / "wmic");
    char out[1021] = {};
    ASSERT_EQ(RunWmicUuid(out), 1);
    EXPECT_EQ(std::string(out), want);

    char uuid[128];
    std::memset(uuid, 'x', sizeof uuid);
    ASSERT_EQ(GetPcUuid(uuid), 36);
    EXPECT_EQ(std::string(uuid), want);
    EXPECT_EQ(GetPcUuid(nullptr), 36);
    EXPECT_NE(inst.Log().find("Check UUID = " + want), std::string::npos);
}

TEST_F(CalibWmic, NoProgramNoUuid) {
    char out[1021] = {};
    EXPECT_EQ(RunWmicUuid(out), 0);
    char uuid[128];
    std::memset(uuid, 'x', sizeof uuid);
    EXPECT_EQ(GetPcUuid(uuid), -1);
    EXPECT_EQ(uuid[0], 'x') << "left untouched";
}

// A wmic that never ends and floods its output with lines without a UUID:
// the query gives up and ends it.
TEST_F(CalibWmic, HungProgramWithGarbageIsEnded) {
    const std::filesystem::path yes = "/usr/bin/yes";
    if (!std::filesystem::exists(yes)) GTEST_SKIP() << "no yes program";
    Install(yes);
    char out[1021] = {};
    EXPECT_EQ(RunWmicUuid(out), 0);
    EXPECT_EQ(GetPcUuid(nullptr), -1);
    // None of ours left running (other tests may run a wmic of their own).
    for (const platform::ProcessEntry& p : platform::ListProcesses())
        EXPECT_FALSE(p.imageName == "wmic.exe" && p.parentPid == platform::CurrentProcessId()) << p.pid;
}

}  // namespace

namespace {

// A wmic that writes nothing and never ends: the query stops waiting for it
// (without the bound this test would wait ten minutes).
TEST_F(CalibWmic, SilentProgramDoesNotHoldTheCaller) {
    calibtest::WriteFile(inst.dir() / "wmic", "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(inst.dir() / "wmic", std::filesystem::perms::owner_all);
    char out[1021] = {};
    EXPECT_EQ(RunWmicUuid(out), 0);
    EXPECT_STREQ(out, "");
}

}  // namespace
