/*
 * Carries client operations from the caller's loop to the dongle's loop, runs them there against
 * the link, and hands link events and notifications back to the client loop. The public methods
 * hold a reference to State, claim an armed gate where the operation can be gated, and hop through
 * State::on_dongle. A connect picks the dongle loop, opens the stack, brings the link up,
 * exchanges the MTU and discovers services; only then does connected turn true, which reads,
 * writes and subscriptions require. Atomics are read from any thread, the mutex guards the loop,
 * callbacks and parameters, and the link objects belong to the dongle loop.
 */
#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"

#include <algorithm>
#include <mutex>

#include "ble/hci/att/att_bearer.h"
#include "ble/hci/gatt/gatt_procedures.h"
#include "ble/hci/gatt/link_log.h"
#include "ble/hci/gatt/log_mac.h"
#include "ble/hci/host/device.h"
#include "ble/hci/l2cap/le_signalling.h"
#include "ble/hci/l2cap/pairing_refusal.h"
#include "kelvana/trace_log.h"
#include "sensor/dongle/bumble_client/bumble_stack.h"
#include "sensor/dongle/bumble_client/client_log_text.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/base/common_tools/loop_inbox.h"
#include "sensor/base/common_tools/run_on_loop.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"

namespace sensor::rudiz_bumble {

namespace {

using ble::hci::GattCharacteristic;
using ble::hci::GattProcedures;
using Clock = std::chrono::steady_clock;

// Operations carried to the dongle loop end by themselves (the ATT time-out bounds each
// request); a century stands for no limit of the hop's own.
constexpr auto NO_LIMIT = std::chrono::hours(24 * 365 * 100);
// Marks a stamp that was never set; stamp_of turns it into an empty optional.
constexpr int64_t NONE = INT64_MIN;

// Steady clock, so the difference of two stamps is not disturbed when the wall clock is set. A
// single value means nothing by itself.
int64_t perf_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::optional<int64_t> stamp_of(const std::atomic<int64_t>& v) {
    // Loaded once, so the value tested is the value returned even if another thread stamps in
    // between.
    const int64_t x = v.load();
    return x == NONE ? std::nullopt : std::optional(x);
}

// Every failure reaches the caller as a BleError; cancellation passes unchanged.
[[noreturn]] void rethrow_as_ble(std::exception_ptr error) {
    // Tested before the conversion below, because a cancellation turned into a BleError would look
    // like an ordinary failed operation.
    if (is_cancellation(error)) std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const ble::BleError&) {
        throw;
    } catch (const std::exception& e) {
        throw ble::BleError(e.what());
    }
}

}  // namespace

// Shared ownership lets an operation under way on the dongle loop outlive the client object.
// Coroutines hold a strong reference; listeners given to the connection hold weak ones, since
// State owns the connection and a strong one would form a cycle.
struct RudizClientBumble::State : std::enable_shared_from_this<RudizClientBumble::State> {
    State(std::string address, asio::io_context& client_loop, BumbleClientOptions options)
        : address(std::move(address)), client_loop(client_loop), to_client(LoopInbox::of(client_loop)),
          options(std::move(options)) {
        // The constructor's options parameter hides the member and has been moved from by now, so
        // this-> is needed to reach the filled one.
        transport_text = this->options.cfg.to_string();
        log_mac = ble::hci::address_to_log_mac(this->address).value_or("");
    }

    const std::string address;
    asio::io_context& client_loop;
    // The dongle's thread reaches the client loop only through its inbox: that loop can be
    // gone by the time a link drops or a late notification arrives. What the dongle reads
    // back to back (one connection event's notifications) reaches the client in one
    // hand-over, in order, and the wake-up takes no lock the client loop needs.
    const std::shared_ptr<LoopInbox> to_client;
    const BumbleClientOptions options;
    std::string transport_text;
    std::string log_mac;
    ArmedWriteGate gate;

    // Read anywhere.
    std::atomic<bool> connected{false};
    // Copy of the connection's ATT MTU for readers outside the dongle loop, refreshed at link-up,
    // after the exchange and at the end of the connect.
    std::atomic<int> mtu{ble::hci::att::DEFAULT_MTU};
    // Negative until the first link-up. link_down leaves it in place, so it still names the last
    // link afterwards.
    std::atomic<int> handle{-1};
    std::atomic<int64_t> write_perf_ns{NONE}, write_wall_ms{NONE}, notify_perf_ns{NONE};
    mutable std::mutex mu;  // guards what follows
    std::shared_ptr<EventLoop> dongle_loop;
    std::function<void()> on_disconnected;
    std::function<void()> on_parameters;
    std::optional<ble::ConnectionParameters> parameters;

    // Dongle loop only.
    std::shared_ptr<ble::hci::Scheduler> scheduler;
    std::shared_ptr<BumbleStack> stack;
    std::shared_ptr<ble::hci::Connection> connection;
    std::shared_ptr<ble::hci::LeSignalling> signalling;
    std::shared_ptr<ble::hci::AttBearer> bearer;
    std::shared_ptr<GattProcedures> gatt;
    std::vector<ble::hci::GattService> services;
    // Made anew by each link_up and completed by that link's disconnection listener;
    // disconnect_on_loop waits on it.
    std::optional<Future<void>> down;  // completes when the current link ends
    std::optional<Clock::time_point> up_at;

    std::shared_ptr<EventLoop> loop() const {
        std::lock_guard lock(mu);
        return dongle_loop;
    }

    // The loop the connect runs on: the dongle transport's, else the given dongle loop, else the caller's.
    std::shared_ptr<EventLoop> connect_loop() {
        // A transport given in the options rules out the cache, even if it has no loop to offer.
        // The choice is stored also when it is null; connect checks the returned pointer and
        // throws.
        std::shared_ptr<EventLoop> loop;
        if (options.transport) loop = options.transport->loop();
        else if (auto cached = transports().get(transport_text)) loop = cached->loop();
        if (!loop) loop = options.dongle_loop;
        if (!loop) loop = EventLoop::current();
        std::lock_guard lock(mu);
        dongle_loop = loop;
        return loop;
    }

    // Runs op on the dongle loop and resumes the caller with its result. An asio awaitable starts
    // only when awaited, so building op on the caller's thread runs none of its body, and if the
    // loop check throws, op is dropped without having started.
    template <typename T>
    asio::awaitable<T> on_dongle(asio::awaitable<T> op) {
        auto loop = this->loop();
        if (!loop || loop->is_closed()) throw ble::BleError("not connected: " + address);
        try {
            if constexpr (std::is_void_v<T>) co_await run_on_loop(loop, std::move(op), NO_LIMIT);
            else co_return co_await run_on_loop(loop, std::move(op), NO_LIMIT);
        } catch (...) {
            rethrow_as_ble(std::current_exception());
        }
    }

    void stamp_write() {
        // Both clocks are read back to back, so the two stamps describe the same moment on two
        // scales.
        write_perf_ns = perf_now_ns();
        write_wall_ms = wall_now_ms();
    }

    // Waits on the link's scheduler instead of a timer of its own, so a scheduler passed in the
    // options also governs the discovery pause.
    asio::awaitable<void> pause(std::chrono::nanoseconds d) {
        auto done = Future<void>::create();
        auto call = scheduler->call_later(d, [done]() mutable { done.set_result(); });
        co_await await_future(done);
    }

    // ---- link events ----

    void link_up(const std::shared_ptr<ble::hci::Connection>& c) {
        // Runs without suspending, so no other work of the dongle loop sees a half-built link. The
        // handle and start time are set before the listener is added because link_down reads both.
        connection = c;
        handle = c->handle();
        up_at = Clock::now();
        // A fresh future for each link: the completed one of an earlier link would let the next
        // disconnect return before its link has ended.
        down = Future<void>::create();
        TraceLog::i(TAG, ble::hci::link_up_line(address, transport_text, c->handle()), log_mac);
        std::weak_ptr<State> weak = weak_from_this();
        // The listener keeps this link's own future, not the member, which a later link_up
        // replaces. It can therefore complete the wait even when State is gone.
        auto link_down_future = *down;
        c->add_disconnection_listener([weak, link_down_future](uint8_t reason) mutable {
            // link_down comes first, so whoever waits on the future finds connected already false.
            if (auto s = weak.lock()) s->link_down(reason);
            link_down_future.set_result();
        });
        c->add_parameters_listener([weak](const ble::hci::LinkParameters& p) {
            if (auto s = weak.lock()) s->parameters_changed(p);
        });
        // Seeds the stored values with those the link started with. No callback is posted for
        // them; only parameters_changed does that.
        note_parameters(c->parameters());
        signalling = ble::hci::LeSignalling::attach(c, stack->device()->host(), scheduler);
        ble::hci::refuse_pairing(c);
        // A peer's own MTU exchange gets the MTU the kit's exchange asks for.
        bearer = ble::hci::AttBearer::attach(c, scheduler, static_cast<uint16_t>(std::clamp(options.att_mtu, 23, 0xFFFF)));
        gatt = GattProcedures::attach(bearer, c, address);
        mtu = c->att_mtu;
    }

    void link_down(uint8_t reason) {
        std::optional<double> lived;
        if (up_at) lived = seconds_since(*up_at);
        // Down before it is logged: whoever reads the line finds the client disconnected.
        connected = false;
        const int h = handle.load();
        TraceLog::w(TAG, ble::hci::link_down_line(address, transport_text, h < 0 ? std::nullopt : std::optional(h), reason, lived),
                    log_mac);
        // Copied under the lock and posted outside it, as the setter may run on another thread.
        // The callback is posted however the link ended: by a drop, by disconnect, or during a
        // connect that has not finished.
        std::function<void()> callback;
        {
            std::lock_guard lock(mu);
            callback = on_disconnected;
        }
        if (callback) to_client->post(std::move(callback));
    }

    void note_parameters(const ble::hci::LinkParameters& p) {
        // connection_parameters() reads this from other threads. The last values stay readable
        // after the link ends.
        std::lock_guard lock(mu);
        parameters = ble::ConnectionParameters{p.connection_interval, p.peripheral_latency,
                                               static_cast<int>(p.supervision_timeout)};
    }

    void parameters_changed(const ble::hci::LinkParameters& p) {
        // Stored before the callback is posted, so a callback that asks for
        // connection_parameters() finds the new values or later ones.
        note_parameters(p);
        std::function<void()> callback;
        {
            std::lock_guard lock(mu);
            callback = on_parameters;
        }
        if (callback) to_client->post(std::move(callback));
    }

    // ---- connect ----

    asio::awaitable<void> connect_on_loop() {
        // Keeps State alive through every suspension, even if the client object is destroyed
        // meanwhile. The other operations on this loop do the same.
        auto self = shared_from_this();
        if (connected) throw ble::BleError("already connected: " + address);
        const auto start = Clock::now();
        TraceLog::i(TAG, connect_start_line(address, transport_text), log_mac);
        // Made here and not in the constructor because the default scheduler needs the dongle
        // loop, which is the current one only now. It is kept for later connects.
        if (!scheduler) scheduler = options.scheduler ? options.scheduler : ble::hci::loop_scheduler(EventLoop::current());
        std::shared_ptr<ble::hci::Connection> c;
        std::shared_ptr<ble::hci::Transport> transport;
        // Failures are carried out of the handlers as a pointer, since co_await is not allowed
        // inside a catch block and the clean-up after a failed discovery has to await.
        std::exception_ptr failure;
        try {
            // For "AA:BB:CC:DD:EE:FF/P" the slash is at 17: the first 17 characters are the
            // address and "/P" gives type 0x00, public. Without a slash the whole text is the
            // address and the type is 0x01, random.
            const auto slash = address.find('/');
            const auto peer = ble::hci::parse_address(address.substr(0, slash));
            const uint8_t type = slash != std::string::npos && address.substr(slash) == "/P" ? 0x00 : 0x01;
            transport = options.transport;
            if (!transport) transport = co_await start_transport(options.cfg, true);
            stack = co_await BumbleStack::for_transport(transport);
            c = co_await stack->connections()->connect(peer, type, ble::hci::ConnectionPreferences::defaults(),
                                                       options.connect_timeout);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A cancelled connect is not logged as a failed one; it is only passed on.
            if (!is_cancellation(failure)) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    TraceLog::w(TAG,
                                connect_failed_line(address, transport_text, error_type_name(e), e.what(),
                                                    seconds_since(start)),
                                log_mac);
                }
            }
            rethrow_as_ble(failure);
        }
        link_up(c);
        const int h = handle.load();
        std::optional<ble::hci::LinkParameters> p = c->parameters();
        TraceLog::i(TAG,
                    connect_done_line(address, transport_text, h, c->att_mtu, options.name, p, seconds_since(start)),
                    log_mac);
        // Nothing later in the connect depends on this record, so a failure to write it does not
        // cost the link.
        try {
            transport->record_owner(EventLoop::current(), this_thread_name());
        } catch (...) {
        }
        // Done before discovery, so that the discovery replies can already use the larger MTU.
        co_await exchange_mtu();
        try {
            co_await get_services();
            // The link may drop just as discovery completes. link_down has then already run, and
            // setting connected below would leave it true with no further event to clear it.
            // Nothing suspends between this check and that assignment on the successful path.
            if (!c->is_up()) throw ble::BleError("link lost while connecting: " + address);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A link the caller cannot use is not left open.
            if (c->is_up()) {
                // An error of this disconnect is swallowed so that the caller gets the failure
                // that caused it.
                try {
                    co_await stack->connections()->disconnect(c->handle());
                } catch (...) {
                }
            }
            rethrow_as_ble(failure);
        }
        // Read again because the peer's own exchange may have changed the MTU during discovery.
        mtu = c->att_mtu;
        // Last step: from here on characteristic() accepts requests.
        connected = true;
    }

    asio::awaitable<void> exchange_mtu() {
        const int target = options.att_mtu;
        // With the default target of 247, a link at 23 goes through the exchange, while one the
        // peer has already brought to 247 is left alone.
        if (!connection || !bearer || connection->att_mtu >= target) co_return;
        TraceLog::d(TAG, mtu_exchange_start_line(address, transport_text, connection->att_mtu, target), log_mac);
        const auto start = Clock::now();
        try {
            co_await bearer->exchange_mtu(static_cast<uint16_t>(target));
            TraceLog::i(TAG, mtu_exchanged_line(address, transport_text, connection->att_mtu, seconds_since(start)),
                        log_mac);
        } catch (const std::exception& e) {
            // Without this check the handler would treat a cancellation as a failed exchange and
            // the connect would carry on.
            if (is_cancellation(std::current_exception())) throw;
            // The link keeps the MTU it had.
            TraceLog::w(TAG, mtu_failed_line(address, transport_text, e.what()), log_mac);
        }
        // Reached after success and failure alike. The agreed value can be below the target:
        // asking for 247 from a peer that offers 185 gives 185.
        mtu = connection->att_mtu;
    }

    asio::awaitable<void> get_services() {
        // Some firmware brings its ATT layer up late and drops early requests unanswered.
        co_await pause(options.discovery_pause);
        TraceLog::d(TAG, discovery_start_line(address, transport_text), log_mac);
        // Taken after the pause, so the logged time covers the discovery alone.
        const auto start = Clock::now();
        if (!gatt) throw ble::BleError("not connected: " + address);
        services = co_await gatt->discover_all();
        TraceLog::i(TAG, discovery_done_line(address, transport_text, services.size(), seconds_since(start)), log_mac);
    }

    asio::awaitable<void> disconnect_on_loop() {
        auto self = shared_from_this();
        // Without a live link there is nothing to do, so a repeated disconnect returns quietly.
        if (!connection || !connection->is_up() || !down) co_return;
        // Held locally because a new link_up would replace the member while this coroutine is
        // suspended.
        auto link_ended = *down;
        std::exception_ptr failure;
        try {
            co_await stack->connections()->disconnect(connection->handle());
        } catch (...) {
            failure = std::current_exception();
        }
        // The link may have ended on its own meanwhile.
        if (failure && !link_ended.done()) rethrow_as_ble(failure);
        // The link counts as ended when its listener fires, not when the request returns. Waiting
        // for that means connected is false by the time disconnect succeeds.
        try {
            co_await await_future(link_ended, BumbleClientOptions::DISCONNECT_WAIT);
        } catch (const TimeoutError&) {
            throw ble::BleError("no end of link reported: " + address);
        }
    }

    // ---- GATT ----

    const GattCharacteristic& characteristic(const std::string& uuid) const {
        // Returns the first match in discovery order, so a UUID present in two services resolves
        // to the earlier one. The reference points into services and holds only until the next
        // discovery replaces that list; callers take the value handle or a copy before they
        // suspend.
        if (!connected || !gatt) throw ble::BleError("not connected: " + address);
        // Text that does not parse as a UUID ends in the same error as a UUID the peer does not
        // have.
        const auto wanted = ble::hci::Uuid::from_string(uuid);
        if (wanted)
            for (const auto& service : services)
                for (const auto& c : service.characteristics)
                    if (c.uuid == *wanted) return c;
        throw ble::BleError("unknown characteristic " + uuid);
    }

    asio::awaitable<std::vector<uint8_t>> read_on_loop(std::string uuid) {
        auto self = shared_from_this();
        const auto& c = characteristic(uuid);
        // The local copy keeps the procedures object alive during the await, even if a reconnect
        // replaces the member.
        auto procedures = gatt;
        co_return co_await procedures->read(c.value_handle);
    }

    // The stream start and stop writes: the matching write waits for the armed gate here,
    // on the dongle loop; every write but one that passes an armed gate unmatched is stamped.
    asio::awaitable<void> pass_gate(const ArmedWriteGate::Taken& taken) {
        if (taken.outcome == ArmedWriteGate::Outcome::Matched) {
            co_await taken.gate->wait_release();
            if (taken.on_release) {
                // A failing release step is logged and the write still goes out, because the gate
                // has already let it through.
                try {
                    taken.on_release();
                } catch (const std::exception& e) {
                    TraceLog::w(TAG, std::string("gate release step failed: ") + e.what(), log_mac);
                }
            }
        }
        // Stamped after the wait, so time spent held at the gate is not counted as part of the
        // delay that follows the write.
        if (taken.outcome != ArmedWriteGate::Outcome::NoMatch) stamp_write();
    }

    asio::awaitable<void> write_on_loop(std::string uuid, std::vector<uint8_t> data, bool response,
                                        ArmedWriteGate::Taken taken) {
        auto self = shared_from_this();
        co_await pass_gate(taken);
        // Looked up only after the gate: the link may drop while the write is held, and this then
        // throws instead of using a stale handle.
        const auto& c = characteristic(uuid);
        auto procedures = gatt;
        co_await procedures->write(c.value_handle, data, response);
    }

    asio::awaitable<void> notify_on_loop(std::string uuid, ble::NotifyCallback callback, ArmedWriteGate::Taken taken) {
        auto self = shared_from_this();
        co_await pass_gate(taken);
        // A copy, unlike in the read and write paths, because subscribe takes the whole
        // characteristic and services may be replaced while it is suspended.
        const auto c = characteristic(uuid);
        auto procedures = gatt;
        // An empty callback means unsubscribe. Only stop_notify sends one, as start_notify
        // substitutes a callback that does nothing.
        if (!callback) {
            co_await procedures->subscribe(c, GattProcedures::Subscription::Off);
            co_return;
        }
        // A characteristic that offers both kinds is subscribed for notifications; one without the
        // notify property is subscribed for indications.
        const auto kind = (c.properties & ble::hci::gatt::PROP_NOTIFY) ? GattProcedures::Subscription::Notify
                                                                        : GattProcedures::Subscription::Indicate;
        std::weak_ptr<State> weak = self;
        // Built before the co_await: GCC mishandles lambda temporaries inside one.
        ble::hci::NotificationRouter::Subscriber subscriber = [weak, callback](std::span<const uint8_t> value) {
            if (auto s = weak.lock()) s->deliver(callback, value);
        };
        co_await procedures->subscribe(c, kind, std::move(subscriber));
    }

    // Stamped on arrival; the stamp is published right before the callback runs, so the
    // callback reads its own notification's arrival.
    void deliver(const ble::NotifyCallback& callback, std::span<const uint8_t> value) {
        // Read before anything else, so the wait for the client loop does not enter the stamp.
        const int64_t arrived = perf_now_ns();
        auto loop = this->loop();
        // When both sides share one loop the callback runs at once on the borrowed bytes, with no
        // copy and no hand-over.
        if (loop && &loop->context() == &client_loop) {
            notify_perf_ns = arrived;
            callback(value);
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        // A span does not own its bytes, so they are copied for the later run on the client loop.
        to_client->post([weak, callback, arrived, bytes = std::vector<uint8_t>(value.begin(), value.end())] {
            auto s = weak.lock();
            if (!s) return;
            // Set here and not on arrival: if two values arrive at 10 and 20 before the client
            // loop runs, the first callback must read 10, not 20.
            s->notify_perf_ns = arrived;
            callback(bytes);
        });
    }

    // A gated write whose client has no dongle loop still counts at its gate, on the
    // caller's loop, so the others are not held up; then it fails.
    asio::awaitable<void> gated(ArmedWriteGate::Taken taken, asio::awaitable<void> op) {
        auto loop = this->loop();
        if ((!loop || loop->is_closed()) && taken.gate) {
            co_await taken.gate->wait_release();
            throw ble::BleError("not connected: " + address);
        }
        // The wait is left to pass_gate inside op. The branch above throws, so a write does not
        // wait at its gate in both places.
        co_await on_dongle(std::move(op));
    }
};

RudizClientBumble::RudizClientBumble(std::string address, asio::io_context& client_loop, BumbleClientOptions options)
    : _state(std::make_shared<State>(std::move(address), client_loop, std::move(options))) {}

RudizClientBumble::~RudizClientBumble() {
    auto state = _state;
    {
        // A link_down after this finds no callback to post, so later link events no longer reach
        // the owner.
        std::lock_guard lock(state->mu);
        state->on_disconnected = nullptr;
        state->on_parameters = nullptr;
    }
    // A link left up when its client goes away is closed on its own loop.
    auto loop = state->loop();
    if (!loop || loop->is_closed() || !state->connected) return;
    try {
        // State is passed as a parameter, not captured: parameters are copied into the coroutine's
        // frame, while captures live in the lambda object, a temporary that is gone when the
        // coroutine resumes.
        loop->spawn([](std::shared_ptr<State> s) -> asio::awaitable<void> {
            try {
                co_await s->disconnect_on_loop();
            } catch (...) {
            }
        }(state));
    } catch (...) {
    }
}

const std::string& RudizClientBumble::address() const { return _state->address; }

asio::awaitable<void> RudizClientBumble::connect() {
    auto s = _state;
    // Chosen before the hop, on the caller's loop, because the last fallback is the loop current
    // at this point, and on_dongle needs the choice stored.
    auto loop = s->connect_loop();
    if (!loop) throw ble::BleError("no loop to connect on: " + s->address);
    co_await s->on_dongle(s->connect_on_loop());
}

asio::awaitable<void> RudizClientBumble::disconnect() {
    auto s = _state;
    // No loop has been chosen before the first connect, so there is nothing to disconnect and no
    // error.
    if (!s->loop()) co_return;
    co_await s->on_dongle(s->disconnect_on_loop());
}

bool RudizClientBumble::is_connected() const { return _state->connected; }
int RudizClientBumble::mtu_size() const { return _state->mtu; }

std::optional<ble::ConnectionParameters> RudizClientBumble::connection_parameters() const {
    std::lock_guard lock(_state->mu);
    return _state->parameters;
}

asio::awaitable<std::vector<uint8_t>> RudizClientBumble::read_gatt_char(std::string uuid) {
    auto s = _state;
    co_return co_await s->on_dongle(s->read_on_loop(std::move(uuid)));
}

asio::awaitable<void> RudizClientBumble::write_gatt_char(std::string uuid, std::vector<uint8_t> data, bool response) {
    auto s = _state;
    // Claimed before the hop and while data is still in place, as the next statement moves it
    // away. The result goes to gated, for a client without a usable loop, and to write_on_loop,
    // which waits on the dongle loop.
    auto taken = s->gate.take_for(GatedWriteKind::Write, data);
    co_await s->gated(taken, s->write_on_loop(std::move(uuid), std::move(data), response, taken));
}

asio::awaitable<void> RudizClientBumble::start_notify(std::string uuid, ble::NotifyCallback callback) {
    auto s = _state;
    // An empty callback would be taken as an unsubscribe further on, so one that ignores its
    // values stands in for it.
    if (!callback) callback = [](std::span<const uint8_t>) {};
    auto taken = s->gate.take_for(GatedWriteKind::StartNotify);
    co_await s->gated(taken, s->notify_on_loop(std::move(uuid), std::move(callback), taken));
}

asio::awaitable<void> RudizClientBumble::stop_notify(std::string uuid) {
    auto s = _state;
    auto taken = s->gate.take_for(GatedWriteKind::StopNotify);
    co_await s->gated(taken, s->notify_on_loop(std::move(uuid), nullptr, taken));
}

void RudizClientBumble::set_disconnected_callback(std::function<void()> callback) {
    std::lock_guard lock(_state->mu);
    _state->on_disconnected = std::move(callback);
}

bool RudizClientBumble::subscribe_connection_parameter_updates(std::function<void()> on_update) {
    std::lock_guard lock(_state->mu);
    // There is a single slot: a second call replaces the first callback, and an empty one ends the
    // updates.
    _state->on_parameters = std::move(on_update);
    return true;
}

void RudizClientBumble::arm_sync_write_gate(std::shared_ptr<vorlix::WriteGate> gate, std::optional<GateExpectation> expect,
                                            std::function<void()> on_release) {
    _state->gate.arm(std::move(gate), expect, std::move(on_release));
}

std::optional<int64_t> RudizClientBumble::last_write_perf_ns() const { return stamp_of(_state->write_perf_ns); }
std::optional<int64_t> RudizClientBumble::last_write_wall_ms() const { return stamp_of(_state->write_wall_ms); }
std::optional<int64_t> RudizClientBumble::last_notify_perf_ns() const { return stamp_of(_state->notify_perf_ns); }

std::optional<int> RudizClientBumble::link_handle() const {
    const int h = _state->handle.load();
    // Zero is a valid HCI handle, so only a negative value stands for none.
    return h < 0 ? std::nullopt : std::optional(h);
}

// Set once in the constructor and not changed afterwards, so it is read without the lock.
std::string RudizClientBumble::transport_text() const { return _state->transport_text; }

}  // namespace sensor::rudiz_bumble
