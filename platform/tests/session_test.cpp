/*
 * Checks how the console session id and its user are read from a one-line setting: an id or
 * "none", then optionally an account name. The file is rewritten between queries and each new text
 * must show at once, so a cached value would fail here.
 */
#include "platform/session.h"

#include "test_support.h"

using namespace platform;

class SessionTest : public InstallDirTest {};

TEST_F(SessionTest, ConsoleSessionFollowsSettingAtEachQuery) {
    fs::path file = RunPath() / "console_session";
    EXPECT_EQ(ActiveConsoleSessionId(), 1u);   // no setting
    // Blanks and line ends around the id are ignored, as is a second word. Text that is no plain
    // number, or one beyond 32 bits such as 99999999999, gives 1, the same as no file at all. Only
    // "none", in either case, means no session.
    const struct {
        const char* text;
        DWORD id;
    } cases[] = {{"3", 3}, {"0\n", 0}, {" 12 \r\n", 12}, {"none", kNoConsoleSession},
                 {"NONE\n", kNoConsoleSession}, {"abc", 1}, {"-4", 1}, {"5x", 1}, {"", 1},
                 {"99999999999", 1}, {"3 nobody\n", 3}, {"none alice", kNoConsoleSession}};
    for (const auto& c : cases) {
        WriteFile(file, c.text);
        EXPECT_EQ(ActiveConsoleSessionId(), c.id) << '"' << c.text << '"';
    }
    fs::remove(file);
    EXPECT_EQ(ActiveConsoleSessionId(), 1u);
}

TEST_F(SessionTest, SettingFileNamedByEnvironment) {
    fs::path other = dir_ / "elsewhere" / "session.txt";
    WriteFile(other, "7");
    WriteFile(RunPath() / "console_session", "2");
    // The variable replaces the default path, whose file holds 2 and must be ignored until the
    // variable is removed again.
    setenv("NOVIQ_CONSOLE_SESSION_FILE", other.c_str(), 1);
    EXPECT_EQ(ActiveConsoleSessionId(), 7u);
    WriteFile(other, "none");
    EXPECT_EQ(ActiveConsoleSessionId(), kNoConsoleSession);
    unsetenv("NOVIQ_CONSOLE_SESSION_FILE");
    EXPECT_EQ(ActiveConsoleSessionId(), 2u);
}

TEST_F(SessionTest, UserNameFromAccountDatabase) {
    // No user named: no user at all, never the account this process runs as.
    std::string name;
    EXPECT_FALSE(SessionUserName(1, &name));
    WriteFile(RunPath() / "console_session", "1\n");
    EXPECT_FALSE(SessionUserName(1, &name));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(SessionUserName(kNoConsoleSession, &name));

    const fs::path file = RunPath() / "console_session";
    WriteFile(file, "4 nobody\n");
    name.clear();
    EXPECT_TRUE(SessionUserName(4, &name));
    EXPECT_EQ(name, "nobody");
    EXPECT_FALSE(SessionUserName(1, &name));   // not the console session: no user
    // The name has to be a known account; it is not simply handed back from the file.
    WriteFile(file, "4 no-such-account-here");
    EXPECT_FALSE(SessionUserName(4, &name));
    // A user named beside "none" does not count, even when the id asked for is the no-session
    // value itself.
    WriteFile(file, "none nobody");
    EXPECT_FALSE(SessionUserName(kNoConsoleSession, &name));
}
