#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "sensor/base/common_tools/future.h"
#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// ---- requests -----------------------------------------------------------------------

asio::awaitable<std::optional<Response>> Vorlix::_send_request(Request request) {
    auto response = co_await send(std::move(request), nullptr);
    co_return response;
}

asio::awaitable<std::optional<Response>> Vorlix::send(Request request, std::shared_ptr<WriteGate> gate,
                                                       StreamMark mark) {
    auto state = _state;
    auto client = state->link();
    if (!client || !client->is_connected()) {
        state->note_failure();
        TraceLog::w(TAG, describe(request.cmd) + " not sent: not connected", state->mac);
        co_return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(1 + request.params.size());
    bytes.push_back(static_cast<uint8_t>(request.cmd));
    bytes.insert(bytes.end(), request.params.begin(), request.params.end());

    auto pending = std::make_shared<PendingRequest>();
    pending->cmd = request.cmd;
    auto executor = co_await asio::this_coro::executor;
    auto forget = [&] {
        std::lock_guard lock(state->mu);
        std::erase(state->pending, pending);
    };
    // However this frame ends -- also destroyed with its loop while it waits -- the request
    // leaves the list, so a late response or link loss never wakes it on a loop that is gone.
    struct Withdraw {
        std::function<void()> forget;
        ~Withdraw() { forget(); }
    } withdraw{forget};

    try {
        if (state->closed()) throw ble::BleError("client closed");
        // What is due the moment the write goes: where the link holds the gate, on its own
        // loop right after the release.
        auto on_sent = [state, mark, sent = bytes] {
            const int64_t sent_ms = state->now_ms();
            if (mark == StreamMark::Start) state->mark_stream_start(sent_ms);
            if (mark == StreamMark::Stop) state->mark_stream_stop(sent_ms);
            if (auto rec = state->current_recorder()) rec->record_command_sent(sent_ms, sent);
        };
        const bool link_holds_gate =
            gate && gate->arm_on(*client, GatedWrite::Command, static_cast<uint8_t>(request.cmd), on_sent);
        if (gate && !link_holds_gate) {
            co_await gate->wait_release();
            if (state->closed()) throw ble::BleError("client closed");
        }
        // The request waits for its answer from its own write on: a gate can hold it
        // longer than the command time limit, and a late answer to an earlier request
        // of the same command must not be taken for this one meanwhile.
        {
            std::lock_guard lock(state->mu);
            pending->timer = std::make_shared<asio::steady_timer>(executor, state->timings.command_timeout);
            if (request.has_res) state->pending.push_back(pending);
        }
        if (!link_holds_gate) on_sent();
        co_await client->write_gatt_char(state->cmd_char, std::move(bytes), true);
        if (link_holds_gate) {
            // The time limit counts from the write, not from the wait at the gate.
            std::lock_guard lock(state->mu);
            pending->timer->expires_after(state->timings.command_timeout);
        }
        if (mark == StreamMark::Start) state->note_start_write_stamp();
    } catch (const ble::BleError& e) {
        forget();
        state->note_failure();
        TraceLog::w(TAG, describe(request.cmd) + " write failed: " + e.what(), state->mac);
        co_return std::nullopt;
    } catch (...) {
        forget();  // cancelled: a stale entry would take the answer of the next such request
        throw;
    }
    if (!request.has_res) {
        Response accepted;
        accepted.cmd = request.cmd;
        co_return accepted;
    }

    bool done;
    {
        std::lock_guard lock(state->mu);
        done = pending->done;
    }
    if (!done) {
        std::error_code ec;
        co_await pending->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(state->mu);
            done = pending->done;
        }
        // Cancelled while the answer was awaited: the command went out and may have been
        // carried out, so the caller learns of the cancellation, not of a missing answer.
        if (!done && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw CancelledError();
    }
    std::lock_guard lock(state->mu);
    if (!pending->done) std::erase(state->pending, pending);
    if (!pending->response) {
        state->last_failure = static_cast<double>(state->wall()) / 1000.0;
        TraceLog::w(TAG, describe(request.cmd) + " got no response", state->mac);
    }
    co_return pending->response;
}

asio::awaitable<Response> Vorlix::command(Command cmd, std::vector<uint8_t> params) {
    Request request{cmd, true, std::move(params)};
    auto response = co_await send(std::move(request), nullptr);
    co_return require_ok(cmd, std::move(response));
}

asio::awaitable<void> Vorlix::async_on_cmd_response(std::vector<uint8_t> body) {
    _state->handle_response(body);
    co_return;
}

}  // namespace sensor::vorlix
