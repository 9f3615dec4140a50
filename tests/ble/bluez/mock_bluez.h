#pragma once
// The test's side of the mock BlueZ (bluez_mock_template.py): its controls, and a relay that
// plays a simulated sensor through it, so that the backend meets a sensor's real protocol and
// stream over the bus.
#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/sim/sim_sensor.h"

namespace bluez_test {

using Bytes = std::vector<uint8_t>;
using Advertisement = std::map<std::string, sdbus::Variant>;
using GattChar = sdbus::Struct<std::string, std::vector<std::string>>;
using GattService = sdbus::Struct<std::string, std::vector<GattChar>>;
using Gatt = std::vector<GattService>;

// The advertisement fields as BlueZ types them.
Advertisement advertisement(const ble::AdvertisementData& adv);

class MockBluez {
public:
    struct Handlers {
        std::function<void(const std::string& char_path, const std::string& uuid, const Bytes&, const std::string& type)>
            written;
        std::function<void(const std::string& char_path, const std::string& uuid, bool on)> notify_switched;
        std::function<void(const std::string& device_path, bool connected)> connected;
    };

    // Connects to the bus DBUS_SYSTEM_BUS_ADDRESS names.
    MockBluez();
    ~MockBluez();

    // An adapter of this test alone (the mock is shared by the tests that run at once).
    std::string add_own_adapter();
    std::string add_advertiser(const std::string& adapter, const std::string& address, const Advertisement& adv,
                               const Gatt& gatt);
    void refuse_connect(const std::string& device, const std::string& error_name, const std::string& message);
    void offer_acquire_notify(const std::string& device, bool offered);
    void set_mtu(const std::string& device, uint16_t mtu);
    void hold_services(const std::string& device, bool hold);
    void drop_link(const std::string& device);
    // The peripheral notifies; false when nobody subscribed.
    bool notify(const std::string& char_path, const Bytes& value);
    // The same without waiting for the mock (calls from one thread keep their order).
    void notify_async(const std::string& char_path, const Bytes& value);
    // As notify(), from any thread, the signal thread's handlers included: sent over a connection
    // of its own, so a sender never waits for the signal thread's connection while that thread
    // is dispatching (a handler may itself be waiting for the sender, as a simulated sensor's
    // write waits for a notification being delivered). Calls from one thread keep their order.
    void notify_from_any_thread(const std::string& char_path, const Bytes& value);
    void set_value(const std::string& char_path, const Bytes& value);
    std::vector<std::pair<Bytes, std::string>> writes(const std::string& char_path);

    // Returns once no signal is being handed to the handlers it replaces, which may refer to
    // the caller's locals. Not from a handler.
    void set_handlers(Handlers handlers);

private:
    void on_signal(sdbus::Message& msg);
    void relay(sdbus::Message& msg, const Handlers& handlers);

    std::unique_ptr<sdbus::IConnection> _connection;
    std::unique_ptr<sdbus::IProxy> _root;
    std::unique_ptr<sdbus::IConnection> _notify_connection;  // no event loop: calls only
    std::unique_ptr<sdbus::IProxy> _notify_root;
    sdbus::Slot _match;
    std::mutex _mu;
    std::condition_variable _handler_released;
    std::shared_ptr<const Handlers> _handlers = std::make_shared<const Handlers>();  // copied by each signal
};

// Plays `sensor` as a peripheral of the mock: advertises it on `adapter` with its service and
// characteristics, connects it when BlueZ's link comes up, hands it the client's writes and
// subscriptions, and notifies what it sends.
class SensorRelay : public ble::sim::SensorLink, public std::enable_shared_from_this<SensorRelay> {
public:
    static std::shared_ptr<SensorRelay> start(MockBluez& mock, const std::string& adapter,
                                              std::shared_ptr<ble::sim::SimSensor> sensor);
    const std::string& device_path() const { return _device; }
    // Stops relaying and lets go of the sensor (which holds the relay while connected).
    void detach();

    void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) override;
    void on_link_lost() override;

private:
    SensorRelay(MockBluez& mock, std::shared_ptr<ble::sim::SimSensor> sensor) : _mock(mock), _sensor(std::move(sensor)) {}

    MockBluez& _mock;
    std::shared_ptr<ble::sim::SimSensor> _sensor;
    std::string _device;
    std::mutex _mu;
    std::map<std::string, std::string> _char_paths;  // UUID -> path, learnt from the subscriptions
};

}  // namespace bluez_test
