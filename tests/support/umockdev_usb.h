#pragma once
// USB devices without hardware: a umockdev test bed filled from short, hand-written
// device descriptions (ids, class codes, interfaces, bus and port chain). Each device
// gets the sysfs entry and descriptor bytes libusb reads, its root hub and the hubs
// between, and a /dev/bus/usb node. Run the test program through
// tests/support/umockdev_launch.sh (kelvana_test's LAUNCHER), or nothing is redirected.
#include <umockdev.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sensor::testing {

struct MockUsbInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};

struct MockUsbDevice {
    int bus = 1;
    std::vector<int> ports{1};  // root hub downwards
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<MockUsbInterface> interfaces;  // one configuration
};

inline MockUsbDevice mock_bluetooth_controller(uint16_t vid, uint16_t pid, int bus, std::vector<int> ports) {
    return {bus, std::move(ports), vid, pid, 0xE0, 0x01, 0x01, {{0, 0, 0xE0, 0x01, 0x01}, {1, 0, 0xE0, 0x01, 0x01}}};
}

// Device descriptor and one configuration with its interface descriptors, as the
// kernel's sysfs "descriptors" file holds them (little-endian fields, no endpoints).
inline std::vector<uint8_t> usb_descriptor_bytes(const MockUsbDevice& d) {
    std::vector<uint8_t> bytes = {18,   0x01, 0x00, 0x02, d.cls, d.subclass, d.protocol, 64,
                                  static_cast<uint8_t>(d.vid & 0xFF), static_cast<uint8_t>(d.vid >> 8),
                                  static_cast<uint8_t>(d.pid & 0xFF), static_cast<uint8_t>(d.pid >> 8),
                                  0x00, 0x01, 0, 0, 0, 1};
    std::set<uint8_t> numbers;
    for (const auto& i : d.interfaces) numbers.insert(i.number);
    const size_t total = 9 + 9 * d.interfaces.size();
    const std::vector<uint8_t> config = {9, 0x02, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8),
                                         static_cast<uint8_t>(numbers.size()), 1, 0, 0x80, 50};
    bytes.insert(bytes.end(), config.begin(), config.end());
    for (const auto& i : d.interfaces) {
        const std::vector<uint8_t> iface = {9, 0x04, i.number, i.alternate, 0, i.cls, i.subclass, i.protocol, 0};
        bytes.insert(bytes.end(), iface.begin(), iface.end());
    }
    return bytes;
}

class UmockdevUsb {
public:
    UmockdevUsb() : _testbed(umockdev_testbed_new()) {
        if (!umockdev_in_mock_environment())
            throw std::runtime_error("umockdev's preload library is not active: run through tests/support/umockdev_launch.sh");
    }
    ~UmockdevUsb() { g_object_unref(_testbed); }
    UmockdevUsb(const UmockdevUsb&) = delete;
    UmockdevUsb& operator=(const UmockdevUsb&) = delete;

    // Adds the device (and the hubs above it not yet present); returns its node's path
    // inside the test bed.
    std::string add(const MockUsbDevice& device) {
        if (device.ports.empty()) throw std::invalid_argument("a USB device needs a port");
        ensure_root_hub(device.bus);
        std::vector<int> chain;
        for (size_t i = 0; i + 1 < device.ports.size(); ++i) {
            chain.push_back(device.ports[i]);
            if (!_paths.contains(name_of(device.bus, chain))) {
                MockUsbDevice hub{device.bus, chain, 0x05e3, 0x0610, 0x09, 0x00, 0x01, {{0, 0, 0x09, 0x00, 0x00}}};
                add_entry(hub, name_of(device.bus, chain));
            }
        }
        return add_entry(device, name_of(device.bus, device.ports));
    }

    std::string root_dir() const {
        gchar* dir = umockdev_testbed_get_root_dir(_testbed);
        std::string out = dir;
        g_free(dir);
        return out;
    }

private:
    static std::string name_of(int bus, const std::vector<int>& ports) {
        if (ports.empty()) return "usb" + std::to_string(bus);
        std::string name = std::to_string(bus) + "-";
        for (size_t i = 0; i < ports.size(); ++i) name += (i ? "." : "") + std::to_string(ports[i]);
        return name;
    }

    void ensure_root_hub(int bus) {
        if (_paths.contains(name_of(bus, {}))) return;
        MockUsbDevice root{bus, {}, 0x1d6b, 0x0002, 0x09, 0x00, 0x01, {{0, 0, 0x09, 0x00, 0x00}}};
        add_entry(root, name_of(bus, {}));
    }

    std::string add_entry(const MockUsbDevice& d, const std::string& name) {
        const int devnum = ++_next_devnum[d.bus];
        char node[32];
        std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", d.bus, devnum);
        std::string parent = d.ports.empty() ? "/devices/pci0000:00/0000:00:14.0"
                                              : _paths.at(name_of(d.bus, {d.ports.begin(), d.ports.end() - 1}));
        const std::string path = parent + "/" + name;
        std::string hex;
        for (uint8_t b : usb_descriptor_bytes(d)) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        char ids[64];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\nA: bDeviceClass=%02x\n", d.vid, d.pid, d.cls);
        const std::string description = "P: " + path + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                                        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=" + std::string(node + 8, 3) +
                                        "\nE: DEVNUM=" + std::string(node + 12, 3) + "\nA: busnum=" + std::to_string(d.bus) +
                                        "\nA: devnum=" + std::to_string(devnum) + "\nA: speed=12\nA: bConfigurationValue=1\n" +
                                        ids + "H: descriptors=" + hex + "\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(_testbed, description.c_str(), &error)) {
            std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            throw std::runtime_error("umockdev rejected " + name + ": " + message);
        }
        _paths[name] = path;
        return root_dir() + "/dev/" + node;
    }

    UMockdevTestbed* _testbed;
    std::map<std::string, std::string> _paths;  // kernel name -> sysfs path
    std::map<int, int> _next_devnum;
};

// While alive, the calling thread meets file permissions as an ordinary user does even
// when the tests run as root (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its
// effective set), so a node with mode 000 gives the access error a missing udev rule
// would.
class WithoutFileOverride {
public:
    WithoutFileOverride() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, _saved) != 0) throw std::runtime_error("capget failed");
        __user_cap_data_struct reduced[2] = {_saved[0], _saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header, reduced) != 0) throw std::runtime_error("capset failed");
    }
    ~WithoutFileOverride() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, _saved);
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

private:
    __user_cap_data_struct _saved[2]{};
};

}  // namespace sensor::testing
