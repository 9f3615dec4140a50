#include "sensor/data_path/vorlix/vorlix.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/future.h"

namespace sensor::vorlix {
namespace {

constexpr const char* TAG = "Vorlix";

int64_t system_wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A capture record holds no negative stamp: such a reading is left out, not wrapped.
std::optional<int64_t> capture_stamp(std::optional<int64_t> stamp_ns) {
    return stamp_ns && *stamp_ns >= 0 ? stamp_ns : std::nullopt;
}

template <typename T>
T checked(double value, const char* field) {
    if (!std::isfinite(value) || value < 0 || value > static_cast<double>(std::numeric_limits<T>::max()))
        throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    return static_cast<T>(std::llround(value));
}

template <typename T>
T checked_int(uint64_t value, const char* field) {
    if (value > std::numeric_limits<T>::max())
        throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    return static_cast<T>(value);
}

// A negative value does not fit an unsigned field either: refused, not sent as 0.
template <typename T>
T checked_int(int64_t value, const char* field) {
    if (value < 0) throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    return checked_int<T>(static_cast<uint64_t>(value), field);
}

RawDataConfig from_wire(const WireRawConfig& w) {
    return RawDataConfig{static_cast<double>(w.fs), w.resolution, w.channel_count, w.channel_mask,
                         w.batch_len, w.K};
}

WireRawConfig to_wire(const RawDataConfig& c) {
    WireRawConfig w;
    w.fs = checked<uint32_t>(c.fs, "fs");
    w.resolution = checked_int<uint8_t>(int64_t{c.resolution}, "resolution");
    w.channel_count = checked_int<uint8_t>(int64_t{c.channel_count}, "channel_count");
    w.channel_mask = checked_int<uint32_t>(c.channel_mask, "channel_mask");
    w.batch_len = checked_int<uint16_t>(int64_t{c.batch_len}, "batch_len");
    w.K = c.K;
    return w;
}

std::string describe(Command cmd) {
    auto name = command_name(static_cast<uint8_t>(cmd));
    return name.empty() ? "command" : std::string(name);
}

// The response when it is a success; VorlixError when none came or it carries an error code.
Response require_ok(Command cmd, std::optional<Response> response) {
    if (!response) throw VorlixError(describe(cmd) + " got no response");
    if (!response->ok())
        throw VorlixError(describe(cmd) + " failed: " +
                          std::string(response_code_name(static_cast<uint8_t>(response->code))));
    return std::move(*response);
}

}  // namespace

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
    std::optional<std::string> export_hint;

    std::atomic<bool> awaiting_first_packet{false};
    // Stamps of the link (see GattClient) for the latest start; guarded by `mu`.
    std::optional<int64_t> start_write_stamp_ns;
    std::optional<int64_t> first_packet_stamp_ns;
    std::atomic<int64_t> stream_start_wall_ms{0};
    std::atomic<uint64_t> dropped{0};

    int64_t now_ms() const {
        std::lock_guard lock(mu);
        return wall();
    }

    std::shared_ptr<CaptureRecorder> current_recorder() const {
        std::lock_guard lock(mu);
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
            rec = recorder;
            queue = raw_queue;
            if (rec) link = client;
        }
        // Called from the link's notification callback: its receive stamp is this packet's.
        if (rec) rec->record_data_at(now, bytes, link ? capture_stamp(link->last_notify_stamp_ns()) : std::nullopt);
        // Refills storage the consumer handed back, so a warm stream allocates nothing here.
        if (queue && !queue->try_put_reusing([&](std::vector<uint8_t>& into) { into.assign(bytes.begin(), bytes.end()); })) {
            if (dropped.fetch_add(1) % 1000 == 0)
                TraceLog::w(TAG, "raw queue full, notification dropped", mac);
        }
        // The first data after a start gives the first-packet delay. In the universal
        // stream a notification that opens with a response frame is not data.
        bool is_data = !universal || (!bytes.empty() && bytes[0] == kDataFrameHeader);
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

    void report_first_packet_delay(int64_t delay) {
        std::function<void(int64_t)> cb;
        {
            std::lock_guard lock(mu);
            if (owner) cb = owner->on_first_packet_delay;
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
        if (auto rec = current_recorder()) rec->record_event(wall_ms, "stream_start");
        std::function<void(int64_t, int64_t)> cb;
        {
            std::lock_guard lock(mu);
            if (owner) cb = owner->on_stream_start_ts;
        }
        if (cb) cb(wall_ms & 0xFFFFFFFFLL, wall_ms);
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
        TraceLog::i(TAG, "link lost", mac);
        if (cb) cb(link);
    }

    std::shared_ptr<ble::GattClient> link() const {
        std::lock_guard lock(mu);
        return client;
    }
};

Vorlix::Vorlix(ble::BLEDevice device, std::string cmd_char, std::string data_char, bool is_universal,
               asio::io_context* event_loop, asio::io_context* vorlix_event_loop, BLEChipType chip_type,
               ble::ClientKwargs client_kwargs, std::string device_mac)
    : _is_universal_stream(is_universal), _state(std::make_shared<State>()) {
    _state->device = std::move(device);
    _state->cmd_char = std::move(cmd_char);
    _state->data_char = std::move(data_char);
    _state->universal = is_universal;
    _state->event_loop = event_loop;
    _state->client_loop = vorlix_event_loop ? vorlix_event_loop : event_loop;
    _state->chip = chip_type;
    _state->kwargs = std::move(client_kwargs);
    _state->mac = device_mac.empty() ? _state->device.address : std::move(device_mac);
    _state->owner = this;
}

Vorlix::~Vorlix() {
    std::shared_ptr<ble::GattClient> client;
    {
        std::lock_guard lock(_state->mu);
        _state->owner = nullptr;
        _state->on_disconnect = nullptr;
        for (auto& p : _state->pending) State::complete(p, std::nullopt);
        _state->pending.clear();
        client = std::move(_state->client);
    }
    if (client) client->set_disconnected_callback(nullptr);
}

asio::awaitable<void> Vorlix::connect(DisconnectCallback on_disconnect, std::shared_ptr<RawQueue> raw_queue) {
    auto state = _state;
    if (!state->device.handle) throw ble::BleError("device " + state->device.address + " cannot be connected");
    if (!state->client_loop) throw ble::BleError("no client loop");
    {
        std::lock_guard lock(state->mu);
        if (state->client && state->client->is_connected()) throw ble::BleError("already connected: " + state->mac);
    }
    std::shared_ptr<ble::GattClient> client = state->device.handle->make_client(*state->client_loop, state->kwargs);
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
    std::weak_ptr<State> weak = state;
    client->set_disconnected_callback([weak] {
        if (auto s = weak.lock()) s->handle_link_lost();
    });

    // The connect races its time limit. (Asio's awaitable operators are avoided: their
    // allocator mismatches new and free under AddressSanitizer.)
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, timings.connect_timeout);
    auto outcome = std::make_shared<std::optional<std::exception_ptr>>();
    auto gave_up = std::make_shared<bool>(false);
    auto on_connected = [client, timer, outcome, gave_up, executor](std::exception_ptr e) {
        *outcome = e;
        timer->cancel();
        // A link that comes up after the caller gave up is closed again, not left open.
        if (!e && *gave_up) asio::co_spawn(executor, client->disconnect(), [client](std::exception_ptr) {});
    };
    asio::co_spawn(executor, client->connect(), std::move(on_connected));
    if (!*outcome) {
        std::error_code ec;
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
    if (!client->is_connected()) throw ble::BleError("link lost while connecting: " + state->mac);

    ble::NotifyCallback on_notify;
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

// ---- requests -----------------------------------------------------------------------

asio::awaitable<std::optional<Response>> Vorlix::_send_request(Request request) {
    auto response = co_await send(std::move(request), nullptr);
    co_return response;
}

asio::awaitable<std::optional<Response>> Vorlix::send(Request request, std::shared_ptr<WriteGate> gate,
                                                       bool stream_start) {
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
        auto on_sent = [state, stream_start, sent = bytes] {
            const int64_t sent_ms = state->now_ms();
            if (stream_start) state->mark_stream_start(sent_ms);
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
        if (stream_start) state->note_start_write_stamp();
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

// ---- information ------------------------------------------------------------------------

asio::awaitable<uint64_t> Vorlix::get_feature_map() {
    auto r = co_await command(Command::GET_FEATURE_MAP);
    try {
        co_return WireReader(r.data).u32();
    } catch (const std::out_of_range&) {
        throw VorlixError("GET_FEATURE_MAP: response too short");
    }
}

asio::awaitable<std::string> Vorlix::text(Command cmd) {
    auto r = co_await command(cmd);
    co_return std::string(r.data.begin(), r.data.end());
}

asio::awaitable<std::string> Vorlix::get_device_name() { return text(Command::GET_DEVICE_NAME); }
asio::awaitable<std::string> Vorlix::get_model_number() { return text(Command::GET_MODEL_NUMBER); }
asio::awaitable<std::string> Vorlix::get_hardware_revision() { return text(Command::GET_HARDWARE_REVISION); }
asio::awaitable<std::string> Vorlix::get_firmware_revision() { return text(Command::GET_FIRMWARE_REVISION); }

asio::awaitable<int> Vorlix::get_battery_level() {
    Request request{Command::GET_BATTERY_LEVEL, true, {}};
    auto r = co_await send(std::move(request), nullptr);
    if (!r || !r->ok() || r->data.empty()) co_return -1;
    co_return static_cast<int>(r->data[0]);
}

// ---- configuration ----------------------------------------------------------------------

template <typename T, typename Decode>
static T decode_or_raise(const Response& r, Decode decode) {
    try {
        return decode(std::span<const uint8_t>(r.data));
    } catch (const std::out_of_range&) {
        throw VorlixError(describe(r.cmd) + ": response too short");
    }
}

asio::awaitable<RawDataConfig> Vorlix::raw_config(Command cmd) {
    auto r = co_await command(cmd);
    co_return from_wire(decode_or_raise<WireRawConfig>(r, decode_raw_config));
}

asio::awaitable<EegRawDataConfig> Vorlix::get_eeg_raw_data_config() { return raw_config(Command::GET_EEG_CONFIG); }
asio::awaitable<EcgRawDataConfig> Vorlix::get_ecg_raw_data_config() { return raw_config(Command::GET_ECG_CONFIG); }
asio::awaitable<EmgRawDataConfig> Vorlix::get_emg_raw_data_config() { return raw_config(Command::GET_EMG_CONFIG); }
asio::awaitable<BrthRawDataConfig> Vorlix::get_brth_raw_data_config() { return raw_config(Command::GET_BRTH_CONFIG); }

asio::awaitable<void> Vorlix::set_raw_config(Command cmd, RawDataConfig cfg) {
    auto params = encode(to_wire(cfg));
    co_await command(cmd, std::move(params));
}

asio::awaitable<void> Vorlix::set_eeg_raw_data_config(EegRawDataConfig cfg) { return set_raw_config(Command::SET_EEG_CONFIG, cfg); }
asio::awaitable<void> Vorlix::set_ecg_raw_data_config(EcgRawDataConfig cfg) { return set_raw_config(Command::SET_ECG_CONFIG, cfg); }
asio::awaitable<void> Vorlix::set_emg_raw_data_config(EmgRawDataConfig cfg) { return set_raw_config(Command::SET_EMG_CONFIG, cfg); }

asio::awaitable<PpgRawDataConfig> Vorlix::get_ppg_raw_data_config() {
    auto r = co_await command(Command::GET_PPG_CONFIG);
    auto w = decode_or_raise<WirePpgConfig>(r, decode_ppg_config);
    co_return PpgRawDataConfig{w.mode, static_cast<double>(w.period), static_cast<double>(w.fs), w.batch_len};
}

asio::awaitable<void> Vorlix::set_ppg_raw_data_config(PpgRawDataConfig cfg) {
    WirePpgConfig w;
    w.mode = checked_int<uint8_t>(int64_t{cfg.mode}, "mode");
    w.period = checked<uint16_t>(cfg.period, "period");
    w.fs = checked<uint16_t>(cfg.fs, "fs");
    w.batch_len = checked_int<uint8_t>(int64_t{cfg.batch_len}, "batch_len");
    auto params = encode(w);
    co_await command(Command::SET_PPG_CONFIG, std::move(params));
}

asio::awaitable<std::optional<ImuRawDataConfig>> Vorlix::get_imu_raw_data_config() {
    Request request{Command::GET_IMU_CONFIG, true, {}};
    auto r = co_await send(std::move(request), nullptr);
    if (r && r->code == ResponseCode::NOT_SUPPORT) co_return std::nullopt;
    auto ok = require_ok(Command::GET_IMU_CONFIG, std::move(r));
    auto w = decode_or_raise<WireImuConfig>(ok, decode_imu_config);
    co_return ImuRawDataConfig{w.channel_count, static_cast<double>(w.fs), w.batch_len, w.accK, w.gyroK};
}

asio::awaitable<void> Vorlix::set_imu_raw_data_config(ImuRawDataConfig cfg) {
    WireImuConfig w;
    w.channel_count = checked_int<uint8_t>(int64_t{cfg.channel_count}, "channel_count");
    w.fs = checked<uint16_t>(cfg.fs, "fs");
    w.batch_len = checked_int<uint8_t>(int64_t{cfg.batch_len}, "batch_len");
    w.accK = cfg.accK;
    w.gyroK = cfg.gyroK;
    auto params = encode(w);
    co_await command(Command::SET_IMU_CONFIG, std::move(params));
}

asio::awaitable<RawDataCap> Vorlix::cap(Command cmd) {
    auto r = co_await command(cmd);
    auto w = decode_or_raise<WireCap>(r, decode_cap);
    co_return RawDataCap{w.fs, w.channel_count};
}

asio::awaitable<RawDataCap> Vorlix::get_eeg_raw_data_cap() { return cap(Command::GET_EEG_CAP); }
asio::awaitable<RawDataCap> Vorlix::get_ecg_raw_data_cap() { return cap(Command::GET_ECG_CAP); }
asio::awaitable<RawDataCap> Vorlix::get_emg_raw_data_cap() { return cap(Command::GET_EMG_CAP); }

asio::awaitable<ImuCapability> Vorlix::get_imu_cap_data_config() {
    auto r = co_await command(Command::GET_IMU_CAP);
    auto w = decode_or_raise<WireImuCap>(r, decode_imu_cap);
    co_return ImuCapability{w.channel_mask, static_cast<double>(w.fs), w.count};
}

// ---- switches ------------------------------------------------------------------------

// g++ 12 mishandles temporaries inside co_await expressions (brace lists are rejected,
// aggregates destroyed twice): requests and parameters are built as named locals first.
static std::vector<uint8_t> one_byte(int v, const char* field) {
    return std::vector<uint8_t>(1, checked_int<uint8_t>(int64_t{v}, field));
}

static std::vector<uint8_t> u32_param(uint32_t v) {
    WireWriter w;
    w.u32(v);
    return w.take();
}

asio::awaitable<void> Vorlix::set_function_switch(int bits) {
    auto params = one_byte(bits, "bits");
    co_await command(Command::SET_FUNCTION_SWITCH, std::move(params));
}

asio::awaitable<void> Vorlix::set_package_id(bool on) {
    auto params = one_byte(on ? 1 : 0, "on");
    co_await command(Command::SET_PACKAGE_ID, std::move(params));
}

asio::awaitable<std::optional<int>> Vorlix::set_firmware_filter_switch(int bits) {
    Request request{Command::SET_FIRMWARE_FILTER_SWITCH, true, one_byte(bits, "bits")};
    auto r = co_await send(std::move(request), nullptr);
    if (!r || !r->ok()) co_return std::nullopt;
    co_return r->data.empty() ? bits : static_cast<int>(r->data[0]);
}

asio::awaitable<bool> Vorlix::set_pelmox_mode(int mode) {
    Request request{Command::SET_PELMOX_MODE, true, one_byte(mode, "mode")};
    auto r = co_await send(std::move(request), nullptr);
    co_return r && r->ok();
}

asio::awaitable<bool> Vorlix::set_pelmox_app_control(bool open, bool close, bool stop) {
    uint8_t bits = (open ? 1 : 0) | (close ? 2 : 0) | (stop ? 4 : 0);
    Request request{Command::SET_PELMOX_APP_CONTROL, true, one_byte(bits, "bits")};
    auto r = co_await send(std::move(request), nullptr);
    co_return r && r->ok();
}

// ---- streaming -------------------------------------------------------------------------

asio::awaitable<void> Vorlix::set_subscription(uint32_t flags, std::shared_ptr<WriteGate> sync_gate,
                                               bool mark_stream_start) {
    bool starts = mark_stream_start && flags != 0;
    Request request{Command::SET_DATA_NOTIF_SWITCH, true, u32_param(flags)};
    auto r = co_await send(std::move(request), std::move(sync_gate), starts);
    require_ok(Command::SET_DATA_NOTIF_SWITCH, std::move(r));
}

asio::awaitable<void> Vorlix::start_streaming(std::shared_ptr<RawQueue> raw_queue, std::shared_ptr<WriteGate> sync_gate) {
    auto state = _state;
    auto client = state->link();
    if (!client || !client->is_connected()) throw VorlixError("start_streaming: not connected");
    if (raw_queue) {
        std::lock_guard lock(state->mu);
        state->raw_queue = std::move(raw_queue);
    }
    if (!_bin_writer()) _open_capture_writer();
    if (state->closed()) throw VorlixError("start_streaming: client closed");
    auto on_start = [state] { state->mark_stream_start(state->now_ms()); };
    if (!sync_gate || !sync_gate->arm_on(*client, GatedWrite::StartNotify, 0, on_start)) {
        if (sync_gate) co_await sync_gate->wait_release();
        if (state->closed()) throw VorlixError("start_streaming: client closed");
        on_start();
    }
    std::weak_ptr<State> weak = state;
    ble::NotifyCallback on_data = [weak](std::span<const uint8_t> bytes) {
        if (auto s = weak.lock()) s->handle_data(bytes);
    };
    try {
        co_await client->start_notify(state->data_char, std::move(on_data));
        state->note_start_write_stamp();
    } catch (const ble::BleError& e) {
        state->awaiting_first_packet = false;
        state->note_failure();
        throw VorlixError(std::string("start_streaming failed: ") + e.what());
    }
}

asio::awaitable<void> Vorlix::stop_streaming(std::shared_ptr<WriteGate> sync_gate) {
    auto state = _state;
    auto client = state->link();
    if (!client || !client->is_connected()) throw VorlixError("stop_streaming: not connected");
    if (state->closed()) throw VorlixError("stop_streaming: client closed");
    auto on_stop = [state] {
        state->awaiting_first_packet = false;
        if (auto rec = state->current_recorder()) rec->record_event(state->now_ms(), "stream_stop");
    };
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

// ---- capture ---------------------------------------------------------------------------

void Vorlix::set_capture_recorder_factory(CaptureRecorderFactory factory) {
    std::lock_guard lock(_state->mu);
    _state->recorder_factory = std::move(factory);
}

std::shared_ptr<CaptureRecorder> Vorlix::_bin_writer() const { return _state->current_recorder(); }

void Vorlix::_open_capture_writer() {
    CaptureRecorderFactory factory;
    {
        std::lock_guard lock(_state->mu);
        if (_state->recorder || !_state->recorder_factory) return;
        factory = _state->recorder_factory;
    }
    auto recorder = factory(_state->mac, _bin_export_path_hint);
    std::lock_guard lock(_state->mu);
    if (!_state->recorder) _state->recorder = std::move(recorder);
}

void Vorlix::write_bin_config(const nlohmann::ordered_json& config) {
    if (!_bin_writer()) _open_capture_writer();
    if (auto rec = _bin_writer()) rec->record_config(_state->now_ms(), config);
}

void Vorlix::finalize_capture_writer(std::optional<std::string> path) {
    std::shared_ptr<CaptureRecorder> rec;
    {
        std::lock_guard lock(_state->mu);
        rec = std::move(_state->recorder);
    }
    if (rec) rec->finalize(path);
}

void Vorlix::switch_bin_export(std::optional<std::string> path) {
    _bin_export_path_hint = path;
    if (auto rec = _bin_writer()) rec->switch_export(path);
}

void Vorlix::log_bin_event(std::string_view name) {
    if (auto rec = _bin_writer()) rec->record_event(_state->now_ms(), name);
}

// ---- injection -------------------------------------------------------------------------

void Vorlix::set_timings(VorlixTimings timings) {
    std::lock_guard lock(_state->mu);
    _state->timings = timings;
}

void Vorlix::set_wall_clock(WallClockMs wall_ms) {
    std::lock_guard lock(_state->mu);
    _state->wall = wall_ms ? std::move(wall_ms) : WallClockMs(system_wall_ms);
}

uint64_t Vorlix::dropped_notifications() const { return _state->dropped.load(); }

}  // namespace sensor::vorlix
