/*
 * Drives the service calls on small text files instead of a real service manager. A
 * services/<name>.svc file under RunPath() names the program to start, and a .pid file beside it
 * records the process. State is derived from these at each query, so the tests set up a situation
 * by writing the files and then check the returned error codes.
 */
#include "platform/service.h"

#include "platform/process.h"
#include "test_support.h"

using namespace platform;

class ServiceTest : public InstallDirTest {};

TEST_F(ServiceTest, StartQueryStop) {
    // The pid makes the image name unique to this run, so the process counts below do not pick up
    // a copy started by another one.
    const std::string image = "NqTobiiSvc" + std::to_string(getpid());
    CopyHelper(dir_ / "tobii", image);
    const std::string name = "Tobii Service";
    // The program path is relative to the install folder dir_, where the helper was just copied,
    // and the line end is CRLF.
    WriteFile(RunPath() / "services" / (name + ".svc"), "tobii/" + image + "\r\n");

    DWORD state = 0;
    ASSERT_EQ(QueryServiceState(name, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_EQ(StopServiceByName(name), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_EQ(StartServiceByName(name), ERROR_SUCCESS);
    ASSERT_EQ(QueryServiceState(name, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);
    // The image is counted with .exe here and without it at the end; both forms must match the
    // same process.
    EXPECT_EQ(CountProcessesByImage(image + ".exe"), 1);
    EXPECT_EQ(StartServiceByName(name), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(StopServiceByName(name), ERROR_SUCCESS);
    ASSERT_EQ(QueryServiceState(name, &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_TRUE(WaitFor([&] { return CountProcessesByImage(image) == 0; }));
}

TEST_F(ServiceTest, UnknownOrBadNamesDoNotExist) {
    // This file sits exactly where "../x" would lead from the services folder, so the name itself
    // must be refused, not merely found missing.
    WriteFile(RunPath() / "x.svc", "/bin/true\n");
    DWORD state = 0;
    for (const char* name : {"Missing", "", "../x", "..", "a/b", "a\\b"})
        EXPECT_EQ(QueryServiceState(name, &state), ERROR_SERVICE_DOES_NOT_EXIST) << name;
    EXPECT_EQ(StartServiceByName("../x"), ERROR_SERVICE_DOES_NOT_EXIST);
    WriteFile(RunPath() / "services" / "Empty.svc", "\n");
    EXPECT_EQ(QueryServiceState("Empty", &state), ERROR_SERVICE_DOES_NOT_EXIST);
    // A missing program shows up only at start, with a different error from that of an unknown
    // service.
    WriteFile(RunPath() / "services" / "NoProgram.svc", "missing-program\n");
    EXPECT_EQ(StartServiceByName("NoProgram"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceTest, StalePidOfAnotherProgramIsNotRunning) {
    CopyHelper(dir_, "svcprog");
    WriteFile(RunPath() / "services" / "S.svc", (dir_ / "svcprog").string() + "\n");
    // The recorded pid now belongs to a different program (this test).
    WriteFile(RunPath() / "services" / "S.pid", std::to_string(getpid()) + "\n");
    // The pid is alive, so checking that it exists is not enough; the program behind it must match
    // too. Otherwise the stop below would be aimed at the test process itself.
    DWORD state = 0;
    ASSERT_EQ(QueryServiceState("S", &state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_STOPPED);
    EXPECT_EQ(StopServiceByName("S"), ERROR_SERVICE_NOT_ACTIVE);
}
