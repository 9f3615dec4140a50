#pragma once
// Bridges between plain threads and the kit's shared event loop of the application
// process. sync_call blocks its thread for an operation's result; async_call awaits it
// from a coroutine on another loop without blocking that loop; async_exec hands an
// operation over and returns at once. Every failure becomes one error line and the
// absent result; nothing is thrown at the caller except a failure to start the loop.
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/base/common_tools/with_timeout.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sensor::common_tools {

// The operation's result, or absent; an operation without a result gives monostate.
template <typename T>
using CallResult = std::optional<detail::StoredValue<T>>;

class CallBridge {
public:
    struct Timings {
        std::chrono::milliseconds check_period{100};     // async_call's look at the outcome
        std::chrono::milliseconds terminate_grace{200};  // between cancelling tasks and stopping
        std::chrono::milliseconds terminate_join{3000};  // limit on joining the loop thread
        std::chrono::milliseconds loop_start{2000};      // limit on waiting for a new loop thread to run
    };
    enum class Level { error, exception };
    // Receives the bridge's log lines; the default writes them through TraceLog.
    using Reporter = std::function<void(Level, std::string_view tag, std::string_view msg)>;

    CallBridge();
    explicit CallBridge(Timings timings, std::atomic<bool>* terminated = &_terminated, Reporter reporter = {},
                        std::string thread_name = "DeviceHub event");
    // Stops a loop of its own; the process-wide bridge is never destroyed.
    ~CallBridge();
    CallBridge(const CallBridge&) = delete;
    CallBridge& operator=(const CallBridge&) = delete;

    // Makes sure a shared loop runs: keeps a running one, else adopts the loop running
    // on the calling thread, else starts a loop of its own on a new thread. Serialised,
    // so at most one own loop thread exists at a time.
    void checkRunLoop();

    // Runs `function` on `runloop` (absent: the shared loop) under `timeout`, which
    // cancels it there, and blocks up to `timeout` for the outcome. Called on the
    // thread of the loop that would run it, it fails at once instead.
    template <typename T, typename Rep = int64_t, typename Period = std::milli>
    CallResult<T> sync_call(asio::awaitable<T> function,
                            std::chrono::duration<Rep, Period> timeout = DEFAULT_TIMEOUT,
                            std::shared_ptr<EventLoop> runloop = nullptr) {
        auto slot = std::make_shared<std::optional<detail::StoredValue<T>>>();
        if (!sync_call_erased(wrap(std::move(function), slot), to_ns(timeout), std::move(runloop))) return std::nullopt;
        return std::move(*slot);
    }

    // As sync_call, awaited on the caller's loop: looks at the outcome every
    // check_period without blocking that loop, and gives up (absent) once the kit is
    // terminated. Cancelling the caller ends the wait; the operation runs on.
    template <typename T, typename Rep = int64_t, typename Period = std::milli>
    asio::awaitable<CallResult<T>> async_call(asio::awaitable<T> function,
                                              std::chrono::duration<Rep, Period> timeout = DEFAULT_TIMEOUT,
                                              std::shared_ptr<EventLoop> runloop = nullptr) {
        auto slot = std::make_shared<std::optional<detail::StoredValue<T>>>();
        // Awaited into a variable first: g++ 12 miscompiles `if (!co_await ...)`.
        const bool ok = co_await async_call_erased(wrap(std::move(function), slot), to_ns(timeout), std::move(runloop));
        if (!ok) co_return std::nullopt;
        co_return std::move(*slot);
    }

    // Hands `function` to the loop without a time limit and returns at once; only a
    // failed hand-over is logged.
    template <typename T>
    void async_exec(asio::awaitable<T> function, std::shared_ptr<EventLoop> runloop = nullptr) {
        auto slot = std::make_shared<std::optional<detail::StoredValue<T>>>();
        async_exec_erased(wrap(std::move(function), slot), std::move(runloop));
    }

    // Sets the terminated flag; stops the shared loop only when this bridge created it.
    void Terminate();

    std::shared_ptr<EventLoop> runloop() const;
    bool owns_runloop() const;         // true while the shared loop is one this bridge created
    DaemonThread event_thread() const;
    size_t own_loops_started() const;  // loop threads started so far
    size_t running_task_count() const;
    const Timings& timings() const { return _timings; }

private:
    template <typename Rep, typename Period>
    static std::chrono::nanoseconds to_ns(std::chrono::duration<Rep, Period> d) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    }
    // Stores the result into `slot`; an empty operation stays empty so it is reported.
    template <typename T>
    static asio::awaitable<void> wrap(asio::awaitable<T> op, std::shared_ptr<std::optional<detail::StoredValue<T>>> slot) {
        if (!op.valid()) return {};
        return store(std::move(op), std::move(slot));
    }
    template <typename T>
    static asio::awaitable<void> store(asio::awaitable<T> op, std::shared_ptr<std::optional<detail::StoredValue<T>>> slot) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            slot->emplace();
        } else {
            slot->emplace(co_await std::move(op));
        }
    }

    bool sync_call_erased(asio::awaitable<void> op, std::chrono::nanoseconds timeout, std::shared_ptr<EventLoop> runloop);
    asio::awaitable<bool> async_call_erased(asio::awaitable<void> op, std::chrono::nanoseconds timeout,
                                            std::shared_ptr<EventLoop> runloop);
    void async_exec_erased(asio::awaitable<void> op, std::shared_ptr<EventLoop> runloop);
    std::shared_ptr<EventLoop> target(std::shared_ptr<EventLoop> runloop) const;
    void track(FutureHandle future);
    void report(Level level, std::string_view msg) const;

    struct RunningTasks;
    const Timings _timings;
    std::atomic<bool>* const _terminated_flag;
    const Reporter _reporter;
    const std::string _thread_name;
    std::shared_ptr<RunningTasks> _running_tasks;

    mutable std::mutex _mutex;  // guards the four fields below
    std::shared_ptr<EventLoop> _runloop;
    DaemonThread _event_thread;
    bool _needCloseRunloop = false;
    size_t _own_loops_started = 0;
};

// The process-wide bridge (created on first use, never destroyed).
CallBridge& shared_bridge();

void checkRunLoop();
void Terminate();

template <typename T, typename Rep = int64_t, typename Period = std::milli>
CallResult<T> sync_call(asio::awaitable<T> function, std::chrono::duration<Rep, Period> timeout = DEFAULT_TIMEOUT,
                        std::shared_ptr<EventLoop> runloop = nullptr) {
    return shared_bridge().sync_call(std::move(function), timeout, std::move(runloop));
}

template <typename T, typename Rep = int64_t, typename Period = std::milli>
asio::awaitable<CallResult<T>> async_call(asio::awaitable<T> function,
                                          std::chrono::duration<Rep, Period> timeout = DEFAULT_TIMEOUT,
                                          std::shared_ptr<EventLoop> runloop = nullptr) {
    return shared_bridge().async_call(std::move(function), timeout, std::move(runloop));
}

template <typename T>
void async_exec(asio::awaitable<T> function, std::shared_ptr<EventLoop> runloop = nullptr) {
    shared_bridge().async_exec(std::move(function), std::move(runloop));
}

}  // namespace sensor::common_tools
