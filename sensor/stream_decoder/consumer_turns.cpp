// Who runs the consumer's steps. The routine binds itself to the consumer seat; while it
// idles, a notification put on the raw queue from an event loop (the device client's loop)
// is decoded and delivered on that loop at the end of its turn, in the routine's place, so
// the device's own loop is not woken for it. Every notification of one turn (a device's
// kinds of one instant) goes in one step.
#include <chrono>
#include <utility>

#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/common_tools/async_doorbell.h"
#include "sensor/common_tools/event_loop.h"
#include "sensor/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

thread_local bool t_on_producer_turn = false;

struct ProducerTurnScope {
    ProducerTurnScope() { t_on_producer_turn = true; }
    ~ProducerTurnScope() { t_on_producer_turn = false; }
};

// Passes of one turn-end step at most; what is left then goes to the routine.
constexpr int kStepPasses = 8;

// The step scheduled on a producer's loop. Dropped without running (its loop went away), it
// lets the next arrival schedule another.
class TurnEndStep {
public:
    explicit TurnEndStep(std::weak_ptr<DeviceSessionDataCtx> ctx) : _ctx(std::move(ctx)) {}
    TurnEndStep(TurnEndStep&& other) noexcept : _ctx(std::exchange(other._ctx, {})) {}
    TurnEndStep& operator=(TurnEndStep&&) = delete;
    ~TurnEndStep() {
        if (auto ctx = _ctx.lock()) ctx->_producer_step_queued.store(false);
    }
    void operator()() {
        if (auto ctx = std::exchange(_ctx, {}).lock()) ctx->_producer_turn_step();
    }

private:
    std::weak_ptr<DeviceSessionDataCtx> _ctx;
};

asio::awaitable<void> pause_for(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

bool DeviceSessionDataCtx::on_producer_turn() { return t_on_producer_turn; }

asio::awaitable<void> DeviceSessionDataCtx::_bind_consumer(std::shared_ptr<ParsedQueue> buf,
                                                           DataCallback on_data_callback,
                                                           ErrorCallback on_error_callback,
                                                           ConsumerOptions options) {
    // A second routine of this context (a restart racing the end of the first) waits for the
    // first to end: the context's close ends it, and it never shares the state.
    auto pause = std::chrono::milliseconds(1);
    while (!_consumer_seat.try_take()) {
        if (pause == std::chrono::milliseconds(1)) _log.w(TAG, "a consumer waits for the previous one to end");
        co_await pause_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    _consumer_buf = std::move(buf);
    _on_data_callback = std::move(on_data_callback);
    _on_error_callback = std::move(on_error_callback);
    _on_delivery_run_end = std::move(options.on_delivery_run_end);
    _may_step_on_producer_turn = std::move(options.may_step_on_producer_turn);
    _producer_steps_on.store(static_cast<bool>(_may_step_on_producer_turn));
}

bool DeviceSessionDataCtx::_consumer_has_work() const {
    return !_is_running.load() || !_rawDataBuffer->empty() ||
           (isDataTransfering() && _consumer_buf && !_consumer_buf->empty());
}

void DeviceSessionDataCtx::_on_arrival() {
    if (_producer_steps_on.load()) {
        if (_producer_step_queued.load()) return;  // the step scheduled takes this one too
        if (auto loop = EventLoop::current()) {
            // Deferred, not posted: it runs after the work this turn queued (the other
            // notifications of the instant), without waking anything.
            if (!_producer_step_queued.exchange(true)) asio::defer(loop->executor(), TurnEndStep(weak_from_this()));
            return;
        }
    }
    _arrivals->ring();
}

void DeviceSessionDataCtx::_producer_turn_step() {
    _producer_step_queued.store(false);
    bool work_left = true;
    _consumer_seat.lend([&] {
        if (!_may_step_on_producer_turn || !_may_step_on_producer_turn()) return false;
        ProducerTurnScope on_turn;
        ParsedQueue& buf = *_consumer_buf;
        for (int pass = 0; pass < kStepPasses && _is_running.load() && !_idle(buf); ++pass)
            _plain_pass(buf, _on_error_callback);
        work_left = _consumer_has_work();
        return true;
    });
    if (work_left) _arrivals->ring();
}

}  // namespace sensor
