#include "ble/bluez/bluez_bus.h"

#include <cstdlib>

#include "ble/stack_log/stack_log.h"
#include "kelvana/trace_log.h"

namespace ble::bluez {
namespace {

constexpr std::string_view TAG = "BluezBus";  // the radio coming and going: the kit's own lines
constexpr ble::StackLogger BUS_LOG{"rudiz.bluez.bus"};
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr auto kManagedObjectsLimit = std::chrono::seconds(10);

using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, Properties>>;

bool at_or_below(const std::string& path, const std::string& root) {
    if (root.empty() || path == root) return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::exception_ptr bus_error(const sdbus::Error& error) {
    return std::make_exception_ptr(BusCallError(error.getName(), error.getMessage()));
}

namespace {

std::map<std::string, Interfaces> managed_objects(sdbus::IConnection& connection) {
    auto root = sdbus::createProxy(connection, kService, "/");
    ManagedObjects objects;
    root->callMethod("GetManagedObjects").onInterface(kObjectManagerIface).withTimeout(kManagedObjectsLimit).storeResultsTo(objects);
    std::map<std::string, Interfaces> out;
    for (auto& [path, interfaces] : objects) out[path] = std::move(interfaces);
    return out;
}

}  // namespace

std::map<std::string, Interfaces> BluezBus::read_objects() {
    auto connection = sdbus::createSystemBusConnection();
    return managed_objects(*connection);
}

namespace {

// Every connection ever opened; none is destroyed, so no bus thread meets a dead one.
struct OpenBuses {
    std::mutex mu;
    std::shared_ptr<BluezBus> current;
    std::vector<std::shared_ptr<BluezBus>> all;
};

OpenBuses& open_buses() {
    static auto* buses = new OpenBuses();
    return *buses;
}

}  // namespace

std::shared_ptr<BluezBus> BluezBus::shared() {
    auto& buses = open_buses();
    std::lock_guard lock(buses.mu);
    if (buses.current && buses.current->_alive.load()) return buses.current;
    std::shared_ptr<BluezBus> bus(new BluezBus());
    bus->_connection = sdbus::createSystemBusConnection();
    // Registered before the first read, so that no change between the read and the loop is lost.
    // The handlers may use `this`: a bus is never destroyed.
    BluezBus* self = bus.get();
    bus->_match = bus->_connection->addMatch(std::string("type='signal',sender='") + kService + "'",
                                             [self](sdbus::Message& msg) { self->on_signal(msg); });
    bus->_owner_match = bus->_connection->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='") + kService + "'",
        [self](sdbus::Message& msg) { self->on_owner_changed(msg); });
    try {
        bus->_objects = managed_objects(*bus->_connection);
    } catch (const sdbus::Error& e) {
        // No BlueZ on this bus (yet): the mirror starts empty and fills from its signals.
        BUS_LOG.d("no objects read from " + std::string(kService) + ": " + e.getName() + ": " + e.getMessage());
    }
    // Our own thread rather than the library's: the library's lets the error of a lost bus
    // end the process.
    bus->_loop_thread = std::thread([self] { self->run_loop(); });
    if (buses.all.empty()) {
        // The bus threads must be gone before the libraries they run in tear down their
        // statics at exit; the connections themselves stay.
        std::atexit([] {
            auto& open = open_buses();
            std::lock_guard lock(open.mu);
            for (auto& b : open.all) b->stop_loop();
        });
    }
    buses.all.push_back(bus);
    buses.current = bus;
    return bus;
}

void BluezBus::run_loop() {
    try {
        _connection->enterEventLoop();
    } catch (const std::exception& e) {
        sensor::TraceLog::w(TAG, std::string("system bus connection lost: ") + e.what());
    } catch (...) {
        sensor::TraceLog::w(TAG, "system bus connection lost");
    }
    if (_stopping.load()) return;
    // The bus is gone, and BlueZ with it for us: every object is gone, so that links report
    // their loss. The next user opens a new connection.
    _alive = false;
    forget_all_objects();
}

void BluezBus::stop_loop() {
    _stopping = true;
    try {
        _connection->leaveEventLoop();
    } catch (...) {
    }
    if (_loop_thread.joinable()) _loop_thread.join();
}

void BluezBus::forget_all_objects() {
    std::vector<BusChange> removals;
    {
        std::lock_guard lock(_mu);
        for (const auto& [path, interfaces] : _objects)
            for (const auto& [iface, props] : interfaces) removals.push_back({BusChange::Kind::removed, path, iface, {}, {}});
    }
    apply_all(std::move(removals));
}

BluezBus::~BluezBus() {
    stop_loop();
    // The proxies (and their pending calls) go before the connection they use.
    _proxies.clear();
    _match = {};
    _owner_match = {};
}

std::optional<Properties> BluezBus::properties(const std::string& path, const std::string& interface) const {
    std::lock_guard lock(_mu);
    auto object = _objects.find(path);
    if (object == _objects.end()) return std::nullopt;
    auto iface = object->second.find(interface);
    if (iface == object->second.end()) return std::nullopt;
    return iface->second;
}

std::vector<std::string> BluezBus::paths_with(const std::string& interface, const std::string& under) const {
    std::vector<std::string> paths;
    std::lock_guard lock(_mu);
    for (const auto& [path, interfaces] : _objects)
        if (interfaces.count(interface) && at_or_below(path, under) && path != under) paths.push_back(path);
    return paths;
}

uint64_t BluezBus::listen(std::string path, Listener listener) {
    std::lock_guard lock(_mu);
    const uint64_t id = _next_listener++;
    _listeners.emplace(id, std::make_pair(std::move(path), std::make_shared<Listener>(std::move(listener))));
    return id;
}

void BluezBus::unlisten(uint64_t id) {
    std::lock_guard lock(_mu);
    _listeners.erase(id);
}

sdbus::IProxy& BluezBus::proxy(const std::string& path) {
    std::lock_guard lock(_mu);
    auto& slot = _proxies[path];
    if (!slot) slot = sdbus::createProxy(*_connection, kService, path);
    return *slot;
}

asio::awaitable<void> BluezBus::call_void(std::string path, std::string interface, std::string method, Filler fill,
                                          std::chrono::milliseconds timeout) {
    std::function<NoValue(sdbus::MethodReply&)> parse = [](sdbus::MethodReply&) { return NoValue{}; };
    co_await call<NoValue>(std::move(path), std::move(interface), std::move(method), std::move(fill), std::move(parse),
                           timeout);
}

void BluezBus::send(const std::string& path, const std::string& interface, const std::string& method, Filler fill) {
    try {
        auto& target = proxy(path);
        auto call = target.createMethodCall(interface, method);
        if (fill) fill(call);
        call.dontExpectReply();
        target.callMethod(call);
    } catch (const std::exception& e) {
        BUS_LOG.w(method + " on " + path + " not sent: " + e.what());
    }
}

void BluezBus::on_signal(sdbus::Message& msg) {
    // The library drops exceptions that leave a handler without a word: none may leave.
    try {
        const std::string iface = msg.getInterfaceName();
        const std::string member = msg.getMemberName();
        std::vector<BusChange> changes;
        if (iface == kObjectManagerIface && member == "InterfacesAdded") {
            sdbus::ObjectPath path;
            std::map<std::string, Properties> interfaces;
            msg >> path >> interfaces;
            for (auto& [name, props] : interfaces)
                changes.push_back({BusChange::Kind::added, path, name, std::move(props), {}});
        } else if (iface == kObjectManagerIface && member == "InterfacesRemoved") {
            sdbus::ObjectPath path;
            std::vector<std::string> names;
            msg >> path >> names;
            for (auto& name : names) changes.push_back({BusChange::Kind::removed, path, name, {}, {}});
        } else if (iface == kPropertiesIface && member == "PropertiesChanged") {
            std::string changed_iface;
            Properties values;
            std::vector<std::string> dropped;
            msg >> changed_iface >> values >> dropped;
            changes.push_back({BusChange::Kind::changed, msg.getPath(), changed_iface, std::move(values), std::move(dropped)});
        }
        if (!changes.empty()) apply_all(std::move(changes));
    } catch (const std::exception& e) {
        BUS_LOG.w(std::string("signal not understood: ") + e.what());
    } catch (...) {
        BUS_LOG.w("signal not understood");
    }
}

void BluezBus::on_owner_changed(sdbus::Message& msg) {
    try {
        std::string name, old_owner, new_owner;
        msg >> name >> old_owner >> new_owner;
        if (name != kService || !new_owner.empty()) return;
        // BlueZ went away without removing its objects: every one of them is gone, so that
        // links report their loss. A BlueZ that comes back announces its objects anew.
        sensor::TraceLog::w(TAG, "BlueZ left the system bus");
        forget_all_objects();
    } catch (const std::exception& e) {
        BUS_LOG.w(std::string("name change not understood: ") + e.what());
    } catch (...) {
        BUS_LOG.w("name change not understood");
    }
}

void BluezBus::apply_all(std::vector<BusChange> changes) {
    for (const auto& change : changes) {
        apply(change);
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard lock(_mu);
            for (const auto& [id, entry] : _listeners)
                if (at_or_below(change.path, entry.first)) listeners.push_back(entry.second);
        }
        for (const auto& listener : listeners) {
            try {
                (*listener)(change);
            } catch (const std::exception& e) {
                BUS_LOG.w(std::string("listener failed: ") + e.what());
            } catch (...) {
                BUS_LOG.w("listener failed");
            }
        }
    }
}

void BluezBus::apply(const BusChange& change) {
    std::lock_guard lock(_mu);
    switch (change.kind) {
        case BusChange::Kind::added: {
            auto& props = _objects[change.path][change.interface];
            for (const auto& [key, value] : change.values) props[key] = value;
            break;
        }
        case BusChange::Kind::removed: {
            auto object = _objects.find(change.path);
            if (object == _objects.end()) break;
            object->second.erase(change.interface);
            if (object->second.empty()) _objects.erase(object);
            break;
        }
        case BusChange::Kind::changed: {
            auto object = _objects.find(change.path);
            // Changes of objects BlueZ has not announced are not mirrored.
            if (object == _objects.end()) break;
            auto iface = object->second.find(change.interface);
            if (iface == object->second.end()) break;
            for (const auto& [key, value] : change.values) iface->second[key] = value;
            for (const auto& key : change.dropped) iface->second.erase(key);
            break;
        }
    }
}

}  // namespace ble::bluez
