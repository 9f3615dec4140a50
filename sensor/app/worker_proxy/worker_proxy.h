#pragma once
// WorkerProxy: the application process's side of the worker. It starts and stops the
// worker, sends commands with or without waiting for their answer, pairs each answer with
// its request by `cmd_id`, and hands every other worker message to one of four callback
// slots. The callbacks and the answers' completion run on the proxy's result loop thread
// ("WorkerProxy result"), one message at a time (data messages, when the owner takes them
// so, one run at a time); request tasks run on its command loop thread ("WorkerProxy cmd").
//
// A request's answer is the worker's "command_result" dictionary unchanged; every failure
// (not started, stopping, full or closed command queue, time-out, a worker that is gone)
// is an empty dictionary.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sensor/base/common_tools/future.h"
#include "sensor/app/worker_proxy/request_outcome.h"
#include "sensor/app/worker_proxy/worker_launcher.h"
#include "sensor/app/worker_proxy/worker_proxy_timing.h"
#include "sensor/channel/worker_queues/message_queue.h"
#include "sensor/channel/worker_queues/worker_channels.h"

namespace sensor {

namespace proxy_detail {
struct ProxyCore;
}

struct DeviceMessage;  // device_message.h

// A fire-and-forget command met a command channel that is closed (after `stop`, or when
// the worker has gone).
class CommandQueueClosedError : public std::runtime_error {
public:
    CommandQueueClosedError() : std::runtime_error("command queue is closed") {}
};

class WorkerProxy {
public:
    static constexpr std::string_view TAG = "WorkerProxy";

    using MessageCallback = std::function<void(const QueueMessage& msg)>;
    // The MAC is the message's "device_mac" as sent, absent when the key is missing or null.
    using DeviceMessageCallback =
        std::function<void(const std::optional<std::string>& device_mac, const QueueMessage& msg)>;
    // `how` is the worker's end as the system gives it ("exit status 1", "signal 9"); for a
    // worker that never ran, kWorkerNotStarted, ": ", its file, ": " and why.
    using WorkerLostCallback = std::function<void(const std::string& how)>;
    static constexpr std::string_view kWorkerNotStarted = "could not be started";

    struct Options {
        // Where the worker comes from; the worker executable beside the kit when null.
        std::shared_ptr<WorkerLauncher> launcher;
        WorkerProxyTiming timing;
        ChannelBounds bounds;  // commands 50, results 2000, data 2000
    };

    // Opens the three channels; starts nothing. Errors creating them reach the caller.
    WorkerProxy();
    explicit WorkerProxy(Options options);
    // Stops a started proxy.
    ~WorkerProxy();
    WorkerProxy(const WorkerProxy&) = delete;
    WorkerProxy& operator=(const WorkerProxy&) = delete;

    // ---- lifecycle --------------------------------------------------------------------
    // Starts the worker (handing it the current log settings) and both loop threads; does
    // nothing when started. Returns without waiting for the worker to be ready. A start
    // after a stop, or after a failed start, runs on fresh channels. Errors reach the caller.
    void start();
    // Orderly stop; does nothing unless started. Fails every request still waiting.
    void stop();
    bool started() const;
    // When the worker ends without being stopped (it crashed or was killed), the proxy
    // notices the end of its channels, fails every request at once, reports it to the
    // lost-worker slot, and the next request or command (a stop_scan excepted) starts a
    // new worker on fresh channels.

    // ---- requests (any thread) ----------------------------------------------------------
    // Each writes a fresh `cmd_id` into `cmd` (the caller's dictionary) and waits at most
    // `timeout` seconds for the answer.
    QueueMessage send_command_sync(QueueMessage& cmd, double timeout = kDefaultRequestTimeout);
    // The same, telling an unanswered command apart from one that never left.
    SyncRequestOutcome send_command_sync_checked(QueueMessage& cmd, double timeout = kDefaultRequestTimeout);
    // Suspends the awaiting coroutine on its own executor; cancelling it cancels the request.
    // `cmd` must stay alive until the first suspension (the usual `co_await` form does so).
    asio::awaitable<QueueMessage> send_command_async(QueueMessage& cmd, double timeout = kDefaultRequestTimeout);
    // The same request for callers on no event loop; never blocks.
    Future<QueueMessage> send_command_future(QueueMessage& cmd, double timeout = kDefaultRequestTimeout);

    // ---- fire-and-forget commands (any thread, also before start) -------------------------
    // Place the command without waiting. A full queue drops it with one error line; a closed
    // queue throws CommandQueueClosedError.
    void send_command(const QueueMessage& cmd);
    void scan_once(int period);
    void start_scan(int period);
    void stop_scan();

    // ---- callback slots (set by the owner, usually right after start) -----------------------
    void set_on_scan_once_result(MessageCallback cb);
    void set_on_scan_result(MessageCallback cb);
    void set_on_backend_info(MessageCallback cb);
    void set_on_device_message(DeviceMessageCallback cb);
    // When set, the "signal_batch" messages of the data channel go here, a run at a time,
    // instead of one by one to the device message slot.
    void set_on_device_data(std::function<void(std::span<DeviceMessage> run)> cb);  // a DeviceDataCallback
    // On the result loop thread, once per lost worker, after its pending requests failed.
    void set_on_worker_lost(WorkerLostCallback cb);

    // ---- inspection ---------------------------------------------------------------------
    // Requests waiting for their answer.
    std::size_t pending_count() const;
    // True while the task that reads the worker's messages runs.
    bool consuming() const;
    // The current channels (the worker's ends of an in-process set can be reached through it).
    std::shared_ptr<WorkerChannelSet> channels() const;

private:
    std::shared_ptr<proxy_detail::ProxyCore> _core;
};

}  // namespace sensor
