#pragma once
// One connection to BlueZ on the system bus: a mirror of its objects (kept from
// GetManagedObjects and the ObjectManager and PropertiesChanged signals), listeners for
// changes under an object path, and method calls awaitable from any Asio loop.
//
// The connection is processed on its own thread. Listeners run on that thread, outside
// the mirror's lock; everything they do must be short and must not throw (what does
// throw is caught and logged: the library would swallow it silently).
#include <sdbus-c++/sdbus-c++.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ble/central/gatt_client.h"

namespace ble::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;

struct BusChange {
    enum class Kind { added, removed, changed };
    Kind kind;
    std::string path;
    std::string interface;
    Properties values;                 // added: the interface's properties; changed: the new values
    std::vector<std::string> dropped;  // changed: invalidated properties
};

// A D-Bus error reply, as the BLE layer reports it.
class BusCallError : public ble::BleError {
public:
    BusCallError(std::string name, const std::string& message)
        : ble::BleError(name + ": " + message), _name(std::move(name)) {}
    const std::string& name() const { return _name; }

private:
    std::string _name;
};

// The value of `key` in `props` as T, or nothing when absent or of another type.
template <typename T>
std::optional<T> property(const Properties& props, const std::string& key) {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    try {
        if (!it->second.containsValueOfType<T>()) return std::nullopt;
        return it->second.get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct NoValue {};

class BluezBus : public std::enable_shared_from_this<BluezBus> {
public:
    using Listener = std::function<void(const BusChange&)>;
    using Filler = std::function<void(sdbus::MethodCall&)>;

    // The process's connection, opened on first use and never destroyed, so that no bus thread
    // ever meets a destroyed connection; a connection the bus dropped is replaced on the next
    // call. Throws sdbus::Error when there is no bus (a later call tries again); a bus without
    // BlueZ gives an empty mirror.
    static std::shared_ptr<BluezBus> shared();
    // BlueZ's objects on the system bus, read once over a connection of its own.
    static std::map<std::string, Interfaces> read_objects();
    ~BluezBus();
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    std::optional<Properties> properties(const std::string& path, const std::string& interface) const;
    std::vector<std::string> paths_with(const std::string& interface, const std::string& under = {}) const;

    // `listener` sees every change of an object at `path` or below it, from registration on.
    uint64_t listen(std::string path, Listener listener);
    void unlisten(uint64_t id);

    // Calls `method` and awaits the reply, parsed by `parse` on the bus thread. Completes on
    // the awaiting coroutine's executor; a D-Bus error arrives as BusCallError. Cancelling the
    // awaiting coroutine completes it at once with operation_aborted; the reply is then dropped.
    template <typename T>
    asio::awaitable<T> call(std::string path, std::string interface, std::string method, Filler fill,
                            std::function<T(sdbus::MethodReply&)> parse, std::chrono::milliseconds timeout);

    // A call whose reply carries nothing the caller needs.
    asio::awaitable<void> call_void(std::string path, std::string interface, std::string method, Filler fill,
                                    std::chrono::milliseconds timeout);

    // Sends a call whose reply nobody waits for (best-effort clean-up). Never throws.
    void send(const std::string& path, const std::string& interface, const std::string& method, Filler fill = {});

private:
    BluezBus() = default;
    sdbus::IProxy& proxy(const std::string& path);
    void on_signal(sdbus::Message& msg);
    void on_owner_changed(sdbus::Message& msg);
    void run_loop();
    void stop_loop();
    // Reports every mirrored object removed (BlueZ or the bus went away).
    void forget_all_objects();
    void apply(const BusChange& change);
    void apply_all(std::vector<BusChange> changes);

    template <typename T, typename Handler>
    void start_call(Handler handler, const std::string& path, const std::string& interface, const std::string& method,
                    const Filler& fill, std::function<T(sdbus::MethodReply&)> parse, std::chrono::milliseconds timeout);

    std::unique_ptr<sdbus::IConnection> _connection;
    sdbus::Slot _match;
    sdbus::Slot _owner_match;
    std::thread _loop_thread;
    std::atomic<bool> _alive{true};
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mu;
    std::map<std::string, Interfaces> _objects;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> _proxies;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Listener>>> _listeners;
    uint64_t _next_listener = 1;
};

// The D-Bus error in the form the BLE layer reports.
std::exception_ptr bus_error(const sdbus::Error& error);

template <typename T, typename Handler>
void BluezBus::start_call(Handler handler, const std::string& path, const std::string& interface,
                          const std::string& method, const Filler& fill, std::function<T(sdbus::MethodReply&)> parse,
                          std::chrono::milliseconds timeout) {
    // The completion is claimed once: by the reply, by a failure to send, or by cancellation.
    struct Pending {
        explicit Pending(Handler h) : handler(std::move(h)) {}
        std::atomic<bool> claimed{false};
        std::optional<Handler> handler;
        // The handle `callMethod` returns refers to the call's record, which the library
        // frees on the bus thread right after the reply handler, once that handle is gone
        // too. The two ends meet through the library's reference counts, which the thread
        // checker cannot see, so the handle is dropped only where the free is ordered after
        // the drop: by the reply handler on the bus thread, or, when the reply came first, by
        // the caller once the library's bus lock shows the handler's turn over.
        std::mutex handle_mutex;
        std::optional<sdbus::PendingAsyncCall> handle;  // left for the reply handler to drop
        bool replied = false;

        void drop_handle_at_reply() {
            std::optional<sdbus::PendingAsyncCall> dropped;
            std::lock_guard lock(handle_mutex);
            replied = true;
            dropped.swap(handle);
        }
        // False when the reply came first: the caller then keeps the handle.
        bool leave_handle(sdbus::PendingAsyncCall& returned) {
            std::lock_guard lock(handle_mutex);
            if (replied) return false;
            handle = std::move(returned);
            return true;
        }
    };
    auto pending = std::make_shared<Pending>(std::move(handler));
    auto executor = asio::get_associated_executor(*pending->handler);
    auto complete = [pending, executor](std::exception_ptr error, T value) {
        if (pending->claimed.exchange(true)) return;
        asio::post(executor, [pending, error, value = std::move(value)]() mutable {
            auto h = std::move(*pending->handler);
            pending->handler.reset();
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(error, std::move(value));
        });
    };
    auto slot = asio::get_associated_cancellation_slot(*pending->handler);
    if (slot.is_connected()) {
        slot.assign([complete](asio::cancellation_type) {
            complete(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), T{});
        });
    }
    try {
        auto& target = proxy(path);
        auto call = target.createMethodCall(interface, method);
        if (fill) fill(call);
        sdbus::PendingAsyncCall handle = target.callMethod(
            call,
            [pending, complete, parse = std::move(parse)](sdbus::MethodReply& reply, const sdbus::Error* error) {
                pending->drop_handle_at_reply();
                try {
                    if (error) complete(bus_error(*error), T{});
                    else complete(nullptr, parse(reply));
                } catch (...) {
                    complete(std::current_exception(), T{});
                }
            },
            std::chrono::duration_cast<std::chrono::microseconds>(timeout));
        // The reply's turn on the bus thread holds the library's bus lock, which this call
        // takes too; the handle is dropped after it.
        if (!pending->leave_handle(handle)) _connection->getEventLoopPollData();
    } catch (const sdbus::Error& e) {
        complete(bus_error(e), T{});
    } catch (...) {
        complete(std::current_exception(), T{});
    }
}

template <typename T>
asio::awaitable<T> BluezBus::call(std::string path, std::string interface, std::string method, Filler fill,
                                  std::function<T(sdbus::MethodReply&)> parse, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    auto init = [self, path, interface, method, fill, parse, timeout](auto handler) {
        self->start_call<T>(std::move(handler), path, interface, method, fill, parse, timeout);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(init), asio::use_awaitable);
}


}  // namespace ble::bluez
