/*
 * Builds, connects and tears down the client of one sensor link; everything mutable sits in a
 * shared State guarded by its mutex. The constructor only fills that State, and connect() makes
 * the GATT client, runs its connect against a timer and then subscribes to one characteristic.
 * Link callbacks hold the State weakly, so they do nothing once it is gone. Because a running
 * coroutine can keep the State alive longer than the Vorlix, the destructor detaches the owner and
 * answers the waiting requests itself.
 */
#include "sensor/data_path/vorlix/vorlix.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// Unknown and ZAQ both fall to the default of 247; RFSTAR alone asks for 511.
int att_mtu_target(BLEChipType chip) { return chip == BLEChipType::RFSTAR ? RFSTAR_ATT_MTU : DEFAULT_ATT_MTU; }

Vorlix::Vorlix(ble::BLEDevice device, std::string cmd_char, std::string data_char, bool is_universal,
               asio::io_context* event_loop, asio::io_context* vorlix_event_loop, BLEChipType chip_type,
               ble::ClientKwargs client_kwargs, std::string device_mac)
    : _is_universal_stream(is_universal), _state(std::make_shared<State>()) {
    _state->device = std::move(device);
    _state->cmd_char = std::move(cmd_char);
    _state->data_char = std::move(data_char);
    _state->universal = is_universal;
    _state->event_loop = event_loop;
    // Without a separate client loop the link shares event_loop; if both are null, connect()
    // throws.
    _state->client_loop = vorlix_event_loop ? vorlix_event_loop : event_loop;
    _state->chip = chip_type;
    _state->kwargs = std::move(client_kwargs);
    // The address is read from the State's device because the device parameter has already been
    // moved from.
    _state->mac = device_mac.empty() ? _state->device.address : std::move(device_mac);
    _state->owner = this;
}

Vorlix::~Vorlix() {
    std::shared_ptr<ble::GattClient> client;
    {
        std::lock_guard lock(_state->mu);
        _state->owner = nullptr;
        _state->on_disconnect = nullptr;
        // Waiting requests are completed with no response, which wakes their callers instead of
        // leaving them suspended.
        for (auto& p : _state->pending) State::complete(p, std::nullopt);
        _state->pending.clear();
        // Moved out so that the callback is cleared, and the client possibly destroyed, after the
        // mutex is released.
        client = std::move(_state->client);
    }
    if (client) client->set_disconnected_callback(nullptr);
}

asio::awaitable<void> Vorlix::connect(DisconnectCallback on_disconnect, std::shared_ptr<RawQueue> raw_queue) {
    // This copy keeps the State alive across every suspension below, even if the Vorlix is
    // destroyed meanwhile.
    auto state = _state;
    if (!state->device.handle) throw ble::BleError("device " + state->device.address + " cannot be connected");
    if (!state->client_loop) throw ble::BleError("no client loop");
    {
        std::lock_guard lock(state->mu);
        // Only a live link blocks a new connect; a client whose link has dropped is replaced
        // further down.
        if (state->client && state->client->is_connected()) throw ble::BleError("already connected: " + state->mac);
    }
    // The family's ATT MTU target goes with every link; one the caller named stands.
    ble::ClientKwargs kwargs = state->kwargs;
    kwargs.try_emplace(ble::ATT_MTU_KWARG, att_mtu_target(state->chip));
    std::shared_ptr<ble::GattClient> client = state->device.handle->make_client(*state->client_loop, kwargs);
    VorlixTimings timings;
    {
        std::lock_guard lock(state->mu);
        timings = state->timings;
        state->client = client;
        state->raw_queue = std::move(raw_queue);
        state->on_disconnect = std::move(on_disconnect);
        // Link loss is reported only once the connect has succeeded: a link that fails,
        // or comes up after the caller gave up and is closed again, reports nothing.
        state->disconnect_reported = true;
    }
    // The State owns the client and the client holds this callback, so a strong capture would be a
    // cycle that keeps both alive.
    std::weak_ptr<State> weak = state;
    client->set_disconnected_callback([weak] {
        if (auto s = weak.lock()) s->handle_link_lost();
    });

    // The connect races its time limit. (Asio's awaitable operators are avoided: their
    // allocator mismatches new and free under AddressSanitizer.)
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, timings.connect_timeout);
    // Has three states: empty while the connect runs, a null exception_ptr once it succeeded, a
    // set one when it failed. It is shared, like the timer and gave_up, because the completion
    // handler can run after this coroutine has thrown.
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    auto gave_up = std::make_shared<bool>(false);
    auto on_connected = [client, timer, outcome, gave_up, executor](std::exception_ptr e) {
        *outcome = e;
        timer->cancel();
        // A link that comes up after the caller gave up is closed again, not left open.
        if (!e && *gave_up) asio::co_spawn(executor, client->disconnect(), [client](std::exception_ptr) {});
    };
    asio::co_spawn(executor, client->connect(), std::move(on_connected));
    // Cancelling a timer nobody waits on has no effect, so if the connect has already finished,
    // waiting here would last the full time limit.
    if (!*outcome) {
        std::error_code ec;
        // Cancellation ends the wait with an error code; it is redirected to ec and ignored, since
        // outcome alone tells success from timeout.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!*outcome) {
        *gave_up = true;
        throw ble::BleError("connect timed out: " + state->mac);
    }
    if (**outcome) std::rethrow_exception(**outcome);
    {
        std::lock_guard lock(state->mu);
        state->disconnect_reported = false;
    }
    // Must follow the reset of disconnect_reported: a loss before the reset was not reported, so
    // it has to surface here as an exception.
    if (!client->is_connected()) throw ble::BleError("link lost while connecting: " + state->mac);

    ble::NotifyCallback on_notify;
    // The universal stream carries responses and data on one characteristic, so its notifications
    // go to handle_data; otherwise only the command characteristic is subscribed here.
    if (state->universal) {
        on_notify = [weak](std::span<const uint8_t> bytes) {
            if (auto s = weak.lock()) s->handle_data(bytes);
        };
    } else {
        on_notify = [weak](std::span<const uint8_t> bytes) {
            if (auto s = weak.lock()) s->handle_response(bytes);
        };
    }
    co_await client->start_notify(state->universal ? state->data_char : state->cmd_char, std::move(on_notify));
    TraceLog::i(TAG, "connected, mtu " + std::to_string(client->mtu_size()), state->mac);
}

asio::awaitable<void> Vorlix::disconnect() {
    auto client = _state->link();
    if (client) co_await client->disconnect();
}

// The pointer does not own the client: a later connect() replaces the object and may destroy it.
ble::GattClient* Vorlix::client() const {
    std::lock_guard lock(_state->mu);
    return _state->client.get();
}

asio::io_context* Vorlix::vorlix_event_loop() const { return _state->client_loop; }
asio::io_context* Vorlix::event_loop() const { return _state->event_loop; }

std::optional<double> Vorlix::last_command_failure_time() const {
    std::lock_guard lock(_state->mu);
    return _state->last_failure;
}

BLEChipType Vorlix::get_chip_type() const { return _state->chip; }
const std::string& Vorlix::device_mac() const { return _state->mac; }

// ---- injection -------------------------------------------------------------------------

void Vorlix::set_timings(VorlixTimings timings) {
    std::lock_guard lock(_state->mu);
    _state->timings = timings;
}

void Vorlix::set_wall_clock(WallClockMs wall_ms) {
    std::lock_guard lock(_state->mu);
    // An empty function restores the system clock, so the stored clock can be called without a
    // check.
    _state->wall = wall_ms ? std::move(wall_ms) : WallClockMs(system_wall_ms);
}

uint64_t Vorlix::dropped_notifications() const { return _state->dropped.load(); }

}  // namespace sensor::vorlix
