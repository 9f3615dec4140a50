/*
 * Supplies the real time sources and waits for whatever a context's clock leaves unset. The wall
 * time counts from the system clock's epoch, the monotonic one from the steady clock's, and the
 * waits suspend the coroutine on a timer or on the doorbell.
 */
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"

#include "sensor/base/common_tools/async_doorbell.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace sensor {

namespace {

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> timer_sleep(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A negative or NaN length becomes 0, so the timer is due at once.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

DataCtxClock DataCtxClock::with_defaults() const {
    DataCtxClock c = *this;
    if (!c.wall) c.wall = system_seconds;
    if (!c.mono) c.mono = steady_seconds;
    // Must be settled before `sleep` gets its default below; otherwise `sleep` would look injected
    // and the doorbell wait would never be chosen.
    if (!c.idle_wait) {
        if (c.sleep) {
            c.idle_wait = [sleep = c.sleep](AsyncDoorbell&, double seconds) { return sleep(seconds); };
        } else {
            // Every change that can end the pause rings the doorbell: no time limit.
            c.idle_wait = [](AsyncDoorbell& arrivals, double) {
                return arrivals.wait(std::chrono::nanoseconds::max());
            };
        }
    }
    if (!c.sleep) c.sleep = timer_sleep;
    return c;
}

}  // namespace sensor
