// The "disconnect" command: ends a device's connection for good, with no automatic
// reconnect after it.
#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_reconnect/reconnect_internal.h"

namespace sensor {
namespace {
using namespace reconnect_detail;
}  // namespace

asio::awaitable<void> AutoReconnect::user_disconnect(RadioWorker& worker, QueueMessage cmd) {
    auto self = shared_from_this();
    const auto mac_text = command_fields::text(cmd, "device_mac");
    if (!mac_text) throw std::invalid_argument("missing device_mac");
    const std::string mac = *mac_text;
    worker.add_user_disconnect_intent(mac);
    cancel(worker, mac);

    const auto entry = _core->devices().get(mac);
    const std::string state = entry && !entry->state.empty() ? entry->state : "Disconnected";
    if (state != "Connected" && state != "Ready") {
        const std::string line = "disconnect cmd while already " + state + ": " + mac;
        info_both(mac, line, line);
        cancel(worker, mac);
        // A connect still under way (a user connect not yet registered) is made stale, so it
        // closes its own link instead of reporting the device Ready after this answer.
        if (state != "Disconnecting") _core->devices().raise_epoch(mac);
        _core->devices().update(mac, [](DeviceEntry& e) { e.reconnect.reset(); });
        worker.clear_user_disconnect_intent(mac);
        worker.publish_command_result(cmd, true, true);
        co_return;
    }
    TraceLog::d(kTag, "user disconnect: " + mac, mac);
    _core->devices().update(mac, [](DeviceEntry& e) { e.state = "Disconnecting"; });
    worker.publish("state_changed", QueueMessage{{"device_mac", mac}, {"state", "Disconnecting"}});
    co_await cleanup_device(_core, worker, mac, true);
    worker.clear_user_disconnect_intent(mac);
    TraceLog::d(kTag, "user disconnect done: " + mac, mac);
    worker.publish_command_result(cmd, true, true);
}

}  // namespace sensor
