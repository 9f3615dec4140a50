// A GATT client over a BlueZ Device1 object and its characteristic objects.
//
// Notifications come through AcquireNotify's socket where BlueZ offers one (one
// notification per packet, read on the client's loop), else as changes of the
// characteristic's Value property. Link loss is the device's Connected turning false
// (or the object going away); it is reported once per successful connect.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "ble/bluez/bluez_backend.h"
#include "ble/stack_log/stack_log.h"

namespace ble::bluez {
namespace {

constexpr ble::StackLogger CLIENT_LOG{"rudiz.bluez.client"};
// Also the floor for reported values: a smaller MTU, or none at all, leaves the client at this
// one.
constexpr int kDefaultMtu = 23;
// The largest attribute value plus room: one notification always fits one read.
constexpr size_t kNotifyBufferSize = 1024;

using Bytes = std::vector<uint8_t>;

// A handler's standard exception stops here, so it neither unwinds into the loop's run nor keeps
// the pipe from starting its next read.
void run_callback(const NotifyCallback& callback, std::span<const uint8_t> bytes, const std::string& address) {
    try {
        callback(bytes);
    } catch (const std::exception& e) {
        CLIENT_LOG.e(address + ": notification handler failed: " + e.what());
    }
}

// AcquireNotify's socket, read on the client's loop. Everything here runs on that loop.
class NotifyPipe : public std::enable_shared_from_this<NotifyPipe> {
public:
    // The descriptor takes ownership of `fd` and closes it, so the caller must have released it
    // from any other owner first.
    NotifyPipe(asio::io_context& loop, int fd, NotifyCallback callback, std::string address)
        : _descriptor(loop, fd), _callback(std::move(callback)), _address(std::move(address)) {}

    void read_next() {
        // The handler holds a shared pointer to the pipe, which keeps the buffer alive while a
        // read is pending, even after the subscription is gone. The next read starts once the
        // callback has returned, so the bytes it sees are not overwritten under it; they are valid
        // for that call alone, and a callback must copy what it wants to keep.
        _descriptor.async_read_some(asio::buffer(_buffer), [self = shared_from_this()](std::error_code ec, size_t n) {
            // End of file: BlueZ let go (link down or notifications stopped); the link's
            // state arrives through the device's properties.
            if (ec) return;
            run_callback(self->_callback, std::span<const uint8_t>(self->_buffer.data(), n), self->_address);
            self->read_next();
        });
    }

    void close() {
        std::error_code ec;
        // Closing cancels a pending read. Its handler then gets an error, starts no further read
        // and lets go of its reference to the pipe.
        _descriptor.close(ec);
    }

private:
    asio::posix::stream_descriptor _descriptor;
    std::array<uint8_t, kNotifyBufferSize> _buffer{};
    NotifyCallback _callback;
    std::string _address;
};

struct Subscription {
    std::string path;
    // Empty when `pipe` is set, because the pipe carries the callback itself.
    NotifyCallback callback;
    std::shared_ptr<NotifyPipe> pipe;  // null: Value property changes
};

// The state shared with the bus thread's listener and with posted work.
struct LinkState : std::enable_shared_from_this<LinkState> {
    LinkState(std::shared_ptr<BluezBus> bus, std::string path, std::string address, BluezTiming timing,
              asio::io_context& loop)
        : bus(std::move(bus)), path(std::move(path)), address(std::move(address)), timing(timing), loop(&loop) {}

    const std::shared_ptr<BluezBus> bus;
    const std::string path;
    const std::string address;
    const BluezTiming timing;

    // Guards the mutable members below, which both the bus thread and the client's loop touch.
    // User callbacks are copied out and run without it, so they may call back into the client.
    std::mutex mu;
    asio::io_context* loop;  // null once the client is gone
    bool connected = false;
    // Set when the disconnect callback has been queued or the client is being destroyed; a
    // successful connect clears it.
    bool reported = false;
    bool link_down = false;  // Connected seen false since the current connect began
    int mtu = kDefaultMtu;
    // Keys are in lower case, as read_gatt_database_locked stores them and char_path looks them
    // up.
    std::map<std::string, std::string> chars;  // UUID -> object path
    std::map<std::string, Subscription> subscriptions;  // by UUID
    std::function<void()> on_disconnected;
    // Counts calls of wake, so that a connect can tell whether something changed between reading
    // the properties and going to sleep.
    uint64_t change_count = 0;
    std::shared_ptr<asio::steady_timer> waiter;  // a connect waiting for a change

    // On the bus thread.
    void on_change(const BusChange& change) {
        if (change.path == path && change.interface == kDeviceIface) {
            const bool gone = change.kind == BusChange::Kind::removed;
            auto connected_now = property<bool>(change.values, "Connected");
            // An update without Connected, such as one of signal strength, gives no value here and
            // does not count as a loss. link_lost comes before wake so that a connect roused by
            // this change already finds link_down set.
            if (gone || (connected_now && !*connected_now)) link_lost();
            wake();
        } else if (change.interface == kCharIface && change.kind == BusChange::Kind::changed) {
            if (auto value = property<Bytes>(change.values, "Value")) deliver_value(change.path, std::move(*value));
        }
    }

    void wake() {
        std::lock_guard lock(mu);
        ++change_count;
        // The cancel is posted because a timer must not be used from two threads at once. The
        // captured pointer keeps the timer valid even if the connect ends before the cancel runs.
        if (waiter) asio::post(waiter->get_executor(), [w = waiter] { w->cancel(); });
    }

    void deliver_value(const std::string& char_path, Bytes bytes) {
        std::lock_guard lock(mu);
        if (!connected || !loop) return;
        for (const auto& [uuid, sub] : subscriptions) {
            // A subscription with a pipe gets its data from the socket, so a Value change must not
            // deliver it a second time.
            if (sub.path != char_path || sub.pipe) continue;
            asio::post(*loop, [self = shared_from_this(), uuid = uuid, bytes = std::move(bytes)] {
                NotifyCallback callback;
                {
                    std::lock_guard lock(self->mu);
                    auto it = self->subscriptions.find(uuid);
                    // Checked again because the link may have gone, or the subscription been
                    // stopped or moved to a pipe, between the posting on the bus thread and this
                    // run on the loop.
                    if (!self->connected || it == self->subscriptions.end() || it->second.pipe) return;
                    callback = it->second.callback;
                }
                run_callback(callback, bytes, self->address);
            });
            // The bytes were moved into the posted work, so the search has to end with the first
            // match.
            return;
        }
    }

    // Marks the link down at once and runs the disconnect callback once, on the loop.
    void link_lost() {
        std::lock_guard lock(mu);
        link_down = true;
        // During a connect there is no established link to report: link_down alone is left behind,
        // and connect turns it into an exception.
        if (!connected) return;
        connected = false;
        close_pipes_locked();
        if (reported || !loop) return;
        reported = true;
        asio::post(*loop, [self = shared_from_this()] {
            std::function<void()> callback;
            {
                std::lock_guard lock(self->mu);
                // Read when the work runs, not when it was posted. A callback replaced in between
                // is honoured, and a client destroyed in between has cleared it, so nothing is
                // called.
                callback = self->on_disconnected;
            }
            if (!callback) return;
            try {
                callback();
            } catch (const std::exception& e) {
                CLIENT_LOG.e(self->address + ": disconnect handler failed: " + e.what());
            }
        });
    }

    // Call with `mu` held and before `loop` is set to null, or the pipes would not be closed here.
    // The closes are posted because pipes are used on the loop alone; each posted closure keeps
    // its pipe alive after the map is cleared.
    void close_pipes_locked() {
        for (auto& [uuid, sub] : subscriptions)
            if (sub.pipe && loop) asio::post(*loop, [pipe = sub.pipe] { pipe->close(); });
        subscriptions.clear();
    }
};

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

class BluezGattClient : public ble::GattClient {
public:
    BluezGattClient(std::shared_ptr<BluezBus> bus, std::string path, std::string address, BluezTiming timing,
                    asio::io_context& loop)
        : _state(std::make_shared<LinkState>(std::move(bus), std::move(path), std::move(address), timing, loop)) {
        // The bus keeps the listener and the state keeps the bus, so a strong pointer would tie
        // them in a cycle. With a weak one, a change that arrives after the client is gone is
        // dropped.
        std::weak_ptr<LinkState> weak = _state;
        _listener = _state->bus->listen(_state->path, [weak](const BusChange& change) {
            if (auto state = weak.lock()) state->on_change(change);
        });
    }

    // Pipes are closed while `loop` is still set, and only then is it cleared so that later
    // changes post nothing to it. Setting `reported` and dropping the callback means that
    // destroying a connected client does not run its disconnect handler.
    ~BluezGattClient() override {
        _state->bus->unlisten(_listener);
        bool was_connected;
        {
            std::lock_guard lock(_state->mu);
            was_connected = _state->connected;
            _state->connected = false;
            _state->reported = true;
            _state->on_disconnected = nullptr;
            _state->close_pipes_locked();
            _state->loop = nullptr;
        }
        // A destructor cannot await a reply, hence the one-way send. It happens outside the lock
        // and only if this client had completed a connect.
        if (was_connected) _state->bus->send(_state->path, kDeviceIface, "Disconnect");
    }

    const std::string& address() const override { return _state->address; }

    asio::awaitable<void> connect() override {
        {
            std::lock_guard lock(_state->mu);
            if (_state->connected) co_return;
            // Cleared before Connect is sent, so that a loss at any later point of this attempt
            // stays recorded until the final check.
            _state->link_down = false;
        }
        // Cancellation arrives as an exception as well, so it takes the same clean-up path. That
        // path uses the one-way send because a coroutine cannot co_await inside a catch handler.
        try {
            co_await call_connect();
            co_await wait_for_services();
        } catch (...) {
            // Whatever BlueZ has got so far is not wanted any more.
            _state->bus->send(_state->path, kDeviceIface, "Disconnect");
            throw;
        }
        std::lock_guard lock(_state->mu);
        // The check and the setting of `connected` share one lock. A loss on the bus thread
        // therefore comes either before, and fails the connect here, or after, and finds
        // `connected` true and is reported to the callback.
        if (_state->link_down) throw BleError("link to " + _state->address + " lost while connecting");
        read_gatt_database_locked();
        _state->connected = true;
        _state->reported = false;
    }

    asio::awaitable<void> disconnect() override {
        if (!is_connected()) co_return;
        BluezBus::Filler none;
        try {
            co_await _state->bus->call_void(_state->path, kDeviceIface, "Disconnect", none, _state->timing.method_call);
        } catch (const BleError& e) {
            // A refused Disconnect is only logged, and the client still counts as disconnected
            // afterwards. Cancellation is not caught here and leaves the state as it was.
            CLIENT_LOG.w(_state->address + ": disconnect: " + e.what());
        }
        // The Connected change may have got here first; `connected` is then already false and this
        // does nothing, so the callback runs once. It does run for a disconnect the caller asked
        // for.
        _state->link_lost();
    }

    bool is_connected() const override {
        std::lock_guard lock(_state->mu);
        return _state->connected;
    }

    int mtu_size() const override {
        std::lock_guard lock(_state->mu);
        return _state->mtu;
    }

    // BlueZ does not tell a client its connection parameters.
    std::optional<ConnectionParameters> connection_parameters() const override { return std::nullopt; }

    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string uuid) override {
        const std::string path = char_path(uuid);
        // ReadValue's signature includes an options dictionary, so an empty one has to be sent
        // even with nothing to ask for.
        BluezBus::Filler options = [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; };
        std::function<Bytes(sdbus::MethodReply&)> parse = [](sdbus::MethodReply& reply) {
            Bytes value;
            reply >> value;
            return value;
        };
        co_return co_await _state->bus->call<Bytes>(path, kCharIface, "ReadValue", options, parse,
                                                    _state->timing.method_call);
    }

    asio::awaitable<void> write_gatt_char(std::string uuid, std::vector<uint8_t> data, bool response) override {
        const std::string path = char_path(uuid);
        BluezBus::Filler value_and_type = [data = std::move(data), response](sdbus::MethodCall& call) {
            // A "request" is acknowledged by the peer, while a "command" is not, so for the latter
            // BlueZ's reply does not show that the peer got the data.
            std::map<std::string, sdbus::Variant> options{
                {"type", sdbus::Variant(std::string(response ? "request" : "command"))}};
            call << data << options;
        };
        co_await _state->bus->call_void(path, kCharIface, "WriteValue", value_and_type, _state->timing.method_call);
    }

    asio::awaitable<void> start_notify(std::string uuid, NotifyCallback callback) override {
        const std::string path = char_path(uuid);
        auto props = _state->bus->properties(path, kCharIface);
        // The presence of the property decides, not its value. Without it the socket is not tried
        // at all.
        if (props && props->count("NotifyAcquired")) {
            try {
                // The callback is passed as a copy because the fallback below needs it again. A
                // D-Bus error leads to that fallback; a lost link or a cancellation leaves
                // start_notify as an exception.
                co_await acquire_notify(uuid, path, callback);
                co_return;
            } catch (const BusCallError& e) {
                CLIENT_LOG.d(_state->address + ": AcquireNotify refused, using StartNotify: " + e.what());
            }
        }
        {
            std::lock_guard lock(_state->mu);
            // Registered before StartNotify is sent, since a value can arrive ahead of the reply
            // and would otherwise find no subscription. On failure the entry is taken out again.
            _state->subscriptions[uuid] = Subscription{path, callback, nullptr};
        }
        BluezBus::Filler none;
        try {
            co_await _state->bus->call_void(path, kCharIface, "StartNotify", none, _state->timing.method_call);
        } catch (...) {
            std::lock_guard lock(_state->mu);
            _state->subscriptions.erase(uuid);
            throw;
        }
    }

    asio::awaitable<void> stop_notify(std::string uuid) override {
        const std::string path = char_path(uuid);
        std::shared_ptr<NotifyPipe> pipe;
        bool subscribed = false;
        {
            std::lock_guard lock(_state->mu);
            auto it = _state->subscriptions.find(uuid);
            if (it != _state->subscriptions.end()) {
                subscribed = true;
                pipe = it->second.pipe;
                // Erased before BlueZ is told, so values already posted to the loop find no
                // subscription and are dropped.
                _state->subscriptions.erase(it);
                // Closing the socket is what ends an acquired notification.
                if (pipe && _state->loop) asio::post(*_state->loop, [pipe] { pipe->close(); });
            }
        }
        // With a pipe, the posted close has done the work; without a subscription, there is
        // nothing to stop. StopNotify pairs only with StartNotify.
        if (pipe || !subscribed) co_return;
        BluezBus::Filler none;
        co_await _state->bus->call_void(path, kCharIface, "StopNotify", none, _state->timing.method_call);
    }

    void set_disconnected_callback(std::function<void()> callback) override {
        std::lock_guard lock(_state->mu);
        _state->on_disconnected = std::move(callback);
    }

private:
    asio::awaitable<void> call_connect() {
        BluezBus::Filler none;
        try {
            co_await _state->bus->call_void(_state->path, kDeviceIface, "Connect", none, _state->timing.connect_call);
        } catch (const BusCallError& e) {
            // A device that is already connected counts as success, and the connect goes on to
            // wait for its services.
            if (e.name() != "org.bluez.Error.AlreadyConnected")
                throw BleError("connect to " + _state->address + " failed: " + e.what());
        }
    }

    // BlueZ reports the peer's GATT database with ServicesResolved; until then the
    // characteristic objects may be incomplete.
    asio::awaitable<void> wait_for_services() {
        // Made on this coroutine's executor, the same one wake posts its cancel to, so that waits
        // and cancels are handled in one place.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(_state->mu);
            _state->waiter = timer;
        }
        // Runs on each way out: return, exception or cancellation. The throw under the lock below
        // is no deadlock, as unwinding releases that inner lock before this destructor takes it.
        struct ClearWaiter {
            LinkState& state;
            ~ClearWaiter() {
                std::lock_guard lock(state.mu);
                state.waiter.reset();
            }
        } clear{*_state};
        // One fixed deadline for the whole wait; changes that wake the loop do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + _state->timing.services_resolved;
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard lock(_state->mu);
                // The count must be taken before the properties are read. Say it is 4 here, the
                // properties show nothing resolved, and a change then makes it 5: the comparison
                // below sees 5 against 4 and reads again instead of sleeping through the change.
                seen = _state->change_count;
                if (_state->link_down) throw BleError("link to " + _state->address + " lost while connecting");
            }
            auto props = _state->bus->properties(_state->path, kDeviceIface);
            if (!props) throw BleError("device " + _state->address + " gone while connecting");
            if (property<bool>(*props, "ServicesResolved").value_or(false)) co_return;
            // Tested after the properties, so services resolved right at the deadline still count.
            if (std::chrono::steady_clock::now() >= deadline)
                throw BleError("services of " + _state->address + " not resolved in time");
            timer->expires_at(deadline);
            {
                std::lock_guard lock(_state->mu);
                // A change after this check cannot be missed either: its cancel is posted to this
                // executor, and the wait below is started before the coroutine gives control back
                // to it.
                if (_state->change_count != seen) continue;
            }
            std::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // A cancel from wake and a cancelled coroutine both end the wait with
            // operation_aborted, so the error code cannot tell them apart. The cancellation state
            // can: if it is clear, the loop simply looks at the properties again.
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw std::system_error(asio::error::operation_aborted);
        }
    }

    // Call with `mu` held. It takes the mirror's lock inside it, which is sound because listeners,
    // which take `mu`, run outside the mirror's lock. The map is rebuilt on each connect, so
    // object paths from an earlier link are not reused.
    void read_gatt_database_locked() {
        _state->chars.clear();
        int mtu = 0;
        for (const auto& char_path : _state->bus->paths_with(kCharIface, _state->path)) {
            auto props = _state->bus->properties(char_path, kCharIface);
            if (!props) continue;
            auto uuid = property<std::string>(*props, "UUID");
            if (!uuid) continue;
            std::string key = *uuid;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            _state->chars.emplace(key, char_path);  // the first of a UUID in path order
            mtu = std::max<int>(mtu, property<uint16_t>(*props, "MTU").value_or(0));
        }
        // The largest MTU among the characteristics wins: 0 and 247 give 247, and if none reports
        // one the result is 23.
        _state->mtu = mtu >= kDefaultMtu ? mtu : kDefaultMtu;
    }

    // Lower-cases the UUID, so "2A37" and "2a37" style spellings find the same entry. Throws when
    // not connected, which lets the operations built on it refuse before any bus call.
    std::string char_path(const std::string& uuid) const {
        std::string key = uuid;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        std::lock_guard lock(_state->mu);
        if (!_state->connected) throw BleError("not connected: " + _state->address);
        auto it = _state->chars.find(key);
        if (it == _state->chars.end()) throw BleError("characteristic not found: " + uuid);
        return it->second;
    }

    asio::awaitable<void> acquire_notify(const std::string& uuid, const std::string& path, NotifyCallback callback) {
        using Acquired = std::pair<sdbus::UnixFd, uint16_t>;
        BluezBus::Filler options = [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; };
        std::function<Acquired(sdbus::MethodReply&)> parse = [](sdbus::MethodReply& reply) {
            Acquired acquired;
            reply >> acquired.first >> acquired.second;
            return acquired;
        };
        Acquired acquired = co_await _state->bus->call<Acquired>(path, kCharIface, "AcquireNotify", options, parse,
                                                                 _state->timing.method_call);
        std::lock_guard lock(_state->mu);
        // The link may have dropped during the await. Throwing here destroys `acquired`, whose
        // descriptor object still owns the socket and closes it.
        if (!_state->connected || !_state->loop) throw BleError("not connected: " + _state->address);
        // release() hands the socket over to the pipe; without it both owners would close the same
        // descriptor.
        auto pipe = std::make_shared<NotifyPipe>(*_state->loop, acquired.first.release(), std::move(callback),
                                                 _state->address);
        if (acquired.second >= kDefaultMtu) _state->mtu = acquired.second;
        // Subscribing again replaces the entry, so the earlier socket has to be closed or its
        // pending read would go on feeding the old callback.
        if (auto old = _state->subscriptions.find(uuid); old != _state->subscriptions.end() && old->second.pipe)
            asio::post(*_state->loop, [old_pipe = old->second.pipe] { old_pipe->close(); });
        _state->subscriptions[uuid] = Subscription{path, nullptr, pipe};
        // Posted while `mu` is held, so it is queued ahead of any close that a lost link or
        // stop_notify posts for this pipe.
        asio::post(*_state->loop, [pipe] { pipe->read_next(); });
    }

    std::shared_ptr<LinkState> _state;
    uint64_t _listener = 0;
};

// Carries what a client needs, without any link state of its own. Clients made from one handle
// share the bus, but each has its own LinkState and listener.
class BluezDeviceHandle : public ble::DeviceHandle {
public:
    BluezDeviceHandle(std::shared_ptr<BluezBus> bus, std::string path, std::string address, BluezTiming timing)
        : _bus(std::move(bus)), _path(std::move(path)), _address(std::move(address)), _timing(timing) {}

    std::unique_ptr<GattClient> make_client(asio::io_context& loop, const ClientKwargs&) override {
        return std::make_unique<BluezGattClient>(_bus, _path, _address, _timing, loop);
    }

private:
    std::shared_ptr<BluezBus> _bus;
    std::string _path;
    std::string _address;
    BluezTiming _timing;
};

}  // namespace

// Creating a handle sends nothing to BlueZ and does not check that the device exists; a missing
// device shows up when a client connects.
std::shared_ptr<ble::DeviceHandle> make_device_handle(std::shared_ptr<BluezBus> bus, std::string device_path,
                                                      std::string address, BluezTiming timing) {
    return std::make_shared<BluezDeviceHandle>(std::move(bus), std::move(device_path), std::move(address), timing);
}

}  // namespace ble::bluez
