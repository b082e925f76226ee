/*
 * Exercises SerialPort, the COM name lookup and PseudoSerialDevice over pseudo-terminals, so no
 * serial hardware is needed. A test ties a terminal's path to a COM name, through a NOVIQ_COM_
 * variable or the com_ports file under RunPath(), then opens that name and trades bytes with the
 * other end. Environment variables outlive a test within the process, so the fixture removes the
 * ones set here.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include "test_support.h"

using namespace platform;

namespace {

// A pseudo-terminal pair: the program opens the slave as its COM port, the
// test plays the device on the master.
struct Pty {
    Pty() {
        char name[256] = {};
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        device = name;
    }
    ~Pty() {
        // A test may close the master itself and store -1; the check then prevents a second close,
        // which could hit a reused descriptor number.
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Loops because a terminal may hand the bytes over in pieces. Five seconds of silence, a
    // hang-up or an error ends it early, so the caller sees a short string instead of hanging.
    std::string ReadMaster(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[256];
            // Takes no more than is still wanted: with n = 300 and 256 bytes in, the next read
            // asks for 44.
            ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    int master = -1;
    int slave = -1;
    std::string device;
};

}  // namespace

class SerialTest : public InstallDirTest {
protected:
    void TearDown() override {
        unsetenv("NOVIQ_COM_COM7");
        unsetenv("NOVIQ_COM_COM12");
        InstallDirTest::TearDown();
    }
};

TEST_F(SerialTest, RawBytesBothWaysOverPseudoTerminal) {
    Pty pty;
    setenv("NOVIQ_COM_COM7", pty.device.c_str(), 1);
    DWORD error = 0;
    auto port = SerialPort::Open("\\\\.\\COM7", 115200, &error);
    ASSERT_TRUE(port) << error;

    // Every byte value passes untouched (no CR/LF, XON/XOFF or signal handling).
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(port->Write(all.data(), all.size()), 256);
    EXPECT_EQ(pty.ReadMaster(256), all);

    ASSERT_EQ(write(pty.master, all.data(), all.size()), 256);
    std::string got(256, '\0');
    EXPECT_EQ(port->Read(got.data(), got.size(), 5000), 256);
    EXPECT_EQ(got, all);

    char c;
    EXPECT_EQ(port->Read(&c, 1, 20), 0);   // time-out, nothing there
    ASSERT_EQ(write(pty.master, "ab", 2), 2);
    char two[4];
    // Fewer bytes than asked for is a normal result: 4 wanted, 2 waiting, 2 returned.
    EXPECT_EQ(port->Read(two, sizeof two, 50), 2);   // what came within the time

    // Opened once only.
    EXPECT_FALSE(SerialPort::Open("COM7", 115200, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);

    // Closing the master hangs up the slave. Read then gives -1, which callers can tell from the 0
    // of a time-out.
    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(port->Read(&c, 1, 1000), -1);   // the device went away
}

TEST_F(SerialTest, NamesMapThroughFileAndEnvironment) {
    Pty a, b;
    // The text mixes CRLF and LF endings, a lower-case name with blanks around the equals sign, a
    // device that does not exist, a line without an equals sign and a name that is no COM port.
    WriteFile(RunPath() / "com_ports", "# devices\r\nCOM12=" + a.device + "\r\ncom3 = " + b.device +
                                           "\nCOM4=/dev/nonexistent-device\nbad line\nLPT1=" +
                                           a.device + "\n");
    EXPECT_EQ(ComPortDevice("COM12"), a.device);
    EXPECT_EQ(ComPortDevice("com3"), b.device);
    EXPECT_EQ(ComPortDevice("COM5"), "");
    EXPECT_EQ(ComPortDevice("LPT1"), "");
    // Names come back in upper case and in numeric order: sorting as text would put COM12 before
    // COM3. COM4 is left out because its device does not exist.
    EXPECT_EQ(ListComPorts(), (std::vector<std::string>{"COM3", "COM12"}));

    // The variable wins over the file, whose COM12 line still names the other terminal.
    setenv("NOVIQ_COM_COM12", b.device.c_str(), 1);
    EXPECT_EQ(ComPortDevice("COM12"), b.device);

    DWORD error = 0;
    EXPECT_FALSE(SerialPort::Open("COM5", 115200, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SerialPort::Open("COM3", 12345, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    // Also shows that the open refused for its baud rate did not leave COM3 claimed.
    auto port = SerialPort::Open("COM3", 9600, &error);
    EXPECT_TRUE(port) << error;
}

TEST_F(SerialTest, PseudoDeviceForSimulators) {
    DWORD error = 0;
    auto device = PseudoSerialDevice::Create(&error);
    ASSERT_TRUE(device) << error;
    const std::string early = "before the port opened";
    EXPECT_EQ(device->Write(early.data(), early.size()), static_cast<long>(early.size()));
    setenv("NOVIQ_COM_COM7", device->DevicePath().c_str(), 1);
    auto port = SerialPort::Open("COM7");
    ASSERT_TRUE(port);
    char c;
    EXPECT_EQ(port->Read(&c, 1, 20), 0);   // opening drops what waited

    const uint8_t cmd[] = {0x5A, 0x02, 0x40, 0x9B, 0x0D, 0x0A};
    ASSERT_EQ(port->Write(cmd, sizeof cmd), static_cast<long>(sizeof cmd));
    std::vector<uint8_t> got;
    uint8_t buf[16];
    // The command may arrive in pieces. Each pass must bring at least one byte, so a time-out (0)
    // or an error fails the test instead of looping forever.
    while (got.size() < sizeof cmd) {
        long n = device->ReadSome(buf, sizeof buf, 5000);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(cmd, cmd + sizeof cmd));
    EXPECT_EQ(device->ReadSome(buf, sizeof buf, 20), 0);

    // 0xFF is a byte that terminal input processing can double (PARMRK) or strip to 0x7F (ISTRIP),
    // so it arrives intact only with both off.
    const uint8_t ack[] = {0xFF, 0x00};
    ASSERT_EQ(device->Write(ack, sizeof ack), 2);
    uint8_t reply[2] = {};
    EXPECT_EQ(port->Read(reply, 2, 5000), 2);
    EXPECT_EQ(reply[0], 0xFF);
    EXPECT_EQ(reply[1], 0x00);
    // The line stays up when the program closes its port and opens it again.
    port.reset();
    // The reset has to come first: the assignment would call Open while the old port was still
    // held, and a port can be open only once.
    port = SerialPort::Open("COM7");
    EXPECT_TRUE(port);
}
