/*
 * Turns udev events into the WM_DEVICECHANGE messages a Windows program would get for USB devices
 * or monitors. Registration opens a udev monitor, records what is already attached and then starts
 * a thread that waits on the udev socket and a wake pipe. USB events are translated one by one,
 * while any drm event leads to a fresh scan of the connectors that is compared with the last one.
 * What cannot be named as a device interface is posted as a plain DBT_DEVNODES_CHANGED. Destroying
 * the notification stops the thread.
 */
#include "platform/devnotify.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "udev_thread.h"

namespace platform {
namespace {

const char kUsbGuid[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char kMonitorGuid[] = "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
constexpr std::size_t kEdidBlock = 128;
constexpr std::size_t kMaxEdid = 32768;   // 256 blocks, the most an EDID can have

std::string Text(const char* s) { return s ? s : ""; }

// '#' separates the parts of an interface name: keep it out of a part.
std::string NamePart(std::string s) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative, count
    // as below 0x20 and be replaced.
    for (char& c : s)
        if (c == '#' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return s;
}

// Accepts one to four characters, so the value fits the 16 bits of a USB id. *value is written
// only on success.
bool ParseHexId(const std::string& text, unsigned* value) {
    if (text.empty() || text.size() > 4) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    // strtoul itself accepts a sign or leading blank, so "-1" has to be refused here; the end
    // check refuses trailing text such as "12g".
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// Vendor and product of a USB device: PRODUCT ("1a86/5512/254"), else the
// udev ids, else the sysfs files (gone once the device is removed).
bool UsbIds(udev_device* dev, unsigned* vendor, unsigned* product) {
    const std::string p = Text(udev_device_get_property_value(dev, "PRODUCT"));
    const auto a = p.find('/');
    const auto b = a == std::string::npos ? std::string::npos : p.find('/', a + 1);
    // For "1a86/5512/254" a is 4 and b is 9, which gives 1a86 and 5512. If only the vendor parses,
    // the next source sets both values again, so ids from two sources are not mixed.
    if (b != std::string::npos && ParseHexId(p.substr(0, a), vendor) &&
        ParseHexId(p.substr(a + 1, b - a - 1), product))
        return true;
    if (ParseHexId(Text(udev_device_get_property_value(dev, "ID_VENDOR_ID")), vendor) &&
        ParseHexId(Text(udev_device_get_property_value(dev, "ID_MODEL_ID")), product))
        return true;
    return ParseHexId(Text(udev_device_get_sysattr_value(dev, "idVendor")), vendor) &&
           ParseHexId(Text(udev_device_get_sysattr_value(dev, "idProduct")), product);
}

// The instance part: the serial number when the device has one, as Windows
// uses it, else the device's place on the bus.
std::string UsbInstance(udev_device* dev) {
    std::string serial = Text(udev_device_get_property_value(dev, "ID_SERIAL_SHORT"));
    if (serial.empty()) serial = Text(udev_device_get_sysattr_value(dev, "serial"));
    return serial.empty() ? Text(udev_device_get_sysname(dev)) : serial;
}

// The EDID of a connector's sysfs "edid" file, read whole.
bool ReadEdid(const char* syspath, std::vector<uint8_t>* out) {
    const std::string path = std::string(syspath) + "/edid";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->insert(out->end(), buf, buf + n);
        // Bounds the memory used. The test follows the append, so the vector can pass the limit by
        // up to one buffer, and the return below then refuses it.
        if (out->size() > kMaxEdid) break;
    }
    ::close(fd);
    return !out->empty() && out->size() <= kMaxEdid;
}

}  // namespace

// Builds the hardware id, three maker letters and four hex digits, from the EDID's first block.
// Returns false on a wrong header, a bad checksum or a maker code outside A to Z; *id is then
// untouched. A null id only checks the block.
bool MonitorIdFromEdid(const uint8_t* edid, std::size_t size, std::string* id) {
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid == nullptr || size < kEdidBlock || std::memcmp(edid, kHeader, sizeof kHeader) != 0) return false;
    unsigned sum = 0;
    // The last byte of a block is chosen so that all 128 add up to a multiple of 256.
    for (std::size_t i = 0; i < kEdidBlock; ++i) sum += edid[i];
    if (sum % 256 != 0) return false;
    // The maker is big-endian, with three letters of five bits each, 1 standing for A. Bytes 04 43
    // make 0x0443, which splits into 1, 2 and 3: "ABC".
    const unsigned maker = static_cast<unsigned>(edid[8]) << 8 | edid[9];
    char text[8];
    for (int i = 0; i < 3; ++i) {
        const unsigned letter = (maker >> (10 - 5 * i)) & 0x1F;
        if (letter < 1 || letter > 26) return false;
        text[i] = static_cast<char>('A' + letter - 1);
    }
    // The product code is little-endian, unlike the maker: bytes 34 12 print as "1234". Three
    // letters, four digits and the terminator fill text exactly.
    const unsigned productCode = static_cast<unsigned>(edid[11]) << 8 | edid[10];
    std::snprintf(text + 3, sizeof text - 3, "%04X", productCode);
    if (id) *id = text;
    return true;
}

// Vendor 0x1a86, product 0x5512 and instance "A#1" give \\?\USB#VID_1A86&PID_5512#A_1# followed by
// the GUID. The masks keep each id at four digits.
std::string UsbInterfaceName(unsigned vendor, unsigned product, const std::string& instance) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendor & 0xFFFF, product & 0xFFFF);
    return std::string("\\\\?\\USB#") + ids + "#" + NamePart(instance) + "#" + kUsbGuid;
}

// Id "ABC1234" on connector "card0-DP-1" gives \\?\DISPLAY#ABC1234#card0-DP-1# followed by the
// GUID. Arrival and removal must pass the same pair, or the window cannot match the two names.
std::string MonitorInterfaceName(const std::string& hardwareId, const std::string& connector) {
    return "\\\\?\\DISPLAY#" + NamePart(hardwareId) + "#" + NamePart(connector) + "#" + kMonitorGuid;
}

// State of the watching thread. Registration fills the window, class and both maps before the
// thread starts, and from then on only that thread touches the maps, so they need no lock.
struct DeviceNotification::Impl : posix::UdevThread {
    HiddenWindow* window = nullptr;
    DeviceInterfaceClass cls = DeviceInterfaceClass::Usb;
    // Monitors announced, by connector syspath: the connector's name and the
    // monitor's hardware id.
    std::map<std::string, std::pair<std::string, std::string>> connected;

    // The thread uses these members: it ends before they go.
    ~Impl() { Stop(); }

    // A window whose queue is full takes the message once it has room; give
    // up after a second, as a post to another program's window does.
    void Post(WPARAM event, std::vector<uint8_t> data) {
        for (int i = 0; i < 100; ++i) {
            if (window->Post(WM_DEVICECHANGE, event, 0, data)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void PostInterface(WPARAM event, const std::string& name) {
        Post(event, MakeDeviceBroadcast(DBT_DEVTYP_DEVICEINTERFACE, name));
    }

    // The connectors now connected with a readable monitor: syspath -> (name, id).
    // `gone` is a device being removed, whose files may still be there.
    std::map<std::string, std::pair<std::string, std::string>> ScanConnectors(const std::string& gone) {
        std::map<std::string, std::pair<std::string, std::string>> now;
        udev_enumerate* e = udev_enumerate_new(context);
        if (e == nullptr) return connected;   // keep what we know
        udev_enumerate_add_match_subsystem(e, "drm");
        udev_enumerate_scan_devices(e);
        for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it)) {
            const char* path = udev_list_entry_get_name(it);
            // Leaving the removed device out makes its monitor missing from the result, which
            // OnDrm reports as a removal even while its sysfs files can still be read.
            if (path == nullptr || gone == path) continue;
            udev_device* dev = udev_device_new_from_syspath(context, path);
            if (dev == nullptr) continue;
            const std::string status = Text(udev_device_get_sysattr_value(dev, "status"));
            std::vector<uint8_t> edid;
            std::string id;
            // A connected monitor whose EDID cannot be read or fails the checks is treated as
            // absent, because there is no hardware id to name it by.
            if (status == "connected" && ReadEdid(path, &edid) && MonitorIdFromEdid(edid.data(), edid.size(), &id))
                now[path] = {Text(udev_device_get_sysname(dev)), id};
            udev_device_unref(dev);
        }
        udev_enumerate_unref(e);
        return now;
    }

    // The instance names of the USB devices seen, by syspath: a removed
    // device's sysfs files are gone (or going) when its event arrives, so its
    // removal carries the name its arrival had.
    std::map<std::string, std::string> usbInstances;

    // Records the devices present at registration without announcing them. Without this, the
    // removal of a device plugged in earlier would have to take its instance from sysfs files that
    // may be gone, and could carry a different name.
    void RememberUsbDevices() {
        udev_enumerate* e = udev_enumerate_new(context);
        if (e == nullptr) return;
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
        udev_enumerate_scan_devices(e);
        for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it)) {
            const char* path = udev_list_entry_get_name(it);
            udev_device* dev = path ? udev_device_new_from_syspath(context, path) : nullptr;
            if (dev == nullptr) continue;
            usbInstances[path] = UsbInstance(dev);
            udev_device_unref(dev);
        }
        udev_enumerate_unref(e);
    }

    // Posts a named arrival or removal for a whole device whose ids are known. Other USB events,
    // such as those for a device's single interfaces, end in the general message at the bottom.
    void OnUsb(udev_device* dev, const std::string& action) {
        unsigned vendor = 0, product = 0;
        const bool device = Text(udev_device_get_devtype(dev)) == "usb_device";
        if (device && (action == "add" || action == "remove") && UsbIds(dev, &vendor, &product)) {
            const std::string path = Text(udev_device_get_syspath(dev));
            std::string instance;
            const auto known = usbInstances.find(path);
            // An add reads the instance afresh even if the path is known, since another device may
            // now sit in the same port. A removal prefers the remembered name and reads the device
            // only when there is none.
            if (action == "add" || known == usbInstances.end()) instance = UsbInstance(dev);
            else instance = known->second;
            if (action == "add") usbInstances[path] = instance;
            else if (known != usbInstances.end()) usbInstances.erase(known);
            PostInterface(action == "add" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                          UsbInterfaceName(vendor, product, instance));
            return;
        }
        Post(DBT_DEVNODES_CHANGED, {});
    }

    // The event does not say which monitor came or went, so the connectors are scanned again and
    // compared with the last scan. Only the path of a removed device is taken from it.
    void OnDrm(udev_device* dev, const std::string& action) {
        const std::string gone = action == "remove" ? Text(udev_device_get_syspath(dev)) : std::string();
        auto now = ScanConnectors(gone);
        bool announced = false;
        for (const auto& [path, was] : connected) {
            const auto it = now.find(path);
            // Another monitor on the same connector counts as a removal here and an arrival in the
            // next loop. Removals go first, so the window sees the old monitor leave before the
            // new one comes.
            if (it == now.end() || it->second != was) {
                PostInterface(DBT_DEVICEREMOVECOMPLETE, MonitorInterfaceName(was.second, was.first));
                announced = true;
            }
        }
        for (const auto& [path, is] : now) {
            const auto it = connected.find(path);
            if (it == connected.end() || it->second != is) {
                PostInterface(DBT_DEVICEARRIVAL, MonitorInterfaceName(is.second, is.first));
                announced = true;
            }
        }
        // Replaced only after both loops, which need the old and the new state side by side.
        connected = std::move(now);
        // Keeps the window informed of a drm event that changed no monitor, without naming a
        // device.
        if (!announced) Post(DBT_DEVNODES_CHANGED, {});
    }

    // Body of the thread: sleeps without a timeout until a udev event or the wake pipe ends the
    // poll, and handles one event per round.
    void Run() {
        const int fd = udev_monitor_get_fd(monitor);
        const std::string subsystem = cls == DeviceInterfaceClass::Usb ? "usb" : "drm";
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the socket, so a request to stop wins over events still queued.
            if (p[1].revents != 0) return;
            if (p[0].revents & (POLLERR | POLLNVAL)) return;
            if (!(p[0].revents & POLLIN)) continue;
            udev_device* dev = udev_monitor_receive_device(monitor);
            if (dev == nullptr) continue;   // not a udev message, or a malformed one
            const std::string action = Text(udev_device_get_action(dev));
            if (Text(udev_device_get_subsystem(dev)) == subsystem && !action.empty()) {
                if (cls == DeviceInterfaceClass::Usb) OnUsb(dev, action);
                else OnDrm(dev, action);
            }
            udev_device_unref(dev);
        }
    }
};

DeviceNotification::DeviceNotification(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Placed after Impl because unique_ptr needs the complete type to delete it. Deleting it runs
// ~Impl, which stops the thread.
DeviceNotification::~DeviceNotification() = default;

std::unique_ptr<DeviceNotification> RegisterDeviceInterfaceNotification(HiddenWindow* window,
                                                                         DeviceInterfaceClass cls, DWORD* error) {
    // Every failure goes through here. The return also destroys impl, so its destructor runs for
    // whatever had been set up by then.
    auto fail = [error](DWORD e) -> std::unique_ptr<DeviceNotification> {
        if (error) *error = e;
        return nullptr;
    };
    if (window == nullptr) return fail(ERROR_INVALID_PARAMETER);
    auto impl = std::make_unique<DeviceNotification::Impl>();
    impl->window = window;
    impl->cls = cls;
    if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    impl->context = udev_new();
    if (impl->context == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    impl->monitor = udev_monitor_new_from_netlink(impl->context, "udev");
    if (impl->monitor == nullptr) return fail(ERROR_SERVICE_NOT_ACTIVE);
    const char* subsystem = cls == DeviceInterfaceClass::Usb ? "usb" : "drm";
    // Receiving is enabled before the scan below, so a change during the scan waits in the socket
    // and is handled once the thread runs. The other order would lose it.
    if (udev_monitor_filter_add_match_subsystem_devtype(impl->monitor, subsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(impl->monitor) < 0)
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    // Monitors already there are the starting point, not arrivals.
    if (cls == DeviceInterfaceClass::Monitor) impl->connected = impl->ScanConnectors(std::string());
    else impl->RememberUsbDevices();
    // The pointer stays valid when impl is moved into the result: the move hands over ownership,
    // and the object keeps its address.
    DeviceNotification::Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Run(); });
    if (error) *error = ERROR_SUCCESS;
    return std::make_unique<DeviceNotification>(std::move(impl));
}

}  // namespace platform
