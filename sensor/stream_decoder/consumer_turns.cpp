// Who runs the consumer's steps. The routine binds itself to the consumer seat; while it
// idles, a notification put on the raw queue from an event loop (the device client's loop)
// is decoded and delivered on that loop at the end of its turn, in the routine's place, so
// the device's own loop is not woken for it. Every notification of one turn (a device's
// kinds of one instant) goes in one step. One loop serves many devices, though, and its
// steps run one after the other: a turn that already has its share of steps queued wakes
// the further devices' own loops instead, which decode in parallel.
#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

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

// Passes of one turn-end step at most (and kProducerStepNotifications over all of them);
// what is left then goes to the routine.
constexpr int kStepPasses = 8;

struct TurnArrivals;
// The turn whose steps run on this thread now, if any.
thread_local TurnArrivals* t_running_turn = nullptr;

// The devices that got notifications in one turn of a producer's loop, in order of arrival.
// The first `kProducerTurnSteps` are stepped in their routines' place at the end of the turn;
// the routines of the others are woken then, before those steps, so they decode beside the
// loop. Either way a device's every notification of the turn goes in one step or one wake-up.
// One is kept per loop thread and reused from turn to turn, so a turn allocates nothing.
struct TurnArrivals {
    const EventLoop* loop = nullptr;
    bool open = false;  // its end is scheduled and has not run
    std::vector<std::weak_ptr<DeviceSessionDataCtx>> stepped, woken, running;
    std::vector<std::function<void()>> at_end;  // after the steps (DeviceSessionDataCtx::at_producer_turn_end)

    void add(std::weak_ptr<DeviceSessionDataCtx> ctx) {
        auto& list = stepped.size() < DeviceSessionDataCtx::kProducerTurnSteps ? stepped : woken;
        list.push_back(std::move(ctx));
    }
    void run() {
        open = false;  // a step's own arrivals, if any, make a turn of their own
        std::swap(running, woken);
        for (auto& weak : running) {
            if (auto ctx = weak.lock()) {
                ctx->_producer_step_queued.store(false);
                ctx->_arrivals->ring();
            }
        }
        running.clear();
        std::swap(running, stepped);
        {
            struct Running {
                explicit Running(TurnArrivals* turn) { t_running_turn = turn; }
                ~Running() { t_running_turn = nullptr; }
            } steps_running(this);
            for (auto& weak : running)
                if (auto ctx = weak.lock()) ctx->_producer_turn_step();
        }
        running.clear();
        for (size_t i = 0; i < at_end.size(); ++i) at_end[i]();
        at_end.clear();
    }
    // The end never runs (its loop went away): the devices may schedule anew.
    void drop() {
        open = false;
        for (auto* list : {&stepped, &woken}) {
            for (auto& weak : *list)
                if (auto ctx = weak.lock()) ctx->_producer_step_queued.store(false);
            list->clear();
        }
    }
};
thread_local std::shared_ptr<TurnArrivals> t_turn;

// The end of a turn, scheduled on the producer's loop.
class TurnEnd {
public:
    explicit TurnEnd(std::shared_ptr<TurnArrivals> turn) : _turn(std::move(turn)) {}
    TurnEnd(TurnEnd&& other) noexcept : _turn(std::exchange(other._turn, {})) {}
    TurnEnd& operator=(TurnEnd&&) = delete;
    ~TurnEnd() {
        if (_turn) _turn->drop();
    }
    void operator()() { std::exchange(_turn, {})->run(); }

private:
    std::shared_ptr<TurnArrivals> _turn;
};

asio::awaitable<void> pause_for(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

bool DeviceSessionDataCtx::on_producer_turn() { return t_on_producer_turn; }

void DeviceSessionDataCtx::at_producer_turn_end(std::function<void()> fn) {
    if (t_running_turn) t_running_turn->at_end.push_back(std::move(fn));
    else fn();
}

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
        if (_producer_step_queued.load()) return;  // the turn's end takes this one too
        if (auto loop = EventLoop::current()) {
            if (_producer_step_queued.exchange(true)) return;
            auto& turn = t_turn;
            if (!turn || (turn->open && turn->loop != loop.get())) turn = std::make_shared<TurnArrivals>();
            if (!turn->open) {
                turn->open = true;
                turn->loop = loop.get();
                // Deferred, not posted: it runs after the work this turn queued (the other
                // notifications of the instant), without waking anything.
                asio::defer(loop->executor(), TurnEnd(turn));
            }
            turn->add(weak_from_this());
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
        size_t left = kProducerStepNotifications;
        for (int pass = 0; pass < kStepPasses && left > 0 && _is_running.load() && !_idle(buf); ++pass)
            left -= std::min(left, _plain_pass(buf, _on_error_callback, left));
        _deliver_decoded(buf);  // what it decoded goes on with the turn, backlog or not
        work_left = _consumer_has_work();
        return true;
    });
    // The routine takes what is left only after the turn has handed on what this step
    // delivered: woken earlier, it could hand on later data first.
    if (work_left) at_producer_turn_end([ctx = shared_from_this()] { ctx->_arrivals->ring(); });
}

}  // namespace sensor
