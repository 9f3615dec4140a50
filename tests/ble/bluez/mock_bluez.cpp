/*
 * Drives the mock BlueZ over D-Bus and plays a simulated sensor through it. MockBluez sends its
 * controls as method calls, while signals from org.bluez arrive on an event loop thread that hands
 * them to a replaceable set of handlers. SensorRelay installs such handlers to turn link changes,
 * writes and subscriptions into calls on the sensor, and sends the sensor's notifications back
 * through a second connection. Handlers run on the signal thread, so what they share with other
 * threads is guarded by a mutex, and they must be replaced before anything they refer to goes
 * away.
 */
#include "tests/ble/bluez/mock_bluez.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "sensor/data_path/vorlix/protocol.h"

namespace bluez_test {
namespace {

constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
// Interface of the mock's own signals, Written and NotifySwitched; the control methods are called
// on kMockIface instead.
constexpr const char* kDriverIface = "org.kelvana.MockBluez";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

}  // namespace

// The name, service data and manufacturer data are left out when there are none, while UUIDs and
// RSSI are always set, even to an empty list.
Advertisement advertisement(const ble::AdvertisementData& adv) {
    Advertisement out;
    if (adv.local_name) out["Name"] = sdbus::Variant(*adv.local_name);
    out["UUIDs"] = sdbus::Variant(adv.service_uuids);
    // The variant's D-Bus type follows the C++ type, and BlueZ sends RSSI as a signed 16-bit
    // value; a string there, for one, is ignored by the scan code.
    out["RSSI"] = sdbus::Variant(static_cast<int16_t>(adv.rssi));
    std::map<std::string, sdbus::Variant> service_data;
    for (const auto& [uuid, data] : adv.service_data) service_data[uuid] = sdbus::Variant(data);
    if (!service_data.empty()) out["ServiceData"] = sdbus::Variant(service_data);
    std::map<uint16_t, sdbus::Variant> manufacturer;
    for (const auto& [company, data] : adv.manufacturer_data) manufacturer[company] = sdbus::Variant(data);
    if (!manufacturer.empty()) out["ManufacturerData"] = sdbus::Variant(manufacturer);
    return out;
}

MockBluez::MockBluez() {
    _connection = sdbus::createSystemBusConnection();
    _root = sdbus::createProxy(*_connection, "org.bluez", "/");
    _notify_connection = sdbus::createSystemBusConnection();
    _notify_root = sdbus::createProxy(*_notify_connection, "org.bluez", "/");
    // Matches every signal from org.bluez, those about other tests' devices included, so handlers
    // have to check the path. The match is in place before the loop starts.
    _match = _connection->addMatch("type='signal',sender='org.bluez'", [this](sdbus::Message& msg) { on_signal(msg); });
    _connection->enterEventLoopAsync();
}

// Stops the signal thread before the members go: they are destroyed in reverse order, so _handlers
// and _mu would vanish first under a signal still being handled.
MockBluez::~MockBluez() { _connection->leaveEventLoop(); }

std::string MockBluez::add_own_adapter() {
    static std::atomic<int> counter{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    sdbus::ObjectPath path;
    _root->callMethod("AddAdapter").onInterface(kMockIface).withArguments(name).storeResultsTo(path);
    return path;
}

std::string MockBluez::add_advertiser(const std::string& adapter, const std::string& address, const Advertisement& adv,
                                      const Gatt& gatt) {
    sdbus::ObjectPath path;
    _root->callMethod("AddAdvertiser")
        .onInterface(kMockIface)
        .withArguments(adapter, address, adv, gatt)
        .storeResultsTo(path);
    return path;
}

void MockBluez::refuse_connect(const std::string& device, const std::string& error_name, const std::string& message) {
    // With no result to store, the call goes out as the statement ends and still waits for the
    // reply, so an error reply throws here. The path is wrapped because D-Bus tells object paths
    // from strings; the controls below work the same way.
    _root->callMethod("RefuseConnect").onInterface(kMockIface).withArguments(sdbus::ObjectPath(device), error_name, message);
}

void MockBluez::offer_acquire_notify(const std::string& device, bool offered) {
    _root->callMethod("OfferAcquireNotify").onInterface(kMockIface).withArguments(sdbus::ObjectPath(device), offered);
}

void MockBluez::set_mtu(const std::string& device, uint16_t mtu) {
    _root->callMethod("SetMtu").onInterface(kMockIface).withArguments(sdbus::ObjectPath(device), mtu);
}

void MockBluez::hold_services(const std::string& device, bool hold) {
    _root->callMethod("HoldServices").onInterface(kMockIface).withArguments(sdbus::ObjectPath(device), hold);
}

void MockBluez::drop_link(const std::string& device) {
    _root->callMethod("DropLink").onInterface(kMockIface).withArguments(sdbus::ObjectPath(device));
}

bool MockBluez::notify(const std::string& char_path, const Bytes& value) {
    bool delivered = false;
    _root->callMethod("Notify").onInterface(kMockIface).withArguments(sdbus::ObjectPath(char_path), value).storeResultsTo(delivered);
    return delivered;
}

void MockBluez::set_value(const std::string& char_path, const Bytes& value) {
    _root->callMethod("SetValue").onInterface(kMockIface).withArguments(sdbus::ObjectPath(char_path), value);
}

// Built by hand because the fluent form waits for a reply. With no reply expected, an error in the
// mock goes unnoticed here.
void MockBluez::notify_async(const std::string& char_path, const Bytes& value) {
    auto call = _root->createMethodCall(kMockIface, "Notify");
    call << sdbus::ObjectPath(char_path) << value;
    call.dontExpectReply();
    _root->callMethod(call);
}

void MockBluez::notify_from_any_thread(const std::string& char_path, const Bytes& value) {
    // Waits for the mock's answer: with no event loop on this connection, nothing else would
    // send a message the socket could not take at once.
    // A notification the mock cannot hand on (the subscriber's socket gone) is lost, as one
    // sent without waiting would be.
    try {
        bool delivered = false;
        _notify_root->callMethod("Notify")
            .onInterface(kMockIface)
            .withArguments(sdbus::ObjectPath(char_path), value)
            .storeResultsTo(delivered);
    } catch (const sdbus::Error&) {
    }
}

// Each record is the written value followed by the write type, in the order the mock returns them.
std::vector<std::pair<Bytes, std::string>> MockBluez::writes(const std::string& char_path) {
    std::vector<sdbus::Struct<Bytes, std::string>> records;
    _root->callMethod("GetWrites").onInterface(kMockIface).withArguments(sdbus::ObjectPath(char_path)).storeResultsTo(records);
    std::vector<std::pair<Bytes, std::string>> out;
    for (auto& r : records) out.emplace_back(r.get<0>(), r.get<1>());
    return out;
}

void MockBluez::set_handlers(Handlers handlers) {
    auto next = std::make_shared<const Handlers>(std::move(handlers));
    std::unique_lock lock(_mu);
    auto replaced = std::exchange(_handlers, std::move(next));
    // Each signal in progress holds a copy of the old pointer. With one running the count is 2 and
    // this waits; once the copy is dropped the count is 1, this local alone, and the old handlers
    // can be destroyed. A handler calling this would wait for itself.
    _handler_released.wait(lock, [&] { return replaced.use_count() == 1; });
}

void MockBluez::on_signal(sdbus::Message& msg) {
    std::shared_ptr<const Handlers> current;
    {
        std::lock_guard lock(_mu);
        current = _handlers;
    }
    // Runs without the lock, so a handler may take its time or wait for another thread without
    // blocking whoever needs _mu.
    relay(msg, *current);
    {
        std::lock_guard lock(_mu);
        // Dropped under the lock: otherwise the count could fall between the waiter's check and
        // its sleep, and the wake-up would be missed.
        current.reset();
    }
    _handler_released.notify_all();
}

// Arguments must be read in the order the signal carries them. A signal whose handler is not set
// is skipped unread.
void MockBluez::relay(sdbus::Message& msg, const Handlers& handlers) {
    try {
        const std::string iface = msg.getInterfaceName();
        const std::string member = msg.getMemberName();
        if (iface == kDriverIface && member == "Written" && handlers.written) {
            std::string uuid, type;
            Bytes value;
            msg >> uuid >> value >> type;
            handlers.written(msg.getPath(), uuid, value, type);
        } else if (iface == kDriverIface && member == "NotifySwitched" && handlers.notify_switched) {
            std::string uuid;
            bool on = false;
            msg >> uuid >> on;
            handlers.notify_switched(msg.getPath(), uuid, on);
        } else if (iface == kPropertiesIface && member == "PropertiesChanged" && handlers.connected) {
            std::string changed_iface;
            std::map<std::string, sdbus::Variant> values;
            std::vector<std::string> dropped;
            msg >> changed_iface >> values >> dropped;
            auto it = values.find("Connected");
            // PropertiesChanged is shared by all interfaces and lists just what changed, so both
            // the interface and the presence of Connected are checked.
            if (changed_iface == "org.bluez.Device1" && it != values.end())
                handlers.connected(msg.getPath(), it->second.get<bool>());
        }
    } catch (const std::exception& e) {
        // A failing relay shows as a test failure elsewhere; the bus thread must go on.
        std::fprintf(stderr, "mock relay: %s\n", e.what());
    }
}

std::shared_ptr<SensorRelay> SensorRelay::start(MockBluez& mock, const std::string& adapter,
                                                std::shared_ptr<ble::sim::SimSensor> sensor) {
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<SensorRelay> relay(new SensorRelay(mock, sensor));
    const bool rfstar = sensor->profile().family == ble::sim::Family::RFSTAR;
    const std::string service = rfstar ? sensor::vorlix::gatt::RFSTAR_SERVICE_GUID : sensor::vorlix::gatt::SERVICE_GUID;
    Gatt gatt{GattService(service, std::vector<GattChar>{
                                       GattChar(sensor->cmd_char(), std::vector<std::string>{"write", "write-without-response", "notify"}),
                                       GattChar(sensor->data_char(), std::vector<std::string>{"notify"}),
                                   })};
    // The mock keeps the handlers, so a strong pointer in them would keep the relay alive until
    // they were replaced. Each handler locks the weak one and does nothing once the relay is gone.
    std::weak_ptr<SensorRelay> weak = relay;
    MockBluez::Handlers handlers;
    handlers.connected = [weak](const std::string& device, bool up) {
        auto self = weak.lock();
        if (!self || device != self->_device) return;
        if (up) self->_sensor->connect(self);
        else self->_sensor->disconnect(self.get());
    };
    handlers.written = [weak](const std::string& path, const std::string& uuid, const Bytes& value, const std::string& type) {
        auto self = weak.lock();
        // A prefix test: the characteristic must lie below this device's path. The added slash
        // keeps a device whose path merely begins with the same text from matching.
        if (!self || path.rfind(self->_device + "/", 0) != 0) return;
        self->_sensor->write(self.get(), uuid, value, type == "request");
    };
    handlers.notify_switched = [weak](const std::string& path, const std::string& uuid, bool on) {
        auto self = weak.lock();
        if (!self || path.rfind(self->_device + "/", 0) != 0) return;
        {
            std::lock_guard lock(self->_mu);
            // Recorded before the sensor is told, so that a notification it sends at once already
            // finds its path.
            self->_char_paths[uuid] = path;
        }
        self->_sensor->set_notify(self.get(), uuid, on);
    };
    std::string leaf = "/dev_" + sensor->address();
    std::replace(leaf.begin(), leaf.end(), ':', '_');
    // Set before the handlers are installed, since they read it on the signal thread. Address
    // C0:00:00:00:07:01 gives the leaf /dev_C0_00_00_00_07_01.
    relay->_device = adapter + leaf;
    mock.set_handlers(std::move(handlers));
    // Handlers are in place before the device appears, so no early connection is missed. The path
    // was predicted above, and a mismatch would make the handlers ignore the device, hence the
    // throw.
    if (mock.add_advertiser(adapter, sensor->address(), advertisement(sensor->advertisement()), gatt) != relay->_device)
        throw std::logic_error("the mock put the device elsewhere");
    return relay;
}

// Drops the value if the client has never switched notifications for this UUID, as no path is
// known yet. The path is copied so that the lock is not held during the send, which waits for the
// mock.
void SensorRelay::on_notify(const std::string& uuid, std::vector<uint8_t> bytes) {
    std::string path;
    {
        std::lock_guard lock(_mu);
        auto it = _char_paths.find(uuid);
        if (it == _char_paths.end()) return;
        path = it->second;
    }
    _mock.notify_from_any_thread(path, bytes);
}

void SensorRelay::detach() {
    // Handlers go first: the call waits out one in progress, so no late signal can connect the
    // sensor again after the disconnect. For the same reason this must not be called from a
    // handler.
    _mock.set_handlers({});
    _sensor->disconnect(this);
}

void SensorRelay::on_link_lost() { _mock.drop_link(_device); }

}  // namespace bluez_test
