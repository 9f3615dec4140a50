// Closing the dongles' cached transports: one discard (the next user opens a fresh
// transport), and all of them at worker exit. The loop each close runs on is set out in
// worker_dongles.h.
#include <chrono>

#include <fmt/core.h>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"

namespace sensor {
namespace {

constexpr std::string_view TAG = RadioWorker::TAG;

asio::awaitable<void> close_of(std::shared_ptr<ble::hci::Transport> transport) { co_await transport->close(); }

}  // namespace

asio::awaitable<void> WorkerDongles::discard_transport(std::string spec) {
    try {
        // One remove-and-return step: of two discards of one spec only the first closes.
        auto transport = rudiz_bumble::transports().take(spec);
        if (!transport) co_return;
        TraceLog::d(TAG, "discarding dongle transport: " + spec);
        const auto started = std::chrono::steady_clock::now();
        bool timed_out = false;
        try {
            co_await with_timeout(close_of(transport), _timing.transport_discard, TimeoutPolicy::abandon);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        if (timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_timing.transport_discard).count();
            TraceLog::w(TAG, fmt::format("discard dongle transport close timeout ({}s): {}", seconds, spec));
            co_return;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        TraceLog::d(TAG, fmt::format("discarded dongle transport: {}, close took {:.3f}s", spec, took));
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "Failed to discard dongle transport for " + spec);
    }
}

void WorkerDongles::close_cached_transports(std::chrono::milliseconds per_transport) {
    auto& cache = rudiz_bumble::transports();
    for (const auto& [spec, transport] : cache.snapshot()) {
        if (!transport) continue;
        try {
            auto owner = transport->loop();
            if (owner && owner->is_running() && !owner->is_closed()) {
                // On its own loop: the close never races the packets delivered there. Past
                // the limit it is passed over, not cancelled half-way.
                Future<void> closing = owner->spawn(close_of(transport));
                if (!closing.wait_for(per_transport))
                    TraceLog::w(TAG, "dongle transport close at exit timed out: " + spec);
                continue;
            }
            // Nobody runs the owner loop any more: the close runs here, on a loop of this thread.
            auto here = EventLoop::create("transport_close");
            Future<void> closing = here->spawn(with_timeout(close_of(transport), per_transport, TimeoutPolicy::abandon));
            closing.add_done_callback([here] { here->stop(); });
            start_loop(here);
        } catch (...) {
            // A close that fails is passed over; the process is ending.
        }
    }
    cache.clear();
}

}  // namespace sensor
