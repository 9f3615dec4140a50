// The "connect" command: registers the device's log routing, answers at once for a link
// that is up, and otherwise runs the connect sequence on the device-client loop under
// the connect time limit, answering only what the sequence cannot answer itself.
#include <fmt/core.h>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_connection/connection_internal.h"

namespace sensor {
namespace {
using namespace connection_detail;

asio::awaitable<void> disconnect_held(std::shared_ptr<vorlix::Vorlix> client) { co_await client->disconnect(); }

// The clean-up after a connect that went wrong; its failure is logged and the path goes on.
asio::awaitable<void> cleanup_after(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac,
                                    std::string failure_line) {
    try {
        co_await cleanup_device(core, worker, mac, false);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, failure_line + mac, mac);
    }
}
}  // namespace

asio::awaitable<void> close_client_within(std::shared_ptr<vorlix::Vorlix> client, std::chrono::milliseconds limit) {
    if (!client) co_return;
    try {
        co_await with_timeout(disconnect_held(client), limit, TimeoutPolicy::abandon);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
    }
}

asio::awaitable<void> do_connect(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, QueueMessage cmd) {
    const std::string mac = required_text(cmd, "device_mac");
    TraceLog::register_profile(mac);
    if (auto path = command_fields::text(cmd, "profile_log_path"); path && !path->empty())
        TraceLog::enable_profile_log(mac, *path);

    if (core->devices().has_client(mac)) {
        worker.publish_command_result(cmd, true, true);
        co_return;
    }
    worker.ensure_device_loops(mac);
    auto client_loop = worker.ensure_vorlix_loop();
    const int64_t epoch = core->devices().raise_epoch(mac);

    Future<void> sequence = client_loop->spawn(do_connect_inner(core, worker, cmd, epoch));
    const auto limit = core->timing().connect_timeout;
    const bool done = co_await detail::await_done(sequence, limit);

    if (!done) {
        TraceLog::e(kTag, "_do_connect timeout: " + mac, mac);
        TraceLog::controller(kTag, "connect timeout (" + py_float_repr(limit.count() / 1000.0) + "s): " + mac);
        // The sequence still running becomes stale: a link it brings up later is its own to close.
        core->devices().raise_epoch_if(mac, epoch);
        sequence.cancel();
        if (auto entry = core->devices().get(mac); entry && entry->client)
            co_await close_client_within(entry->client, core->timing().abandoned_client_close);
        co_await cleanup_after(core, worker, mac, "cleanup after connect timeout failed: ");
        core->dongles().release(mac);
        worker.publish_command_result(cmd, false, "Connect timeout");
        co_return;
    }
    if (sequence.cancelled()) {
        TraceLog::w(kTag, "_do_connect inner cancelled (link lost mid-connect): " + mac, mac);
        TraceLog::controller(kTag, "connect cancelled (link lost mid-connect): " + mac);
        co_await cleanup_after(core, worker, mac, "cleanup after connect cancel failed: ");
        core->dongles().release(mac);
        worker.publish_command_result(cmd, false, "Connect cancelled (link lost mid-connect)");
        co_return;
    }
    if (std::exception_ptr failure = sequence.exception()) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            TraceLog::exception(kTag, "_do_connect failed: " + mac, mac);
        }
        co_await cleanup_after(core, worker, mac, "cleanup after connect failure failed: ");
        core->dongles().release(mac);
        worker.publish_command_result(cmd, false, failure_text(failure));
    }
}

}  // namespace sensor
