// Who runs the consumer's steps. The routine binds itself to the consumer seat; while it
// idles, a notification put on the raw queue from an event loop (the device client's loop)
// is decoded and delivered on that loop at the end of its turn, in the routine's place, so
// the device's own loop is not woken for it. Every notification of one turn (a device's
// kinds of one instant) goes in one step. One loop serves many devices, though, and its
// steps run one after the other: the devices past a turn's share are handed over in groups,
// each group stepped on one woken routine loop, so they decode in parallel with a wake-up
// per group rather than per device. A step's deliveries are handed on before its device can
// be stepped anywhere else (the seat stays the stepper's until then).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/platform_os/thread_scratch.h"
#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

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

// The steps of one turn on this thread: each device stepped in its routine's place, then
// what they delivered handed on (the functions given to at_producer_turn_end, in order),
// then each device settled (its seat given back, its routine woken for what is left).
struct TurnSteps {
    std::vector<std::function<void()>> at_end;
    std::vector<std::pair<std::shared_ptr<DeviceSessionDataCtx>, DeviceSessionDataCtx::ProducerStep>> done;

    void run(const std::vector<std::weak_ptr<DeviceSessionDataCtx>>& devices);
};
// The turn whose steps run on this thread now, if any.
thread_local TurnSteps* t_running_turn = nullptr;

void TurnSteps::run(const std::vector<std::weak_ptr<DeviceSessionDataCtx>>& devices) {
    // Settles every stepped device however the hand-on ends: a seat never stays away.
    struct Settle {
        TurnSteps& steps;
        ~Settle() {
            for (auto& [ctx, step] : steps.done) ctx->_after_producer_turn(step);
            steps.done.clear();
            steps.at_end.clear();
        }
    } settle{*this};
    {
        struct Running {
            explicit Running(TurnSteps* turn) { t_running_turn = turn; }
            ~Running() { t_running_turn = nullptr; }
        } steps_running(this);
        for (auto& weak : devices)
            if (auto ctx = weak.lock()) done.emplace_back(ctx, ctx->_producer_turn_step());
    }
    for (size_t i = 0; i < at_end.size(); ++i) at_end[i]();
}

// Devices handed over by a turn, stepped together on the first one's routine loop. Never
// run (that loop went away), it lets them be scheduled again.
class StepGroup {
public:
    explicit StepGroup(std::vector<std::weak_ptr<DeviceSessionDataCtx>> devices) : _devices(std::move(devices)) {}
    StepGroup(StepGroup&& other) noexcept : _devices(std::exchange(other._devices, {})) {}
    StepGroup& operator=(StepGroup&&) = delete;
    ~StepGroup() {
        for (auto& weak : _devices)
            if (auto ctx = weak.lock()) ctx->_producer_step_queued.store(false);
    }
    void operator()() {
        // thread_scratch: Windows' thread_local destructors ran on freed storage.
        struct StepsTag;
        TurnSteps& steps = thread_scratch<StepsTag, TurnSteps>();
        steps.run(std::exchange(_devices, {}));
    }

    // Hands `devices` over in groups of a turn's share; a group whose first device has no
    // routine loop wakes each of its routines instead.
    static void hand_over(std::vector<std::weak_ptr<DeviceSessionDataCtx>>& devices) {
        constexpr size_t kGroup = DeviceSessionDataCtx::kProducerTurnSteps;
        for (size_t first = 0; first < devices.size(); first += kGroup) {
            const auto from = devices.begin() + static_cast<std::ptrdiff_t>(first);
            const auto to = devices.begin() + static_cast<std::ptrdiff_t>(std::min(first + kGroup, devices.size()));
            auto host = from->lock();
            if (host && host->_post_to_routine_loop(StepGroup({from, to}))) continue;
            for (auto it = from; it != to; ++it)
                if (auto ctx = it->lock()) ctx->_after_producer_turn({});
        }
    }

private:
    std::vector<std::weak_ptr<DeviceSessionDataCtx>> _devices;
};

// The devices that got notifications in one turn of a producer's loop, in order of arrival.
// The first `kProducerTurnSteps` are stepped in their routines' place at the end of the turn;
// the others are handed over then, before those steps, so they decode beside the loop.
// Either way a device's every notification of the turn goes in one step. One is kept per
// loop thread and reused from turn to turn, so a turn of no more devices than it steps
// allocates nothing.
struct TurnArrivals {
    const EventLoop* loop = nullptr;
    bool open = false;  // its end is scheduled and has not run
    std::vector<std::weak_ptr<DeviceSessionDataCtx>> stepped, handed_over, running;
    TurnSteps steps;

    void add(std::weak_ptr<DeviceSessionDataCtx> ctx) {
        auto& list = stepped.size() < DeviceSessionDataCtx::kProducerTurnSteps ? stepped : handed_over;
        list.push_back(std::move(ctx));
    }
    void run() {
        open = false;  // a step's own arrivals, if any, make a turn of their own
        std::swap(running, handed_over);
        StepGroup::hand_over(running);
        running.clear();
        std::swap(running, stepped);
        steps.run(running);
        running.clear();
    }
    // The end never runs (its loop went away): the devices may schedule anew.
    void drop() {
        open = false;
        for (auto* list : {&stepped, &handed_over}) {
            for (auto& weak : *list)
                if (auto ctx = weak.lock()) ctx->_producer_step_queued.store(false);
            list->clear();
        }
    }
};
// The producer thread's open turn (thread_scratch, as the steps above).
struct TurnTag;
std::shared_ptr<TurnArrivals>& t_turn() { return thread_scratch<TurnTag, std::shared_ptr<TurnArrivals>>(); }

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
    {
        auto executor = co_await asio::this_coro::executor;
        std::lock_guard lock(_routine_loop_mutex);
        _routine_executor = std::move(executor);
    }
    _consumer_buf = std::move(buf);
    _on_data_callback = std::move(on_data_callback);
    _on_error_callback = std::move(on_error_callback);
    _on_delivery_run_end = std::move(options.on_delivery_run_end);
    _may_step_on_producer_turn = std::move(options.may_step_on_producer_turn);
    _producer_steps_on.store(static_cast<bool>(_may_step_on_producer_turn));
}

bool DeviceSessionDataCtx::_consumer_has_work() const {
    return !_is_running.load() || !_rawDataBuffer->empty() || _stream_tail_due() ||
           (isDataTransfering() && _consumer_buf && !_consumer_buf->empty());
}

void DeviceSessionDataCtx::_on_arrival() {
    if (_producer_steps_on.load()) {
        // A scheduled step takes this one too, or, once it has run, the settling after it
        // (`_after_producer_turn`, which looks at the queue after clearing the flag).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (_producer_step_queued.load()) return;
        if (auto loop = EventLoop::current()) {
            if (_producer_step_queued.exchange(true)) return;
            auto& turn = t_turn();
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

DeviceSessionDataCtx::ProducerStep DeviceSessionDataCtx::_producer_turn_step() {
    ProducerStep step;
    step.stepped = _consumer_seat.lend([&] {
        if (!_may_step_on_producer_turn || !_may_step_on_producer_turn()) return false;
        ProducerTurnScope on_turn;
        ParsedQueue& buf = *_consumer_buf;
        size_t left = kProducerStepNotifications;
        for (int pass = 0; pass < kStepPasses && left > 0 && _is_running.load() && !_idle(buf); ++pass)
            left -= std::min(left, _plain_pass(buf, _on_error_callback, left));
        _deliver_decoded(buf);  // what it decoded goes on with the turn, backlog or not
        step.work_left = _consumer_has_work();
        return true;
    });
    return step;
}

// The routine takes what is left only now that the turn has handed on what the step
// delivered: woken earlier, it could hand on later data first. An arrival while the step was
// scheduled found it so and left the notification to it; one after the step is caught here.
void DeviceSessionDataCtx::_after_producer_turn(ProducerStep step) {
    if (step.stepped) _consumer_seat.give_back();
    _producer_step_queued.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with `_on_arrival`'s
    if (step.work_left || !_rawDataBuffer->empty()) _arrivals->ring();
}

template <typename Handler>
bool DeviceSessionDataCtx::_post_to_routine_loop(Handler&& handler) {
    std::lock_guard lock(_routine_loop_mutex);
    if (!_routine_executor) return false;
    asio::post(_routine_executor, std::forward<Handler>(handler));
    return true;
}

void DeviceSessionDataCtx::_close_routine_loop() {
    std::lock_guard lock(_routine_loop_mutex);
    _routine_executor = nullptr;
}

}  // namespace sensor
