// "set_pelmox_mode" and "set_pelmox_app_control": one request each, passed to the device client.
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
namespace cf = command_fields;

using PelmoxRequest = std::function<asio::awaitable<bool>(vorlix::Vorlix&, const QueueMessage&)>;

// Shared body of both handlers below: checks for a client, runs `request` on it and publishes the
// outcome. Everything but `worker` is taken by value, so the coroutine's frame keeps the command
// and the request alive while the device answers; `worker` is a reference and has to outlive the
// call.
asio::awaitable<void> pelmox_command(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd,
                                     std::string handler_name, PelmoxRequest request) {
    const std::string mac = device_mac_of(cmd);
    if (!client_of(*core, mac)) {
        worker.publish_command_result(cmd, false, "Not connected");
        co_return;
    }
    bool accepted = false;
    try {
        // Looked up again: the clean-up may have taken the client meanwhile.
        auto client = client_of(*core, mac);
        if (!client) throw std::runtime_error("no device client for " + mac);
        // The local `client` shares ownership, so the object the request runs on outlives this
        // wait even if the device table drops its entry meanwhile.
        accepted = co_await request(*client, cmd);
    } catch (...) {
        // Must come first in the handler: a cancelled command has to unwind as a cancellation, not
        // be logged and answered as a device failure.
        rethrow_cancellation();
        TraceLog::exception(kTag, handler_name + " failed: " + mac, mac);
        worker.publish_command_result(cmd, false, failure_text(std::current_exception()));
        co_return;
    }
    // Delivered either way; only the result says whether the device took it.
    worker.publish_command_result(cmd, true, accepted ? "OK" : "Error: Unknown error");
}
}  // namespace

asio::awaitable<void> do_set_pelmox_mode(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd) {
    return pelmox_command(std::move(core), worker, std::move(cmd), "_do_set_pelmox_mode",
                          [](vorlix::Vorlix& client, const QueueMessage& c) {
                              return client.set_pelmox_mode(cf::integer(c, "mode", 0));
                          });
}

// The three flags are passed on independently, each with false as its fallback, so one command may
// carry more than one of them; the "PELMOX_APP_CONTROL" setting of "set_param" sets exactly one.
asio::awaitable<void> do_set_pelmox_app_control(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                QueueMessage cmd) {
    return pelmox_command(std::move(core), worker, std::move(cmd), "_do_set_pelmox_app_control",
                          [](vorlix::Vorlix& client, const QueueMessage& c) {
                              return client.set_pelmox_app_control(cf::flag(c, "open", false), cf::flag(c, "close", false),
                                                                   cf::flag(c, "stop", false));
                          });
}

}  // namespace sensor
