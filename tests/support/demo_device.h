#pragma once
// One sensor driven in the test's own process the way the worker drives it: a device
// client with capture recording on a shared client loop, a command loop and a data loop
// of its own, and the data context that configures the device and decodes its stream.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central/advertisement.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"
#include "kelvana/device_enums.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"

namespace sensor {
class DeviceSessionDataCtx;
namespace vorlix {
class Vorlix;
}
}  // namespace sensor

namespace kelvana {

// How a device family is reached: its chip type, command and data characteristics,
// and whether its responses travel in the universal stream.
struct DeviceFamily {
    sensor::BLEChipType chip = sensor::BLEChipType::Unknown;
    std::string cmd_char;
    std::string data_char;
    bool universal = false;
};

// The family an advertisement announces through its service data, if any.
std::optional<DeviceFamily> family_of(const ble::AdvertisementData& adv);

// The name a device goes by: its advertised name, else its device name, else its address.
std::string advertised_name(const ble::DiscoveredDevice& found);

// A failure as the demo prints it; time-outs and cancellations carry no text of their own.
std::string describe_failure(const std::exception_ptr& error);

struct DemoLimits {
    std::chrono::seconds operation{30};  // connect, init, start, stop, disconnect
    std::chrono::seconds join{3};        // a loop thread or the consumer ending
    sensor::DataCtxClock data_ctx;       // the data context's time limits and retry pauses
};

class DemoDevice {
public:
    using OnBatches = std::function<void(const std::vector<sensor::SignalBatchPtr>&)>;

    DemoDevice(ble::DiscoveredDevice found, DeviceFamily family, std::shared_ptr<sensor::EventLoop> client_loop,
               DemoLimits limits = {});
    // Closes what is still open and stops the device's loops.
    ~DemoDevice();
    DemoDevice(const DemoDevice&) = delete;
    DemoDevice& operator=(const DemoDevice&) = delete;

    const std::string& name() const { return _name; }
    const std::string& mac() const { return _mac; }
    const DeviceFamily& family() const { return _family; }
    const std::string& capture_path() const { return _capture_path; }
    bool link_lost() const { return _link_lost->load(); }

    // Connects with the capture going to `capture_path`, builds the data context and
    // starts its consumer. Each step throws when it fails or runs out of time.
    void connect(const std::string& capture_path, OnBatches on_batches);
    void init(int package_count);
    void start();
    void stop();
    // Closes the data context (which ends the capture) and disconnects. Never throws;
    // returns what went wrong, if anything.
    std::optional<std::string> close();

private:
    template <typename T>
    T await_on_command_loop(asio::awaitable<T> op);

    ble::DiscoveredDevice _found;
    DeviceFamily _family;
    std::string _name;
    std::string _mac;
    DemoLimits _limits;
    std::string _capture_path;
    std::shared_ptr<sensor::EventLoop> _client_loop;
    std::shared_ptr<sensor::EventLoop> _command_loop;
    std::shared_ptr<sensor::EventLoop> _data_loop;
    sensor::DaemonThread _command_thread;
    sensor::DaemonThread _data_thread;
    std::shared_ptr<sensor::vorlix::Vorlix> _client;
    std::shared_ptr<sensor::DeviceSessionDataCtx> _ctx;
    std::optional<sensor::Future<void>> _consumer;
    std::shared_ptr<std::atomic<bool>> _link_lost = std::make_shared<std::atomic<bool>>(false);
    bool _closed = false;
};

}  // namespace kelvana
