/*
 * Puts simulated sensors behind the scanner, device handle and GATT client interfaces of the
 * central. A scan returns devices whose handle makes a SimGattClient; the client gives its
 * LinkState to the sensor on connect, and the sensor reports notifications, parameters and loss
 * through it. LinkState is shared between the clock's thread and the client's loop, so its mutex
 * guards the changing fields, and client callbacks are posted to the loop, where the state is read
 * again before they run. Links and handles hold their sensor weakly, so a client left idle does
 * not keep it alive.
 */
#include "ble/sim/sim_radio.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/common_tools/loop_inbox.h"

namespace ble::sim {
namespace {

// Everything the radio hands to a client goes through its loop's inbox (LoopInbox): a burst
// runs in one handler, and nothing lands once the loop has shut down.
//
// Holds a hand-over's wake-up to the end of the clock's current instant, so every link's
// notifications of one instant go over in one hand-over.
sensor::LoopInbox::WakeLater at_instant_end(SimClock& clock) {
    // The clock is captured by reference and must outlive the returned function. Outside an event
    // the clock runs the wake-up at once.
    return [&clock](std::function<void()> wake) { clock.at_instant_end(std::move(wake)); };
}

// The central's end of one link: what the sensor calls back into.
class LinkState : public SensorLink, public std::enable_shared_from_this<LinkState> {
public:
    LinkState(const std::shared_ptr<SimSensor>& sensor, asio::io_context& loop)
        : sensor(sensor), clock(sensor->clock()), loop(sensor::LoopInbox::of(loop)) {}

    // The simulation time the sensor sent it at (a package's, on the clock's thread) is the
    // notification's receive stamp, on the clock the write stamps use too. What the link
    // hands over during one simulated instant reaches the loop in one wake-up.
    void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) override {
        // Reads the time here, before mu is taken and the bytes are queued, so waiting for the
        // loop does not shift the stamp.
        on_notify_at(uuid, std::move(bytes), clock->now());
    }
    void on_notify_at(const std::string& uuid, std::vector<uint8_t> bytes, SimClock::Duration sent_at) override {
        const int64_t stamp = sent_at.count();
        std::lock_guard lock(mu);
        if (!connected || !loop) return;
        // The link and the subscription are looked up again when the handler runs, because either
        // may have ended since the post; the bytes are then dropped. Holding `self` keeps the
        // LinkState alive even if the client is destroyed meanwhile.
        loop->post([self = shared_from_this(), uuid, stamp, bytes = std::move(bytes)] {
            NotifyCallback cb;
            {
                std::lock_guard lock(self->mu);
                if (!self->connected) return;
                auto it = self->subscriptions.find(uuid);
                if (it == self->subscriptions.end()) return;
                cb = it->second;
                // Set right before the callback, so last_notify_stamp_ns() read inside it belongs
                // to this package even when a burst of several runs in one handler.
                self->notify_stamp_ns = stamp;
            }
            // Called without mu, since the callback may use the client, whose methods lock the
            // same non-recursive mutex.
            cb(bytes);
        }, at_instant_end(*clock));
    }

    void on_link_lost() override { report_lost(); }

    // Sets `reported` without posting anything, so no disconnect callback follows for this link,
    // not even from a later disconnect(). The client can notice through is_connected() or through
    // a call that requires a connection.
    void on_silent_loss() override {
        std::lock_guard lock(mu);
        connected = false;
        reported = true;
    }

    void on_connection_parameters(const ConnectionReport& report) override {
        std::lock_guard lock(mu);
        parameters = ConnectionParameters{report.interval_ms, report.latency, report.supervision_timeout_ms};
        // A negative value means the report carries no MTU, and the current one stays.
        if (report.mtu >= 0) mtu = report.mtu;
        // The report is stored even when nobody listens yet, so connection_parameters() can still
        // return it.
        if (!loop || !on_parameters) return;
        loop->post([self = shared_from_this()] {
            std::function<void()> cb;
            {
                std::lock_guard lock(self->mu);
                if (!self->connected) return;
                cb = self->on_parameters;
            }
            if (cb) cb();
        }, at_instant_end(*clock));
    }

    // Marks the link down at once and runs the disconnect callback once, on the loop.
    void report_lost() {
        std::lock_guard lock(mu);
        connected = false;
        // Both the sensor and disconnect() can report the same loss; the first one posts the
        // callback and the other stops here. connect() clears the flag for the next link.
        if (reported || !loop) return;
        reported = true;
        loop->post([self = shared_from_this()] {
            std::function<void()> cb;
            {
                std::lock_guard lock(self->mu);
                // Read when the handler runs, so a callback replaced after the loss is the one
                // used, and one cleared by the client's destructor is skipped.
                cb = self->on_disconnected;
            }
            if (cb) cb();
        }, at_instant_end(*clock));
    }

    std::weak_ptr<SimSensor> sensor;
    const std::shared_ptr<SimClock> clock;
    std::mutex mu;
    // Both stamps are simulation time: a write at 1000 ms and a package at 1006 ms give a delay of
    // 6 ms, whatever the real time taken.
    std::optional<int64_t> write_stamp_ns;
    std::optional<int64_t> notify_stamp_ns;
    std::shared_ptr<sensor::LoopInbox> loop;  // null once the client is gone
    bool connected = false;
    bool reported = false;
    // The Bluetooth LE default for ATT, replaced by the sensor's own value on connect.
    int mtu = 23;
    bool subscribed_once = false;
    std::optional<ConnectionParameters> parameters;
    std::function<void()> on_parameters;
    std::map<std::string, NotifyCallback> subscriptions;
    std::function<void()> on_disconnected;
};

// Waits `delay` (wall time) on the awaiting coroutine's loop.
asio::awaitable<void> wall_wait(std::chrono::nanoseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// A connect held until the sensor lets it go (or the waiting coroutine is cancelled). The
// sensor keeps only weak hold of the wait, so a loop torn down meanwhile frees it.
asio::awaitable<void> wait_for_release(SimSensor& sensor) {
    auto executor = co_await asio::this_coro::executor;
    // This expiry is never reached in practice, so the wait ends by cancellation.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // A release and an abandoned connect both end the wait with a cancelled timer; this flag tells
    // them apart.
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<asio::steady_timer> weak_timer = timer;
    // Every loop of the kit and its tests is an io_context.
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    sensor.hold_connect([weak_timer, released, loop = sensor::LoopInbox::of(context)] {
        released->store(true);
        // The release may come from another thread, and an asio timer must not be used from two
        // threads at once, so the cancel goes to the timer's loop.
        loop->post([weak_timer] {
            if (auto t = weak_timer.lock()) t->cancel();
        });
    });
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!released->load()) throw BleError("connect abandoned");
}

class SimGattClient : public ble::GattClient {
public:
    SimGattClient(std::shared_ptr<SimSensor> sensor, asio::io_context& loop)
        : _address(sensor->address()), _link(std::make_shared<LinkState>(sensor, loop)) {}

    // Detaches the link under mu, so handlers still queued find no connection and no callback, and
    // later sensor calls find no loop to post to. The sensor is told after mu is released, which
    // leaves the mutex free if it calls back into the link. Destroying a connected client runs no
    // disconnect callback.
    ~SimGattClient() override {
        bool was_connected;
        {
            std::lock_guard lock(_link->mu);
            was_connected = _link->connected;
            _link->connected = false;
            _link->reported = true;
            _link->loop = nullptr;
            _link->on_disconnected = nullptr;
            _link->on_parameters = nullptr;
            _link->subscriptions.clear();
        }
        if (auto s = _link->sensor.lock(); s && was_connected) s->disconnect(_link.get());
    }

    const std::string& address() const override { return _address; }

    asio::awaitable<void> connect() override {
        auto s = sensor();
        {
            std::lock_guard lock(_link->mu);
            // A second connect on a live link returns at once, without applying the connect faults
            // again.
            if (_link->connected) co_return;
        }
        // A copy, so faults changed during the waits below do not affect this attempt. If a hang
        // and a delay are both set, the delay starts after the release.
        const LinkFaults faults = s->link_faults();
        if (faults.connect_hangs || (faults.reconnect_hangs && s->connections() > 0)) co_await wait_for_release(*s);
        if (faults.connect_delay.count() > 0) co_await wall_wait(faults.connect_delay);
        if (!s->connect(_link)) throw BleError("connection refused by " + _address);
        {
            std::lock_guard lock(_link->mu);
            // Until this is set, on_notify_at() drops whatever arrives. The other fields belong to
            // one link and are reset, so a reconnect does not show the last link's parameters or
            // count its subscriptions.
            _link->connected = true;
            _link->reported = false;
            _link->subscribed_once = false;
            _link->parameters.reset();
            _link->mtu = s->mtu();
        }
        if (faults.drop_after_connect) {
            if (faults.drop_after_connect->count() == 0) {
                // The drop happens before connect() returns, and connect() still completes without
                // an error.
                s->drop_link();
            } else {
                // The detached wait holds the sensor weakly, so a pending drop does not keep it
                // alive.
                asio::co_spawn(co_await asio::this_coro::executor, drop_later(_link->sensor, *faults.drop_after_connect),
                               asio::detached);
            }
        }
    }

    asio::awaitable<void> disconnect() override {
        bool was_connected;
        {
            std::lock_guard lock(_link->mu);
            // Sampled before the sensor is told, because its answer may already mark the link as
            // down.
            was_connected = _link->connected;
        }
        // A link the central already counts as down may still be held at the radio.
        if (auto s = _link->sensor.lock()) {
            s->disconnect(_link.get());
            if (s->link_faults().disconnect_hangs) {
                // The loss is reported before the long wait, so the callback runs although
                // disconnect() itself does not return for 24 hours of wall time. A caller needs
                // its own timeout here.
                if (was_connected) _link->report_lost();
                co_await wall_wait(std::chrono::hours(24));
            }
        }
        if (was_connected) _link->report_lost();
    }

    bool is_connected() const override {
        std::lock_guard lock(_link->mu);
        return _link->connected;
    }

    int mtu_size() const override {
        std::lock_guard lock(_link->mu);
        return _link->mtu;
    }

    std::optional<ConnectionParameters> connection_parameters() const override {
        std::lock_guard lock(_link->mu);
        if (!_link->connected) return std::nullopt;
        // Until the sensor reports parameters, a connected link shows 7.5 ms, no latency and a
        // 4000 ms timeout.
        return _link->parameters.value_or(
            ConnectionParameters{std::chrono::duration<double, std::milli>(kConnectionInterval).count(), 0, 4000});
    }

    // Returns false and does not keep the callback when the sensor has no parameter report
    // configured. Otherwise the report is applied at once, so on a live link the new callback gets
    // a first run on the loop.
    bool subscribe_connection_parameter_updates(std::function<void()> on_update) override {
        auto s = _link->sensor.lock();
        if (!s) return false;
        const auto report = s->link_faults().parameter_report;
        if (!report) return false;
        {
            std::lock_guard lock(_link->mu);
            _link->on_parameters = std::move(on_update);
        }
        // Called after mu is released, since it locks mu itself.
        _link->on_connection_parameters(*report);
        return true;
    }

    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string uuid) override {
        require_connected();
        auto s = sensor();
        // The standard Device Name characteristic, the one value that can be read here; any other
        // UUID throws.
        if (uuid == "00002a00-0000-1000-8000-00805f9b34fb") {
            const auto& name = s->profile().name;
            co_return std::vector<uint8_t>(name.begin(), name.end());
        }
        throw BleError("characteristic not readable: " + uuid);
    }

    asio::awaitable<void> write_gatt_char(std::string uuid, std::vector<uint8_t> data, bool response) override {
        require_connected();
        // The stamp is the simulation time the sensor returns for the write. If the write throws,
        // the previous stamp stays.
        stamp_write(sensor()->write(_link.get(), uuid, std::move(data), response));
        co_return;
    }

    std::optional<int64_t> last_write_stamp_ns() const override {
        std::lock_guard lock(_link->mu);
        return _link->write_stamp_ns;
    }
    std::optional<int64_t> last_notify_stamp_ns() const override {
        std::lock_guard lock(_link->mu);
        return _link->notify_stamp_ns;
    }

    asio::awaitable<void> start_notify(std::string uuid, NotifyCallback callback) override {
        require_connected();
        {
            std::lock_guard lock(_link->mu);
            // Stored before the sensor is told, so a package sent straight after the subscription
            // finds its callback.
            _link->subscriptions[uuid] = std::move(callback);
        }
        auto s = sensor();
        stamp_write(s->set_notify(_link.get(), uuid, true));
        bool first;
        {
            std::lock_guard lock(_link->mu);
            first = !_link->subscribed_once;
            _link->subscribed_once = true;
        }
        // Applies to the first subscription of each link and comes after it has succeeded, so
        // start_notify() returns normally on a link that is already dead.
        if (first && s->link_faults().silent_loss_after_connect) _link->on_silent_loss();
        co_return;
    }

    asio::awaitable<void> stop_notify(std::string uuid) override {
        require_connected();
        // The sensor stops first and the callback goes afterwards. Packages still queued on the
        // loop at that point find no subscription and are dropped.
        stamp_write(sensor()->set_notify(_link.get(), uuid, false));
        std::lock_guard lock(_link->mu);
        _link->subscriptions.erase(uuid);
        co_return;
    }

    void set_disconnected_callback(std::function<void()> callback) override {
        std::lock_guard lock(_link->mu);
        _link->on_disconnected = std::move(callback);
    }

private:
    void stamp_write(SimClock::Duration at) {
        std::lock_guard lock(_link->mu);
        _link->write_stamp_ns = at.count();
    }

    static asio::awaitable<void> drop_later(std::weak_ptr<SimSensor> sensor, std::chrono::milliseconds delay) {
        co_await wall_wait(delay);
        if (auto s = sensor.lock()) s->drop_link();
    }

    // The returned shared_ptr keeps the sensor alive for the duration of the caller's work.
    std::shared_ptr<SimSensor> sensor() const {
        auto s = _link->sensor.lock();
        if (!s) throw BleError("device gone: " + _address);
        return s;
    }

    void require_connected() const {
        if (!is_connected()) throw BleError("not connected: " + _address);
    }

    std::string _address;
    std::shared_ptr<LinkState> _link;
};

// Scan results can outlive their sensor; make_client() then throws instead of returning a client
// without a device.
class SimDeviceHandle : public ble::DeviceHandle {
public:
    explicit SimDeviceHandle(std::weak_ptr<SimSensor> sensor) : _sensor(std::move(sensor)) {}
    std::unique_ptr<GattClient> make_client(asio::io_context& loop, const ClientKwargs&) override {
        auto s = _sensor.lock();
        if (!s) throw BleError("device gone");
        return std::make_unique<SimGattClient>(std::move(s), loop);
    }

private:
    std::weak_ptr<SimSensor> _sensor;
};

class SimScanner : public ble::Scanner {
public:
    SimScanner(std::shared_ptr<const SimRadio> radio, ble::ScannerSettings settings)
        : _radio(std::move(radio)), _settings(std::move(settings)) {}

    asio::awaitable<std::vector<DiscoveredDevice>> discover(double timeout_s) override {
        // Without the real-duration setting a scan returns at once, whatever its timeout.
        if (_radio->real_scan_duration() && timeout_s > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(timeout_s)));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Read after the wait, so the result shows who advertises at the end of the scan, not at
        // its start.
        auto found = _radio->advertisers();
        std::erase_if(found, [&](const DiscoveredDevice& d) { return !ble::allowed_by_filter(_settings, d.adv.service_uuids); });
        co_return found;
    }

private:
    std::shared_ptr<const SimRadio> _radio;
    ble::ScannerSettings _settings;
};

}  // namespace

SimRadio::SimRadio(std::shared_ptr<SimClock> clock) : _clock(std::move(clock)) {}

std::shared_ptr<SimSensor> SimRadio::add_sensor(SensorProfile profile) {
    // All sensors of a radio share its clock, which makes stamps from different links comparable.
    auto s = std::make_shared<SimSensor>(std::move(profile), _clock);
    std::lock_guard lock(_mu);
    _sensors.push_back(s);
    return s;
}

std::vector<std::shared_ptr<SimSensor>> SimRadio::sensors() const {
    std::lock_guard lock(_mu);
    // Returns a copy, so advertisers() can call into the sensors without holding _mu.
    return _sensors;
}

std::shared_ptr<SimSensor> SimRadio::sensor(const std::string& address) const {
    std::lock_guard lock(_mu);
    // Compares text exactly, so the address must be in upper case as address() writes it, such as
    // C0:4B:10:00:00:01.
    for (const auto& s : _sensors)
        if (s->address() == address) return s;
    return nullptr;
}

std::unique_ptr<ble::Scanner> SimRadio::make_scanner(const ble::ScannerSettings& settings) {
    // The scanner shares ownership of the radio, so the radio itself must be held by a shared_ptr.
    return std::make_unique<SimScanner>(shared_from_this(), settings);
}

std::vector<ble::DiscoveredDevice> SimRadio::advertisers() const {
    std::vector<ble::DiscoveredDevice> found;
    for (const auto& s : sensors())
        if (s->advertising()) found.push_back({device_for(s), s->advertisement()});
    return found;
}

ble::BLEDevice SimRadio::device_for(const std::shared_ptr<SimSensor>& sensor) {
    return ble::BLEDevice{sensor->address(), sensor->profile().name, std::make_shared<SimDeviceHandle>(sensor)};
}

void SimRadio::set_real_scan_duration(bool on) {
    std::lock_guard lock(_mu);
    _real_scan_duration = on;
}

bool SimRadio::real_scan_duration() const {
    std::lock_guard lock(_mu);
    return _real_scan_duration;
}

}  // namespace ble::sim
