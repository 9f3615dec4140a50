// The device clean-up: the one teardown of a connection inside the worker, whatever ended it.
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_connection/connection_internal.h"

namespace sensor {
namespace {
using namespace connection_detail;

// How long a clean-up waits between looks at a clean-up lock another clean-up holds.
constexpr std::chrono::milliseconds kLockPoll{10};

// Holds the device's clean-up lock for the life of the scope, whatever ends it.
class HeldCleanupLock {
public:
    explicit HeldCleanupLock(std::shared_ptr<CleanupLock> lock) : _lock(std::move(lock)) {}
    ~HeldCleanupLock() { _lock->unlock(); }
    HeldCleanupLock(const HeldCleanupLock&) = delete;
    HeldCleanupLock& operator=(const HeldCleanupLock&) = delete;

private:
    std::shared_ptr<CleanupLock> _lock;
};

asio::awaitable<void> stop_stream_of(std::shared_ptr<DeviceSessionDataCtx> ctx) { co_await ctx->stop_streaming(); }
asio::awaitable<void> disconnect_of(std::shared_ptr<vorlix::Vorlix> client) { co_await client->disconnect(); }
asio::awaitable<void> stream_tail_of(std::shared_ptr<DeviceSessionDataCtx> ctx) { co_await ctx->deliver_stream_tail(); }

// Waits for one bounded step of a user clean-up; a time-out is reported with `what`, any
// other failure as "Unexpected error"; the clean-up goes on in every case.
asio::awaitable<void> bounded_step(asio::awaitable<void> step, std::chrono::milliseconds limit, const std::string& mac,
                                   const std::string& what) {
    try {
        co_await with_timeout(std::move(step), limit, TimeoutPolicy::abandon);
    } catch (const TimeoutError&) {
        TraceLog::w(kTag, "cleanup " + what + " timed out (" + py_float_repr(limit.count() / 1000.0) + "s): " + mac, mac);
        TraceLog::controller(kTag, "cleanup " + what + " timed out: " + mac);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, "Unexpected error", mac);
    }
}

enum class Teardown { Skipped, Done, Superseded };

// Steps under the lock. Every step past the skip test is guarded, so the device always
// ends Disconnected and the reconnect decision is always taken.
asio::awaitable<Teardown> teardown_locked(std::shared_ptr<ConnectionCore> core, RadioWorker& worker,
                                          const std::string& mac, bool disconnect_client, const void* lost_client) {
    const DeviceEntry entry = core->devices().get(mac).value_or(DeviceEntry{});
    if (!disconnect_client && (!entry.client || (lost_client && entry.client.get() != lost_client))) {
        TraceLog::d(kTag, "cleanup skipped (already cleaned or not yet connected): " + mac, mac);
        co_return Teardown::Skipped;
    }
    TraceLog::d(kTag, "cleanup device " + mac + " (disconnect_client=" + py_repr(disconnect_client) + ")", mac);
    if (disconnect_client && core->cancel_pending_reconnect)
        guarded(mac, [&] { core->cancel_pending_reconnect(worker, mac); });

    if (auto battery = worker.take_battery_task(mac); battery && battery->valid())
        guarded(mac, [&] { battery->cancel(); });

    // The connection this clean-up tears down; a newer one registered meanwhile is left alone.
    const auto owned_client = entry.client;
    const auto owned_ctx = entry.data_ctx;
    if (disconnect_client && owned_client) {
        if (owned_ctx && owned_ctx->isDataTransfering())
            co_await bounded_step(stop_stream_of(owned_ctx), core->timing().stop_stream, mac, "stop_streaming");
        co_await bounded_step(disconnect_of(owned_client), core->timing().client_disconnect, mac, "client disconnect");
    }
    if (owned_ctx) {
        if (!disconnect_client && owned_client) {
            try {
                owned_client->log_bin_event("disconnect");
            } catch (...) {
            }
        }
        // A stream the link's loss or the worker's end cuts short still hands on its last
        // samples, before its "Disconnected" (a stop has handed them on already).
        if (owned_ctx->isDataTransfering())
            co_await bounded_step(stream_tail_of(owned_ctx), core->timing().stream_tail, mac, "stream tail");
        guarded(mac, [&] { owned_ctx->close(); });
    }

    bool superseded = false;
    guarded(mac, [&] {
        core->devices().update(mac, [&](DeviceEntry& current) {
            if (current.client != owned_client) {
                superseded = true;
                return;
            }
            if (current.data_ctx == owned_ctx) {
                current.data_ctx.reset();
                current.publish_hold.reset();
            }
            current.client.reset();
            current.raw_queue.reset();
            current.state = "Disconnected";
        });
    });
    if (superseded) {
        TraceLog::d(kTag, "cleanup left a newer connection in place: " + mac, mac);
        co_return Teardown::Superseded;
    }

    if (!disconnect_client && entry.dongle) {
        try {
            co_await core->dongles().discard_transport(*entry.dongle);
        } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            TraceLog::exception(kTag, "Unexpected error", mac);
        }
    }
    guarded(mac, [&] { core->dongles().release(mac); });
    if (disconnect_client)
        guarded(mac, [&] { core->devices().update(mac, [](DeviceEntry& current) { current.reconnect.reset(); }); });
    co_return Teardown::Done;
}

// True when the user's pending disconnect decides that no reconnect follows (its intent and
// the reconnect record are then cleared).
bool honour_user_disconnect(ConnectionCore& core, RadioWorker& worker, const std::string& mac) {
    if (!worker.user_disconnect_pending(mac)) return false;
    worker.clear_user_disconnect_intent(mac);
    core.devices().update(mac, [](DeviceEntry& entry) { entry.reconnect.reset(); });
    const std::string line = "abnormal cleanup honors pending user disconnect, no auto-reconnect: " + mac;
    TraceLog::i(kTag, line, mac);
    TraceLog::controller(kTag, line);
    return true;
}
}  // namespace

asio::awaitable<void> cleanup_device(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac,
                                     bool disconnect_client, const void* lost_client) {
    auto lock = worker.cleanup_lock(mac);
    if (!lock) co_return;
    while (!lock->try_lock()) co_await async_sleep(kLockPoll);
    Teardown outcome = Teardown::Done;
    {
        HeldCleanupLock held(lock);
        try {
            outcome = co_await teardown_locked(core, worker, mac, disconnect_client, lost_client);
        } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            TraceLog::exception(kTag, "Unexpected error", mac);
        }
    }
    if (outcome != Teardown::Done) co_return;
    // A pending user disconnect is settled before "Disconnected" goes out: whoever acts on that
    // state (a new connect) finds the intent and the reconnect record already gone, and they
    // are not cleared under it afterwards. A reconnect is scheduled only after it, so its
    // states follow "Disconnected".
    const bool decide = !disconnect_client && !worker.should_exit();
    bool honoured = false;
    if (decide) guarded(mac, [&] { honoured = honour_user_disconnect(*core, worker, mac); });
    // Behind the stream's last batches (handed on above): the mark "Disconnected" names.
    guarded(mac, [&] {
        const uint64_t end = worker.publish_stream_end(mac);
        worker.publish("state_changed", QueueMessage{{"device_mac", mac}, {"state", "Disconnected"}, {"stream_end", end}});
    });
    if (decide && !honoured && core->schedule_reconnect)
        guarded(mac, [&] { core->schedule_reconnect(worker, mac); });
}

}  // namespace sensor
