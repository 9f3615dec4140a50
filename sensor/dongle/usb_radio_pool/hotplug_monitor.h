#pragma once
// Watches the USB bus for dongles coming and going. A thread of its own waits for the
// USB library's hot-plug events (or polls where there are none), enumerates the usable
// dongles once per wake-up after a settling pause, and reports every changed list.
// An enumeration that failed is no list at all: it is never compared or reported, so a
// transient USB error cannot read as every dongle gone.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/dongle/usb_radio_pool/backend_selection.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/dongle/usb_radio_pool/hotplug_usb.h"

namespace sensor::usb_radio_pool {

struct HotplugTiming {
    // Each event-handling wait in hot-plug mode, the pause between polls, the back-off after an error.
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(2000);
    // Settling pause between a hot-plug wake-up and its enumeration.
    std::chrono::nanoseconds debounce = std::chrono::milliseconds(400);
};

struct HotplugDeps {
    HotplugUsb* usb = nullptr;  // the system's when null
    // Enumeration on the given context (none: a temporary one); the real discovery by default.
    std::function<DongleDetection(UsbContext*)> detect;
    // Every pause of the thread; a plain sleep by default.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

class DongleHotplugMonitor {
public:
    using OnChange = std::function<void(const std::vector<std::string>& specs,
                                        const std::map<std::string, std::string>& topo_map)>;
    static constexpr const char* THREAD_NAME = "DongleHotplugMonitor";

    DongleHotplugMonitor(OnChange on_change, std::vector<std::string> initial_specs, HotplugTiming timing = {},
                         HotplugDeps deps = {});
    ~DongleHotplugMonitor();
    DongleHotplugMonitor(const DongleHotplugMonitor&) = delete;
    DongleHotplugMonitor& operator=(const DongleHotplugMonitor&) = delete;

    // Starts the thread; std::logic_error when started before.
    void start();
    // Asks the thread to end at its next look at the flag; returns at once.
    void stop();
    // Waits up to `limit` for the thread to end (tests); true when it has.
    bool join_for(std::chrono::nanoseconds limit);

private:
    struct State;
    std::shared_ptr<State> _state;
    DaemonThread _thread;
};

// A monitor (not started), or none when the native backend is forced, a fixed transport
// is set, or the USB library binding is missing.
std::shared_ptr<DongleHotplugMonitor> create_hotplug_monitor(DongleHotplugMonitor::OnChange on_change,
                                                             std::vector<std::string> initial_specs,
                                                             const BackendEnvironment& env = BackendEnvironment::system(),
                                                             HotplugTiming timing = {}, HotplugDeps deps = {});

}  // namespace sensor::usb_radio_pool
