/*
 * Switches the data stream on and off, either by a command carrying flags or by the notification
 * switch of the data characteristic. Each path marks the start or stop in the shared state right
 * before its write: on the link's loop when the link holds the gate, otherwise here after the
 * wait. Packets then reach State::handle_data, and a failed switch ends in VorlixError.
 */
#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// g++ 12 mishandles temporaries inside co_await expressions (brace lists are rejected,
// aggregates destroyed twice): requests and parameters are built as named locals first.
static std::vector<uint8_t> u32_param(uint32_t v) {
    WireWriter w;
    w.u32(v);
    return w.take();
}

// ---- streaming -------------------------------------------------------------------------

asio::awaitable<void> Vorlix::set_subscription(uint32_t flags, std::shared_ptr<WriteGate> sync_gate,
                                               bool marks_stream) {
    // With marks_stream set, flags 0 is a stop and any other value, say 5, a start; without it the
    // stream's marks stay untouched.
    const StreamMark mark = !marks_stream ? StreamMark::None : flags != 0 ? StreamMark::Start : StreamMark::Stop;
    Request request{Command::SET_DATA_NOTIF_SWITCH, true, u32_param(flags)};
    auto r = co_await send(std::move(request), std::move(sync_gate), mark);
    require_ok(Command::SET_DATA_NOTIF_SWITCH, std::move(r));
}

asio::awaitable<void> Vorlix::start_streaming(std::shared_ptr<RawQueue> raw_queue, std::shared_ptr<WriteGate> sync_gate) {
    auto state = _state;
    auto client = state->link();
    if (!client || !client->is_connected()) throw VorlixError("start_streaming: not connected");
    // Set before the subscription so that the first packet finds its queue; a null argument keeps
    // the queue already there.
    if (raw_queue) {
        std::lock_guard lock(state->mu);
        state->raw_queue = std::move(raw_queue);
    }
    if (!_bin_writer()) _open_capture_writer();
    if (state->closed()) throw VorlixError("start_streaming: client closed");
    auto on_start = [state] { state->mark_stream_start(state->now_ms()); };
    // A link that took the gate runs on_start itself, so running it here too would mark the start
    // twice. Without a gate it runs at once.
    if (!sync_gate || !sync_gate->arm_on(*client, GatedWrite::StartNotify, 0, on_start)) {
        if (sync_gate) co_await sync_gate->wait_release();
        if (state->closed()) throw VorlixError("start_streaming: client closed");
        on_start();
    }
    // The state owns the client, so a callback holding the state strongly would keep both alive.
    std::weak_ptr<State> weak = state;
    ble::NotifyCallback on_data = [weak](std::span<const uint8_t> bytes) {
        if (auto s = weak.lock()) s->handle_data(bytes);
    };
    try {
        co_await client->start_notify(state->data_char, std::move(on_data));
        state->note_start_write_stamp();
    } catch (const ble::BleError& e) {
        // The start was marked before the write; disarming both flags keeps a later packet from
        // being reported as this failed start's first.
        state->awaiting_first_packet = false;
        state->awaiting_first_arrival = false;
        state->note_failure();
        throw VorlixError(std::string("start_streaming failed: ") + e.what());
    }
}

asio::awaitable<void> Vorlix::stop_streaming(std::shared_ptr<WriteGate> sync_gate) {
    auto state = _state;
    auto client = state->link();
    if (!client || !client->is_connected()) throw VorlixError("stop_streaming: not connected");
    if (state->closed()) throw VorlixError("stop_streaming: client closed");
    // Marked before the write, so notifications that still arrive during the switch-off land
    // behind the stop's mark in the queue.
    auto on_stop = [state] { state->mark_stream_stop(state->now_ms()); };
    if (!sync_gate || !sync_gate->arm_on(*client, GatedWrite::StopNotify, 0, on_stop)) {
        if (sync_gate) co_await sync_gate->wait_release();
        if (state->closed()) throw VorlixError("stop_streaming: client closed");
        on_stop();
    }
    try {
        co_await client->stop_notify(state->data_char);
    } catch (const ble::BleError& e) {
        state->note_failure();
        throw VorlixError(std::string("stop_streaming failed: ") + e.what());
    }
}

}  // namespace sensor::vorlix
