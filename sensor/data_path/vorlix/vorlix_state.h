#pragma once
// Internal to the device client (not for its users): the state a Vorlix shares with its
// link callbacks and waiting requests -- link state, notification routing, request
// matching -- and the helpers more than one of the client's files uses.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "kelvana/trace_log.h"
#include "sensor/data_path/vorlix/held_records.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace sensor::vorlix {

inline constexpr const char* TAG = "Vorlix";

inline int64_t system_wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A capture record holds no negative stamp: such a reading is left out, not wrapped.
inline std::optional<int64_t> capture_stamp(std::optional<int64_t> stamp_ns) {
    return stamp_ns && *stamp_ns >= 0 ? stamp_ns : std::nullopt;
}

inline std::string describe(Command cmd) {
    auto name = command_name(static_cast<uint8_t>(cmd));
    return name.empty() ? "command" : std::string(name);
}

// The response when it is a success; VorlixError when none came or it carries an error code.
inline Response require_ok(Command cmd, std::optional<Response> response) {
    if (!response) throw VorlixError(describe(cmd) + " got no response");
    if (!response->ok())
        throw VorlixError(describe(cmd) + " failed: " +
                          std::string(response_code_name(static_cast<uint8_t>(response->code))));
    return std::move(*response);
}

// One request waiting for its response. Completed from the response path by cancelling
// its timer on the waiter's own executor.
struct PendingRequest {
    Command cmd;
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<Response> response;
    bool done = false;
};

struct Vorlix::State : std::enable_shared_from_this<Vorlix::State> {
    ble::BLEDevice device;
    std::string cmd_char;
    std::string data_char;
    bool universal = false;
    asio::io_context* event_loop = nullptr;
    asio::io_context* client_loop = nullptr;
    BLEChipType chip = BLEChipType::Unknown;
    ble::ClientKwargs kwargs;
    std::string mac;

    mutable std::mutex mu;
    Vorlix* owner = nullptr;
    std::shared_ptr<ble::GattClient> client;
    std::shared_ptr<RawQueue> raw_queue;
    DisconnectCallback on_disconnect;
    bool disconnect_reported = false;
    std::deque<std::shared_ptr<PendingRequest>> pending;
    std::optional<double> last_failure;
    VorlixTimings timings;
    WallClockMs wall = system_wall_ms;
    CaptureRecorderFactory recorder_factory;
    std::shared_ptr<CaptureRecorder> recorder;
    std::shared_ptr<HeldRecords> held;  // while the capture's records are held back
    // A finalize asked for while they were: its path, carried out (or not) at their release.
    std::optional<std::optional<std::string>> held_finalize;
    std::optional<std::string> export_hint;

    std::atomic<bool> awaiting_first_packet{false};
    std::atomic<bool> awaiting_first_arrival{false};
    // Stamps of the link (see GattClient) for the latest start; guarded by `mu`.
    std::optional<int64_t> start_write_stamp_ns;
    std::optional<int64_t> first_packet_stamp_ns;
    std::atomic<int64_t> stream_start_wall_ms{0};
    std::atomic<uint64_t> dropped{0};
    // Orders a notification's record and its put on the raw queue against a stop's mark.
    std::mutex arrivals_mu;

    int64_t now_ms() const {
        std::lock_guard lock(mu);
        return wall();
    }

    // Where the connection's records go: the recorder, or what holds them back for it.
    std::shared_ptr<CaptureRecorder> current_recorder() const {
        std::lock_guard lock(mu);
        return records_to_locked();
    }
    std::shared_ptr<CaptureRecorder> records_to_locked() const {
        if (held && recorder) return held;
        return recorder;
    }

    void note_failure() {
        std::lock_guard lock(mu);
        last_failure = static_cast<double>(wall()) / 1000.0;
    }

    static void complete(const std::shared_ptr<PendingRequest>& p, std::optional<Response> response) {
        p->response = std::move(response);
        p->done = true;
        auto timer = p->timer;
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

    void handle_response(std::span<const uint8_t> body) {
        if (auto rec = current_recorder()) rec->record_command_received(now_ms(), body);
        if (body.size() < 2) {
            TraceLog::w(TAG, "response too short (" + std::to_string(body.size()) + " bytes), ignored", mac);
            return;
        }
        if (command_name(body[0]).empty()) {
            TraceLog::w(TAG, "response to unknown command " + std::to_string(body[0]) + ", ignored", mac);
            return;
        }
        Response response;
        response.cmd = static_cast<Command>(body[0]);
        response.code = response_code_name(body[1]).empty() ? ResponseCode::FAILED
                                                              : static_cast<ResponseCode>(body[1]);
        response.data.assign(body.begin() + 2, body.end());
        std::lock_guard lock(mu);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if ((*it)->cmd == response.cmd) {
                auto p = *it;
                pending.erase(it);
                complete(p, std::move(response));
                return;
            }
        }
        // A response nobody waits for (late after a timeout, or unsolicited): dropped.
    }

    void handle_data(std::span<const uint8_t> bytes) {
        std::shared_ptr<CaptureRecorder> rec;
        std::shared_ptr<RawQueue> queue;
        std::shared_ptr<ble::GattClient> link;
        int64_t now;
        {
            std::lock_guard lock(mu);
            now = wall();
            rec = records_to_locked();
            queue = raw_queue;
            if (rec) link = client;
        }
        const bool is_data = notification_brings_data(universal, bytes);
        {
            // The capture and the raw queue get the notification in one step against a stop's mark.
            std::lock_guard order(arrivals_mu);
            // Called from the link's notification callback: its receive stamp is this packet's.
            if (rec) rec->record_data_at(now, bytes, link ? capture_stamp(link->last_notify_stamp_ns()) : std::nullopt);
            // The first data after a start: its arrival is what sample times count from, on the
            // clock the capture records both with (so a replay or export gives the same times), and
            // it gives the first-packet delay. The start's answer, in the universal stream, is none.
            // Known before the packet is queued: a consumer on another loop may decode it at once.
            if (is_data && awaiting_first_arrival.exchange(false))
                report_first_packet_arrival(now - stream_start_wall_ms.load());
            // Refills storage the consumer handed back, so a warm stream allocates nothing here. An
            // empty notification carries nothing to decode, and on the queue it would read as a stop's mark.
            // Its arrival goes with it, as the capture records it: the decoder anchors the stream's
            // times on its first packages' arrivals (docs/time_base.md).
            if (queue && !bytes.empty() &&
                !queue->try_put_reusing([&](std::vector<uint8_t>& into) { into.assign(bytes.begin(), bytes.end()); },
                                        now)) {
                if (dropped.fetch_add(1) % 1000 == 0)
                    TraceLog::w(TAG, "raw queue full, notification dropped", mac);
            }
        }
        if (is_data && awaiting_first_packet.exchange(false)) {
            std::optional<int64_t> delay;
            if (auto received = link_stamp(&ble::GattClient::last_notify_stamp_ns)) {
                // The stack stamps both ends on one clock: the delay is taken from the
                // start write's stamp, which may be read only after this packet arrives.
                std::lock_guard lock(mu);
                first_packet_stamp_ns = received;
                delay = stamped_delay_locked();
            } else {
                delay = now - stream_start_wall_ms.load();
            }
            if (delay) report_first_packet_delay(*delay);
        }
    }

    std::optional<int64_t> link_stamp(std::optional<int64_t> (ble::GattClient::*stamp)() const) const {
        auto c = link();
        return c ? (c.get()->*stamp)() : std::nullopt;
    }

    // The delay once both stamps of this start are known; each is used once. A packet
    // received before the start write went out is the stopped stream's, late through a busy
    // loop: the start's first packet is still to come. (Taken as a delay of 0 it read as "no
    // first packet yet", and an aligned start failed its attempt.)
    std::optional<int64_t> stamped_delay_locked() {
        if (!start_write_stamp_ns || !first_packet_stamp_ns) return std::nullopt;
        if (*first_packet_stamp_ns < *start_write_stamp_ns) {
            first_packet_stamp_ns.reset();
            awaiting_first_packet = true;
            return std::nullopt;
        }
        const int64_t delay = (*first_packet_stamp_ns - *start_write_stamp_ns) / 1'000'000;
        start_write_stamp_ns.reset();
        first_packet_stamp_ns.reset();
        return delay;
    }

    // After the stream-start write went out: its stamp, when the stack keeps one.
    void note_start_write_stamp() {
        auto sent = link_stamp(&ble::GattClient::last_write_stamp_ns);
        if (!sent) return;
        std::optional<int64_t> delay;
        {
            std::lock_guard lock(mu);
            start_write_stamp_ns = sent;
            delay = stamped_delay_locked();
        }
        if (delay) report_first_packet_delay(*delay);
    }

    void report_first_packet_arrival(int64_t delay) { report_delay(&Vorlix::on_first_packet_arrival, delay); }
    void report_first_packet_delay(int64_t delay) { report_delay(&Vorlix::on_first_packet_delay, delay); }

    // Called outside the lock: the owner's callback may call back into the client.
    void report_delay(std::function<void(int64_t)> Vorlix::*callback, int64_t delay) {
        std::function<void(int64_t)> cb;
        {
            std::lock_guard lock(mu);
            if (owner) cb = owner->*callback;
        }
        if (cb) cb(delay);
    }

    // True once the Vorlix is gone; work suspended across its end must not go on.
    bool closed() const {
        std::lock_guard lock(mu);
        return owner == nullptr;
    }

    void mark_stream_start(int64_t wall_ms) {
        stream_start_wall_ms = wall_ms;
        {
            std::lock_guard lock(mu);
            start_write_stamp_ns.reset();
            first_packet_stamp_ns.reset();
        }
        awaiting_first_packet = true;
        awaiting_first_arrival = true;
        if (auto rec = current_recorder()) rec->record_event(wall_ms, "stream_start");
        std::function<void(int64_t, int64_t)> cb;
        {
            std::lock_guard lock(mu);
            if (owner) cb = owner->on_stream_start_ts;
        }
        if (cb) cb(wall_ms & 0xFFFFFFFFLL, wall_ms);
    }

    // The stop goes out: the notifications recorded before its mark are the stream's, those after it
    // are not. An empty entry on the raw queue marks the place among them, so that the decoder takes
    // the ones it has not got to yet (a stop waiting at a gate while they keep coming) and no later one.
    void mark_stream_stop(int64_t wall_ms) {
        awaiting_first_packet = false;
        awaiting_first_arrival = false;
        std::shared_ptr<RawQueue> queue;
        {
            std::lock_guard lock(mu);
            queue = raw_queue;
        }
        std::lock_guard order(arrivals_mu);
        if (auto rec = current_recorder()) rec->record_event(wall_ms, "stream_stop");
        if (queue && !queue->try_put(std::vector<uint8_t>{}))
            TraceLog::w(TAG, "raw queue full, the stream's stop is not marked in it", mac);
    }

    void handle_link_lost() {
        DisconnectCallback cb;
        ble::GattClient* link = nullptr;
        {
            std::lock_guard lock(mu);
            if (disconnect_reported) return;
            disconnect_reported = true;
            for (auto& p : pending) complete(p, std::nullopt);
            pending.clear();
            cb = on_disconnect;
            link = client.get();
        }
        awaiting_first_packet = false;
        awaiting_first_arrival = false;
        TraceLog::i(TAG, "link lost", mac);
        if (cb) cb(link);
    }

    std::shared_ptr<ble::GattClient> link() const {
        std::lock_guard lock(mu);
        return client;
    }
};

}  // namespace sensor::vorlix
