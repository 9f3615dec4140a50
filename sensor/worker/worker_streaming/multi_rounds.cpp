// One gated start or stop round over several devices, and the wait for their first packets.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/data_path/sync_write_gate/armed_write_gate.h"
#include "sensor/worker/worker_streaming/multi_round_texts.h"
#include "sensor/worker/worker_streaming/multi_rounds.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
using Json = nlohmann::ordered_json;

// One device's place at its round's gate. The device's write arrives through it; should the
// device's operation end without reaching its write (nothing to stop, a failure before it, a
// cancellation, its frame destroyed with its loop), the seat arrives on its behalf, so the
// others are not held for the gate's whole wait by a device that will never come.
class GateSeat final : public vorlix::WriteGate, public std::enable_shared_from_this<GateSeat> {
public:
    explicit GateSeat(std::shared_ptr<SyncWriteGate> gate) : _gate(std::move(gate)) {}
    ~GateSeat() override { leave(); }
    asio::awaitable<void> wait_release() override {
        if (_arrived.exchange(true)) co_return;  // a device arrives once
        co_await _gate->arrive_and_wait();
    }
    // Where the link holds the gate, the device's write arrives through this seat from the
    // link's own loop; until it does, the seat still arrives for a device that never gets there.
    bool arm_on(ble::GattClient& link, vorlix::GatedWrite write, uint8_t command,
                std::function<void()> on_release) override {
        return arm_on_link(link, shared_from_this(), write, command, std::move(on_release));
    }
    void leave() {
        if (!_arrived.exchange(true)) _gate->arrive();
    }

private:
    const std::shared_ptr<SyncWriteGate> _gate;
    std::atomic<bool> _arrived{false};
};

asio::awaitable<void> stream_switch(std::shared_ptr<DeviceSessionDataCtx> ctx, std::shared_ptr<GateSeat> seat,
                                    bool start) {
    struct LeaveOnExit {
        std::shared_ptr<GateSeat> seat;
        ~LeaveOnExit() { seat->leave(); }
    } leave_on_exit{seat};
    if (start) co_await ctx->start_streaming(std::move(seat));
    else co_await ctx->stop_streaming(std::move(seat));
}
}  // namespace

asio::awaitable<RoundResult> gated_round(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets,
                                         bool start, RoundTexts texts) {
    RoundResult results = RoundResult::object();
    // Every target has its place in dispatch order before any outcome is known.
    for (const auto& t : targets) results[t.mac] = nullptr;
    auto gate = SyncWriteGate::create(static_cast<int>(targets.size()), core->timing().gate_timeout);

    std::vector<std::pair<std::string, Future<void>>> pending;
    for (const auto& t : targets) {
        auto seat = std::make_shared<GateSeat>(gate);
        try {
            if (!t.loop || !t.ctx) throw LoopClosedError();
            pending.emplace_back(t.mac, t.loop->spawn(stream_switch(t.ctx, seat, start)));
            if (!texts.dispatched.empty()) TraceLog::d(kTag, texts.dispatched + t.mac, t.mac);
        } catch (...) {
            rethrow_cancellation();
            TraceLog::exception(kTag, texts.failed + t.mac, t.mac);
            results[t.mac] = failure_text(std::current_exception());
            seat->leave();
        }
    }

    const auto limit = core->timing().multi_device_op_limit;
    for (auto& [mac, future] : pending) {
        try {
            co_await await_future(future, limit);
            results[mac] = true;
        } catch (const TimeoutError&) {
            future.cancel();  // no effect when the operation timed out by itself
            TraceLog::e(kTag, texts.timeout + mac, mac);
            results[mac] = "Timeout";
        } catch (...) {
            const bool own_cancellation = is_cancellation(std::current_exception()) && !future.cancelled();
            if (own_cancellation) throw;
            TraceLog::exception(kTag, texts.failed + mac, mac);
            // A device torn down meanwhile has its operation cancelled on its own loop.
            const std::string text = future.cancelled() ? std::string(kCancelledText)
                                                        : failure_text(std::current_exception());
            results[mac] = text;
        }
    }
    co_return results;
}

asio::awaitable<RoundResult> multi_start_once(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets) {
    RoundTexts texts = round_texts("multi_start_once");
    return gated_round(std::move(core), std::move(targets), true, std::move(texts));
}

asio::awaitable<RoundResult> multi_stop_once(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets) {
    RoundTexts texts = round_texts("multi_stop_once");
    return gated_round(std::move(core), std::move(targets), false, std::move(texts));
}

asio::awaitable<Json> await_first_packet_delays(std::shared_ptr<StreamingCore> core, std::vector<std::string> macs,
                                                std::chrono::duration<double> timeout) {
    // A MAC listed twice is waited for once.
    std::vector<std::string> wanted;
    for (auto& mac : macs)
        if (std::find(wanted.begin(), wanted.end(), mac) == wanted.end()) wanted.push_back(std::move(mac));
    Json delays = Json::object();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline && delays.size() < wanted.size()) {
        for (const auto& mac : wanted) {
            if (delays.contains(mac)) continue;
            auto ctx = data_ctx_of(*core, mac);
            const int64_t delay = ctx ? ctx->_stream_first_delay_ms.load() : 0;
            if (delay != 0) delays[mac] = delay;  // 0: no first packet yet
        }
        if (delays.size() < wanted.size()) co_await async_sleep(core->timing().first_packet_poll);
    }
    co_return delays;
}

}  // namespace sensor
