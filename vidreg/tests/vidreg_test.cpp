/*
 * Runs VidregMain inside the test process with an Environment that records instead of acting:
 * runBatch stores the batch text and returns a chosen status, and messageBox stores what it was
 * asked to show. The tests then compare the return code, the recorded texts and the ini and batch
 * files in a temporary folder. Some of them call DeriveToolNames and ReadFilterIni directly. Tests
 * that run several cases clear the recordings before each one, since these pile up over the life
 * of the fixture.
 */
#include "vidreg/vidreg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace vidreg;

namespace {

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
}

class VidregTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<testsupport::TempDir>("vidreg_test_");
        dir = tmp->path();
        tool = dir / "Vidreg";
        env.runBatch = [this](const fs::path& batch) {
            // The text has to be read during the callback, because VidregMain deletes the batch
            // file once it has run.
            batches.push_back(ReadFile(batch));
            return status;
        };
        env.messageBox = [this](const std::string& text, const std::string& title) {
            boxes.push_back(title + ":" + text);
        };
    }
    void TearDown() override { tmp.reset(); }

    int Run(std::vector<std::string> args) {
        // Argument 0 decides where the ini and batch files go, so this keeps them in the temporary
        // folder.
        args.insert(args.begin(), tool.string());
        std::vector<const char*> argv;
        // The pointers refer into args, which must not change from here until VidregMain returns.
        for (auto& a : args) argv.push_back(a.c_str());
        return VidregMain(static_cast<int>(argv.size()), argv.data(), env);
    }

    std::unique_ptr<testsupport::TempDir> tmp;
    fs::path dir, tool;
    Environment env;
    std::vector<std::string> batches, boxes;
    int status = 0;
};

}  // namespace

// An argument overrides both ini settings: "renderer.ax" is cut at its first dot and becomes
// renderer.dll, and the stored 0 becomes 1, because a name on the command line means register.
TEST_F(VidregTest, ArgumentRewritesIniAndRegisters) {
    WriteFile(dir / "Vidreg.ini", "#[FILTER]\nVIDRENDER_REGISTER=0\nVIDRENDER_FILE=old.dll\n");
    EXPECT_EQ(Run({"renderer.ax"}), 0);
    EXPECT_EQ(ReadFile(dir / "Vidreg.ini"), "#[FILTER]\nVIDRENDER_REGISTER=1\nVIDRENDER_FILE=renderer.dll\n");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], "@echo off\nregsvr32 -s \"renderer.dll\"\n");
    EXPECT_FALSE(fs::exists(dir / "Vidreg.bat"));
    EXPECT_TRUE(boxes.empty());
}

// Blanks vanish inside a value as well as around it, so "a b.dll" reaches the batch as "ab.dll",
// and the carriage return after the 0 does no harm. The note and section lines are skipped.
TEST_F(VidregTest, IniWithRegisterZeroUnregistersAndDropsBlanks) {
    WriteFile(dir / "Vidreg.ini", "#[FILTER]\n// note\n[x]\n VIDRENDER_REGISTER = 0\r\nVIDRENDER_FILE = a b.dll\n");
    EXPECT_EQ(Run({}), 0);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], "@echo off\nregsvr32 -s \"ab.dll\" /u\n");
}

TEST_F(VidregTest, NoArgumentAndNoIniWritesDefaultAndShowsMessage) {
    EXPECT_EQ(Run({}), -1);
    EXPECT_EQ(ReadFile(dir / "Vidreg.ini"), "#[FILTER]\nVIDRENDER_REGISTER=1\nVIDRENDER_FILE=\n");
    EXPECT_EQ(boxes, std::vector<std::string>{"error:Please input DLL file!"});
    EXPECT_TRUE(batches.empty());
    // The default file has no name either: same answer, file left as it is.
    boxes.clear();
    EXPECT_EQ(Run({}), -1);
    EXPECT_EQ(boxes, std::vector<std::string>{"error:Please input DLL file!"});
    EXPECT_EQ(ReadFile(dir / "Vidreg.ini"), "#[FILTER]\nVIDRENDER_REGISTER=1\nVIDRENDER_FILE=\n");
}

TEST_F(VidregTest, FailedRegistrationIsNotSuccess) {
    WriteFile(dir / "Vidreg.ini", "VIDRENDER_REGISTER=1\nVIDRENDER_FILE=missing.dll\n");
    status = 3;
    EXPECT_EQ(Run({}), 3);
    status = -1;  // the batch could not be run at all
    // -1 already means that no usable DLL name was available, so a batch that could not run is
    // reported as 1 instead.
    EXPECT_EQ(Run({}), 1);
}

TEST_F(VidregTest, NamesThatCouldChangeTheCommandAreRefused) {
    // Each name holds a character that batch or shell syntax treats specially, or a control
    // character. The last literal is split because "\x01b" would be read as the single character
    // 0x1B.
    const std::vector<std::string> bad = {"x & calc", "a|b", "a<b", "a>b", "a^b", "%COMSPEC%", "a\"b", "$(reboot)", "`reboot`",
                                          std::string("a\nb"), std::string("a\x01" "b")};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        batches.clear();
        boxes.clear();
        EXPECT_EQ(Run({name}), -1);
        if (name.find('\n') == std::string::npos) {  // an ini line cannot hold a line break
            // Sends the same name in through the ini file, since names from there must be checked
            // as strictly as arguments. Dropping blanks does not help "x & calc": it still
            // contains the ampersand.
            WriteFile(dir / "Vidreg.ini", "VIDRENDER_REGISTER=1\nVIDRENDER_FILE=" + name + "\n");
            EXPECT_EQ(Run({}), -1);
        }
        EXPECT_TRUE(batches.empty());
        EXPECT_FALSE(boxes.empty());
        EXPECT_FALSE(fs::exists(dir / "Vidreg.bat"));
    }
}

TEST_F(VidregTest, SwitchShapedNamesAndATrailingBackslashAreRefused) {
    struct Case {
        std::string name;
        bool safe;
    };
    // A trailing backslash would escape the closing quote of the batch line, and a leading dash
    // reads as a switch. A leading slash is refused only when a switch could follow, so
    // "/opt/filters/renderer.dll" passes, and so does "/u.dll" when it is written out in the ini
    // file.
    const Case cases[] = {
        {"C:\\filters\\", false}, {"renderer\\", false}, {"-u", false}, {"-s.dll", false}, {"/u", false},
        {"/i:renderer.dll", false}, {"/opt/filters/renderer.dll", true}, {"/u.dll", true},
        {"C:\\filters\\renderer.dll", true}, {"renderer-2.dll", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        batches.clear();
        boxes.clear();
        WriteFile(dir / "Vidreg.ini", "VIDRENDER_REGISTER=1\nVIDRENDER_FILE=" + c.name + "\n");
        EXPECT_EQ(Run({}), c.safe ? 0 : -1);
        EXPECT_EQ(batches.size(), c.safe ? 1u : 0u);
        EXPECT_EQ(boxes.empty(), c.safe);
    }
    // From the command line: "Vidreg -u" would hand regsvr32 the switch "-u.dll".
    batches.clear();
    EXPECT_EQ(Run({"-u"}), -1);
    EXPECT_TRUE(batches.empty());
}

// regsvr32 reads an argument that starts with '-' or '/' and one letter (and
// maybe ":...") as a switch: "Vidreg /u" must not register "/u.dll".
TEST_F(VidregTest, SwitchShapedArgumentsAreRefused) {
    struct Case {
        std::string argument;
        const char* dll;  // null: refused
    };
    // Here "/u.dll" is refused although the ini file may hold that name. Cut at the first dot, the
    // argument is "/u", which is a switch, and adding ".dll" must not disguise it.
    const Case cases[] = {
        {"-u", nullptr},          {"-s", nullptr},         {"/u", nullptr},
        {"/s", nullptr},          {"/U", nullptr},         {"/n", nullptr},
        {"/i", nullptr},          {"/e", nullptr},         {"/u.dll", nullptr},
        {"/i:renderer", nullptr}, {"renderer", "renderer.dll"},
        {"/opt/filters/renderer", "/opt/filters/renderer.dll"},
    };
    // Differs from what an accepted argument would write in both name and register flag, so
    // finding it unchanged proves that a refusal comes before the ini file is rewritten.
    const std::string ini = "#[FILTER]\nVIDRENDER_REGISTER=0\nVIDRENDER_FILE=kept.dll\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        batches.clear();
        boxes.clear();
        WriteFile(dir / "Vidreg.ini", ini);
        if (!c.dll) {
            EXPECT_EQ(Run({c.argument}), -1);
            EXPECT_TRUE(batches.empty());
            EXPECT_EQ(boxes.size(), 1u);
            // rfind with position 0 can match only at the start, so this tests for the prefix.
            for (const std::string& box : boxes) EXPECT_EQ(box.rfind("error:Invalid DLL file name: ", 0), 0u) << box;
            EXPECT_EQ(ReadFile(dir / "Vidreg.ini"), ini);
        } else {
            EXPECT_EQ(Run({c.argument}), 0);
            // No /u follows the name although the ini file said 0, as an argument forces
            // registration.
            EXPECT_EQ(batches, std::vector<std::string>{std::string("@echo off\nregsvr32 -s \"") + c.dll + "\"\n"});
            EXPECT_TRUE(boxes.empty());
        }
    }
}

TEST_F(VidregTest, FolderWithBlanksAndDotsKeepsNamesBesideProgram) {
    // The blank and the dot are both traps: a path split at blanks would end at "my", and one cut
    // at the wrong dot would lose "v2".
    fs::path folder = dir / "my tools.v2";
    fs::create_directories(folder);
    WriteFile(dir / "my", "keep");  // what an unquoted "del" would have hit
    tool = folder / "Vidreg.exe";
    EXPECT_EQ(Run({"renderer"}), 0);
    EXPECT_TRUE(fs::exists(folder / "Vidreg.ini"));
    EXPECT_EQ(ReadFile(dir / "my"), "keep");
    EXPECT_FALSE(fs::exists(folder / "Vidreg.bat"));

    // Without an extension the only dot is in the folder name. Cutting the whole string at its
    // last dot would give "/opt/a.ini".
    ToolNames names = DeriveToolNames("/opt/a.b/Vidreg");
    EXPECT_EQ(names.ini, fs::path("/opt/a.b/Vidreg.ini"));
    EXPECT_EQ(names.batch, fs::path("/opt/a.b/Vidreg.bat"));
}

TEST_F(VidregTest, ReadFilterIniKeepsArgumentNameAndRewritesChangedFile) {
    WriteFile(dir / "f.ini", "VIDRENDER_REGISTER=0\nVIDRENDER_FILE=old.dll\n");
    RegisterSettings s;
    // A name that is already set stands for the argument. It wins over old.dll, while the register
    // flag still comes from the file, and the difference causes the rewrite, which also adds the
    // header line.
    s.file = "new.dll";
    EXPECT_EQ(ReadFilterIni(dir / "f.ini", s), 0);
    EXPECT_EQ(s.file, "new.dll");
    EXPECT_EQ(ReadFile(dir / "f.ini"), "#[FILTER]\nVIDRENDER_REGISTER=0\nVIDRENDER_FILE=new.dll\n");

    WriteFile(dir / "g.ini", "VIDRENDER_REGISTER=abc\nVIDRENDER_FILE=x.dll\n");
    RegisterSettings t;
    // Starts at 1 so that the 0 expected below can only come from reading "abc", which is not a
    // number. The name is empty, so x.dll is taken from the file.
    t.reg = 1;
    EXPECT_EQ(ReadFilterIni(dir / "g.ini", t), 0);
    EXPECT_EQ(t.reg, 0);
    EXPECT_EQ(t.file, "x.dll");
}
