#pragma once
// The worker's per-device streaming commands: "init", "start_notification",
// "stop_notification", "get_battery", "get_param", "set_param", "set_pelmox_mode" and
// "set_pelmox_app_control", plus each device's battery polling loop. They run on the
// device's command loop and work on the connection's device table (ConnectionCore):
// the data context for configuration and streaming, the device client for the battery
// and the pelmox controls.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/data_path/sync_write_gate/sync_write_gate.h"
#include "sensor/worker/worker_connection/connection_core.h"

namespace sensor {

struct StreamingTiming {
    // A single-device stop is given the stream stop's own limit plus 2 s of margin.
    std::chrono::milliseconds stop_notification_limit =
        detail::ms_of(radio_worker::STOP_STREAM_TIMEOUT_SECONDS + 2.0);
    // Multi-device start and stop: the limit of each device's start or stop, how long an
    // aligned start waits for first packets and how often it looks, the write gate's wait.
    std::chrono::milliseconds multi_device_op_limit{25000};
    std::chrono::duration<double> first_packet_timeout{radio_worker::MULTI_START_FIRST_PACKET_TIMEOUT_SECONDS};
    std::chrono::milliseconds first_packet_poll{10};
    std::chrono::duration<double> gate_timeout = SyncWriteGate::DEFAULT_TIMEOUT;
    // The battery loop's wait between two polls; empty: a plain timer. Tests count cycles here.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> battery_sleep;
};

class StreamingCore {
public:
    explicit StreamingCore(std::shared_ptr<ConnectionCore> connection, StreamingTiming timing = {})
        : _connection(std::move(connection)), _timing(std::move(timing)) {}

    ConnectionCore& connection() { return *_connection; }
    DeviceTable& devices() { return _connection->devices(); }
    const StreamingTiming& timing() const { return _timing; }

    // Multi-device starts and stops in progress; battery polls wait while it is above 0.
    int multi_notification_active() const { return _multi_notification_active.load(); }
    // Held for the length of one multi-device start or stop.
    class MultiNotificationScope {
    public:
        explicit MultiNotificationScope(StreamingCore& core) : _core(core) { ++_core._multi_notification_active; }
        ~MultiNotificationScope() { --_core._multi_notification_active; }
        MultiNotificationScope(const MultiNotificationScope&) = delete;
        MultiNotificationScope& operator=(const MultiNotificationScope&) = delete;

    private:
        StreamingCore& _core;
    };

private:
    const std::shared_ptr<ConnectionCore> _connection;
    const StreamingTiming _timing;
    std::atomic<int> _multi_notification_active{0};
};

// Handlers (device command loop). Each publishes exactly one "command_result".
asio::awaitable<void> do_init(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_start_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_stop_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_get_battery(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_get_param(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_set_param(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_set_pelmox_mode(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd);
asio::awaitable<void> do_set_pelmox_app_control(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                QueueMessage cmd);

// Multi-device handlers (main loop). Each publishes exactly one answer without device_mac.
asio::awaitable<void> do_multi_start_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                  QueueMessage cmd);
asio::awaitable<void> do_multi_stop_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                 QueueMessage cmd);

// The device's battery polling loop (device command loop): polls at the interval the last
// successful init stored, reports each poll to the data context's command-channel health.
asio::awaitable<void> battery_loop(std::shared_ptr<StreamingCore> core, RadioWorker& worker, std::string mac);

// The file-name prefix of a device's default capture path: every character that is not a
// letter or digit (in the Unicode sense) nor one of "-_()" becomes "_".
std::string capture_file_prefix(std::string_view device_name);

// Fills the device-loop and main-loop entries above.
void install_streaming_handlers(WorkerHandlers& handlers, std::shared_ptr<StreamingCore> core);

}  // namespace sensor
