// Serial ports by COM name ("COM3" or "\\.\COM3"), raw 8N1.
//
// Here a COM name maps to a device through a setting: env NOVIQ_COM_<NAME>
// (NOVIQ_COM_COM3=/dev/pts/5), else a line "COM3=/dev/pts/5" of the file
// RunDir()/com_ports. Names compare without regard to case.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

class SerialPort {
public:
    // Opens the port for exclusive use at `baud` (9600 ... 921600), 8 data
    // bits, no parity, 1 stop bit, no flow control. nullptr on failure:
    // *error ERROR_FILE_NOT_FOUND (unknown name or no device),
    // ERROR_ACCESS_DENIED (in use), ERROR_INVALID_PARAMETER (bad baud).
    static std::unique_ptr<SerialPort> Open(const std::string& comName, DWORD baud = 115200,
                                            DWORD* error = nullptr);
    ~SerialPort();   // closes
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Writes all bytes within timeoutMs. Returns the number written (len on
    // success).
    long Write(const void* data, std::size_t len, DWORD timeoutMs = 5000);
    // Reads until len bytes arrived or timeoutMs passed: the number read
    // (0 on time-out), -1 on error (device gone).
    long Read(void* buf, std::size_t len, DWORD timeoutMs);
    // Drops waiting input and output (PurgeComm).
    void Purge();

    struct Impl;
    explicit SerialPort(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// The device end of a pseudo serial line, for simulators of serial devices:
// a program opens DevicePath() as its COM port (through a COM mapping) and
// the simulator reads and writes here what the device would.
class PseudoSerialDevice {
public:
    static std::unique_ptr<PseudoSerialDevice> Create(DWORD* error = nullptr);
    ~PseudoSerialDevice();
    PseudoSerialDevice(const PseudoSerialDevice&) = delete;
    PseudoSerialDevice& operator=(const PseudoSerialDevice&) = delete;

    // The path a COM mapping names ("/dev/pts/5" here).
    const std::string& DevicePath() const;
    // Writes all bytes within timeoutMs; the number written.
    long Write(const void* data, std::size_t len, DWORD timeoutMs = 5000);
    // Returns as soon as some bytes arrived (up to len): their number, 0 on
    // time-out, -1 on error.
    long ReadSome(void* buf, std::size_t len, DWORD timeoutMs);

    struct Impl;
    explicit PseudoSerialDevice(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Environment prefix of a COM mapping (NOVIQ_COM_COM3), and the mapping
// file in RunDir().
constexpr const char* kComPortEnvPrefix = "NOVIQ_COM_";
constexpr const char* kComPortFileName = "com_ports";

// The device behind a COM name, empty when the name is not mapped.
std::string ComPortDevice(const std::string& comName);
// COM names whose devices exist now, upper case, sorted by number.
std::vector<std::string> ListComPorts();

}  // namespace platform
