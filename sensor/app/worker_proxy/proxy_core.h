#pragma once
// What the proxy's threads share. Tasks on the two loops hold it through shared_ptr, so a
// loop thread that outlives its join limit never meets a destroyed proxy.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/base/common_tools/thread_pool.h"
#include "sensor/app/worker_proxy/device_message.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::proxy_detail {

inline constexpr std::string_view TAG = WorkerProxy::TAG;

inline QueueMessage empty_answer() { return QueueMessage::object(); }

// The text form of a value inside a log line: a string as itself, anything else printed.
std::string text_of(const QueueMessage& value);
// The message's "type" as text ("None" when absent), for log lines.
std::string type_text(const QueueMessage& msg);
// The message's "device_mac": absent when missing or null; a non-text value in text form.
std::optional<std::string> device_mac_of(const QueueMessage& msg);

// The timer a request task waits on (request_pairing.cpp).
struct RequestWake;

// One request from its registration until its task has ended.
struct PendingRequest {
    std::string cmd_id;
    std::string kind;                    // "send_command_sync" / "send_command_async": log prefix
    // The command loop, where `answer` is completed. Weak: the loop holds the request's task,
    // which holds this record.
    std::weak_ptr<EventLoop> loop;
    Future<QueueMessage> answer;         // the worker's answer, completed on `loop`
    Future<QueueMessage> outcome;        // what the caller receives; always a value
    FutureHandle task;                   // the request task on `loop`
    bool blocking = false;               // a caller thread waits with its own limit
    Future<void> caller_done;            // set once a blocking caller has returned
    std::weak_ptr<RequestWake> wake;     // the task's wait; `loop` thread only
    // Whether the command was put on the worker's command queue: set before `outcome`.
    std::atomic<RequestDelivery> delivery{RequestDelivery::undecided};
    std::atomic<bool> worker_ended{false};  // failed because the worker process ended; set before `outcome`
};

// One start of the worker: its channels, its handle and the flags of its consume task.
struct WorkerRun {
    std::shared_ptr<WorkerChannelSet> channels;
    std::shared_ptr<WorkerHandle> worker;     // set once by start, before any thread reads it
    bool start_attempted = false;             // caller thread only
    std::atomic<bool> should_exit{false};
    std::atomic<bool> consuming{false};
    std::atomic<bool> lost{false};            // the worker ended without being stopped
    bool heard = false;                       // a message of the worker arrived (consume task only)
    std::mutex lost_mutex;                    // with lost_changed: waiting for `lost`
    std::condition_variable lost_changed;
    std::shared_ptr<ThreadPool> reader;       // blocking reads of the consume task
    std::vector<ChannelMessage> data_taken;   // what the consume task took off the data channel
    std::mutex task_mutex;
    FutureHandle consume_task;
};

struct ProxyCore : std::enable_shared_from_this<ProxyCore> {
    explicit ProxyCore(WorkerProxy::Options options);

    const std::shared_ptr<WorkerLauncher> launcher;
    const WorkerProxyTiming timing;
    const ChannelBounds bounds;

    // ---- lifecycle (worker_proxy_lifecycle.cpp) -----------------------------------------
    void start();
    void stop();
    // A run whose worker ended without being stopped: fails every request, tells the owner,
    // and marks the run so that the next request or command starts a new worker.
    void worker_lost(WorkerRun& lost_run, const std::string& how);
    // Starts a new worker in place of a lost one; nothing otherwise. With `channel_closed`
    // (the caller found the command channel closed) a worker that has gone but is not yet
    // noticed is waited for first. True when a new worker runs now; failures are logged.
    bool revive_if_lost(bool channel_closed = false);
    std::shared_ptr<WorkerRun> current_run() const;
    std::shared_ptr<WorkerRun> open_run();
    void start_result_loop(const std::shared_ptr<WorkerRun>& run);
    void stop_result_loop(const std::shared_ptr<WorkerRun>& run);
    void start_cmd_loop_locked();
    void stop_cmd_loop();
    void close_queues(WorkerRun& run);
    void release_worker(WorkerRun& run);

    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    // Serialises start, stop and the start of a new worker after a lost one.
    std::recursive_mutex lifecycle_mutex;

    mutable std::mutex run_mutex;
    std::shared_ptr<WorkerRun> run;

    // Caller thread only (start and stop).
    std::shared_ptr<EventLoop> result_loop;
    DaemonThread result_thread;

    // Requests create the command loop on demand from any thread.
    std::mutex cmd_mutex;
    std::shared_ptr<EventLoop> cmd_loop;
    DaemonThread cmd_thread;

    // ---- requests (request_pairing.cpp) -------------------------------------------------
    // Registers the request and starts its task; an empty answer at once when the proxy is
    // not started or is stopping.
    Future<QueueMessage> begin_request(QueueMessage& cmd, double timeout, std::string kind,
                                       std::shared_ptr<PendingRequest>* out = nullptr);
    std::shared_ptr<PendingRequest> take_pending(const std::string& cmd_id);
    bool in_flight(const std::string& cmd_id) const;
    void finish_request(const std::string& cmd_id);
    // Completes requests with an empty answer at once: those waiting for an answer, or
    // every request in flight; `worker_ended` when the worker process has gone.
    void fail_requests(bool waiting_for_answer_only, bool worker_ended = false);
    void handle_command_result(const QueueMessage& msg);

    mutable std::mutex pending_mutex;
    std::map<std::string, std::shared_ptr<PendingRequest>> pending;    // waiting for their answer
    std::map<std::string, std::shared_ptr<PendingRequest>> in_flight_requests;  // task not yet ended

    // ---- routing (message_routing.cpp) --------------------------------------------------
    void dispatch_message(const QueueMessage& msg);
    // Routes one message; whatever goes wrong is logged and the next message is read.
    void route(const QueueMessage& msg);
    // Routes messages taken off the data channel together: their "signal_batch" messages go
    // to the device data slot in one call when it is set (other messages in between keep
    // their place). Moves from `msgs`.
    void route_data(std::vector<ChannelMessage>& msgs);
    // The run handed to that slot, kept for its storage (each message's MAC); result loop only.
    std::vector<DeviceMessage> data_run;

    template <typename F>
    struct Slot {
        void set(F fn) {
            value.store(fn ? std::make_shared<const F>(std::move(fn)) : nullptr);
        }
        std::shared_ptr<const F> get() const { return value.load(); }
        AtomicSharedPtr<const F> value;
    };
    Slot<WorkerProxy::MessageCallback> on_scan_once_result;
    Slot<WorkerProxy::MessageCallback> on_scan_result;
    Slot<WorkerProxy::MessageCallback> on_backend_info;
    Slot<WorkerProxy::DeviceMessageCallback> on_device_message;
    Slot<DeviceDataCallback> on_device_data;
    Slot<WorkerProxy::WorkerLostCallback> on_worker_lost;

    // ---- fire-and-forget (fire_and_forget.cpp) --------------------------------------------
    void put_now(const QueueMessage& cmd, std::string_view full_queue_text, bool needs_worker = true);
};

// The consume task of one run (message_routing.cpp).
asio::awaitable<void> consume_results(std::shared_ptr<ProxyCore> core, std::shared_ptr<WorkerRun> run);

}  // namespace sensor::proxy_detail
