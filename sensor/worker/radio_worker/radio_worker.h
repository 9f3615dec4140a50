#pragma once
// RadioWorker: the one object of the worker process. It takes worker commands off the
// command channel, runs each as a task on its main event loop, hands device work to
// per-device event loops, and publishes every worker message through its publisher.
//
// The worker executable (tools/radio_worker) builds it over the inherited channel ends
// and calls run(); tests build it over in-memory channels and call run() on a thread.
// Handlers of the other worker subsystems reach it through WorkerHandlers
// (worker_handlers.h) and the operations below.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/worker/radio_worker/apartment_setup.h"
#include "sensor/worker/radio_worker/message_publisher.h"
#include "sensor/worker/radio_worker/wake_delay_watch.h"
#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/worker/radio_worker/worker_timing.h"
#include "kelvana/signal_batch.h"
#include "sensor/channel/worker_queues/message_queue.h"
#include "sensor/channel/worker_queues/worker_process.h"

namespace sensor {

class EventLoop;

// The group clock shared by the members of a grouped replay (main event loop only).
struct ReplayGroupClock {
    double origin_ts_ms = 0;
    double start_wall = 0;  // monotonic seconds at which the group's timeline starts
    bool paused = false;
    double paused_at = 0;

    // Idle stretches of the whole group (every running member waiting for a record) are
    // cut to this, as the gaps of a single replay are; none by default.
    double max_idle_seconds = std::numeric_limits<double>::infinity();
    std::size_t members_running = 0;         // members still reading their files
    std::multiset<std::uint64_t> waiting_ts;  // the records the waiting members wait for
    std::optional<double> latest_due_wall;    // when the group's latest record came due (or its start)

    // Moves the timeline on by `seconds` (a resume moves it by the paused span).
    void shift(double seconds) {
        start_wall += seconds;
        if (latest_due_wall) *latest_due_wall += seconds;
    }
};

// Control record of a running replay (main event loop only).
struct ReplayControl {
    bool paused = false;
    bool stop = false;
    std::shared_ptr<ReplayGroupClock> group;
};

// Orders a device's clean-up against its next connect. Both sides poll it.
class CleanupLock {
public:
    bool try_lock() { return !_held.exchange(true); }
    void unlock() { _held.store(false); }
    bool locked() const { return _held.load(); }

private:
    std::atomic<bool> _held{false};
};

struct RadioWorkerOptions {
    WorkerTiming timing;
    WorkerHandlers handlers;
    // True in the worker process: run() applies the log settings it was given and stops
    // logging at the end. False for a worker run inside another process (tests, an
    // in-process worker), whose logging belongs to that process.
    bool owns_process = true;
    // Start-up's apartment step, run only by a worker that owns its process.
    ApartmentSetup apartment = ApartmentSetup::platform();
};

class RadioWorker {
public:
    static constexpr std::string_view TAG = "RadioWorker";

    RadioWorker(std::shared_ptr<QueueReader> cmd_queue, std::shared_ptr<QueueWriter> result_queue,
                std::shared_ptr<QueueWriter> data_queue, WorkerLogSettings log = {}, RadioWorkerOptions options = {});
    ~RadioWorker();
    RadioWorker(const RadioWorker&) = delete;
    RadioWorker& operator=(const RadioWorker&) = delete;

    struct RunOutcome {
        int status = 0;
        // True when the process must end at once (_exit) without waiting for other threads:
        // the user-space backend is in use or a hot-plug monitor runs.
        bool exit_at_once = false;
    };
    // Start-up, main event loop on the calling thread, shut-down. Call once.
    RunOutcome run();

    // ---- publishing (any thread) --------------------------------------------------------
    void publish(std::string_view type, QueueMessage fields);
    // "command_result" with cmd_id and device_mac copied from `cmd` (null when missing),
    // success, result, then the keys of `extra` in order.
    void publish_command_result(const QueueMessage& cmd, bool success, QueueMessage result,
                                QueueMessage extra = nullptr);
    // {"type": "signal_batch", "device_mac": mac, "data": [...]}: the finished batches of one
    // delivery, in order, as channel entries (batch_wire.h). Waits only while the outgoing
    // queue is over its limit.
    void publish_signal_batch(const std::string& mac, std::span<const SignalBatchPtr> batches);
    // That message, for a producer that publishes several together; throws what
    // batches_to_wire throws.
    static QueueMessage signal_batch_message(const std::string& mac, std::span<const SignalBatchPtr> batches);
    // That message's frame, written on the producer's thread straight from the batches into
    // storage the publisher had spare (for publish_frames); throws what signal_batch_message
    // throws.
    EncodedFrame signal_batch_frame(const std::string& mac, std::span<const SignalBatchPtr> batches);
    // Messages made together (each with its "type" first), in order and each its own, handed
    // over in one step that wakes the publisher at most once; `msgs` is left empty. With
    // `may_wait` false a data producer is not held back over the soft limit (see
    // MessagePublisher::publish_messages).
    void publish_messages(std::vector<QueueMessage>& msgs, bool may_wait = true);
    // The same for frames encoded by their producer (signal_batch_frame); `frames` is left empty.
    void publish_frames(std::vector<EncodedFrame>& frames, bool may_wait = true);
    // The publisher holds data producers back now (its local queue is over the soft limit).
    bool publishing_held_back() const;
    // {"type": "stream_end", "device_mac": mac, "end": n} on the data channel, behind every batch
    // of the device published so far; returns n (1, 2, ... for each device), for the result
    // that ends the stream to name.
    uint64_t publish_stream_end(const std::string& mac);
    // The multi-device form: no device_mac key at all.
    void publish_multi_result(const QueueMessage& cmd, bool success, QueueMessage result,
                              QueueMessage extra = nullptr);

    // ---- exit flag ----------------------------------------------------------------------
    bool should_exit() const { return _should_exit->load(); }
    // Sets the exit flag and wakes whoever waits for it (the publisher, the main loop).
    void request_exit();

    const WorkerTiming& timing() const { return _timing; }
    double monotonic() const;

    // ---- event loops (worker_loops.cpp) ---------------------------------------------------
    std::shared_ptr<EventLoop> main_event_loop() const;
    std::shared_ptr<EventLoop> ensure_scan_loop();
    std::shared_ptr<EventLoop> ensure_vorlix_loop();
    void ensure_device_loops(const std::string& mac);
    void stop_device_loops(const std::string& mac);
    std::shared_ptr<EventLoop> device_command_loop(std::string_view mac) const;
    std::shared_ptr<EventLoop> device_data_loop(std::string_view mac) const;
    std::shared_ptr<CleanupLock> cleanup_lock(std::string_view mac) const;
    // MACs that have loops, in the order their loops were made.
    std::vector<std::string> device_loop_macs() const;
    // The battery polling task of a device, cancelled when its loops stop.
    void set_battery_task(const std::string& mac, FutureHandle task);
    std::optional<FutureHandle> take_battery_task(const std::string& mac);

    // ---- state shared with the handlers -------------------------------------------------
    // Replay controls: main event loop only.
    std::map<std::string, std::shared_ptr<ReplayControl>, std::less<>>& replay_controls() { return _replay_controls; }
    void add_user_disconnect_intent(const std::string& mac);
    void clear_user_disconnect_intent(const std::string& mac);
    bool user_disconnect_pending(const std::string& mac) const;
    std::optional<int> pending_scan_period() const;
    void set_pending_scan_period(std::optional<int> period_ms);
    // Backend in use and its dongles (written at start-up and by dongle changes).
    bool user_space_backend() const;
    void set_user_space_backend(bool on);
    std::vector<std::string> dongle_specs() const;
    void set_dongle_specs(std::vector<std::string> specs);
    std::map<std::string, std::string> spec_topology() const;
    void set_spec_topology(std::map<std::string, std::string> topology);

    const WorkerHandlers& handlers() const { return _handlers; }
    const WorkerLogSettings& log_settings() const { return _log; }

private:
    struct DeviceLoops;
    struct Loops;

    asio::awaitable<void> run_main();
    asio::awaitable<void> main_loop();
    // Wakes the main loop from its sleep between commands (any thread).
    void wake_main_loop();
    // Warns when the loop answered a wake-up, or took its last pass, more than the stall
    // threshold late.
    void watch_main_loop(double now, double previous, bool waited);
    asio::awaitable<void> handle_command(QueueMessage cmd);
    asio::awaitable<void> run_on_device_loop(std::string type, std::string mac, const CommandHandler& handler,
                                             QueueMessage cmd);
    asio::awaitable<void> cleanup_all_devices();
    void apply_log_settings();
    void choose_backend_and_announce();
    void shut_down_loops();
    void stop_vorlix_loop();
    void stop_scan_loop();
    // Closes every cached dongle transport; a scan still on is turned off first.
    void close_dongle_transports();

    // Inline branches of the dispatch.
    void pause_replay(const QueueMessage& cmd);
    void stop_replay(const QueueMessage& cmd);
    void cancel_reconnect(const QueueMessage& cmd);
    void force_link_drop(const QueueMessage& cmd);

    const std::shared_ptr<QueueReader> _cmd_queue;
    const std::shared_ptr<QueueWriter> _result_queue;
    const std::shared_ptr<QueueWriter> _data_queue;
    const WorkerLogSettings _log;
    const WorkerTiming _timing;
    const WorkerHandlers _handlers;
    const bool _owns_process;
    const ApartmentSetup _apartment;

    const std::shared_ptr<std::atomic<bool>> _should_exit = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<MessagePublisher> _publisher;
    // Rung by an arriving command, the command channel's end and the exit request: the main
    // loop sleeps on it between commands.
    const std::shared_ptr<AsyncDoorbell> _command_bell;
    // Stamps each of those wake-ups, so the main loop can tell how late it answered.
    const std::shared_ptr<WakeDelayWatch> _wake_watch;
    std::unique_ptr<Loops> _loops;

    std::map<std::string, std::shared_ptr<ReplayControl>, std::less<>> _replay_controls;
    std::mutex _stream_end_mutex;  // numbers each device's marks in the order they are published
    std::map<std::string, uint64_t, std::less<>> _last_stream_end;
    mutable std::mutex _state_mutex;  // guards the fields below
    std::set<std::string, std::less<>> _user_disconnect_pending;
    std::optional<int> _pending_scan_period;
    bool _user_space_backend = false;
    std::vector<std::string> _dongle_specs;
    std::map<std::string, std::string> _spec_topology;
    std::shared_ptr<HotplugMonitor> _dongle_monitor;
};

}  // namespace sensor
