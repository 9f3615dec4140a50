#pragma once
// The state and the operations of the DeviceHub. The public class forwards to it; tests
// build one over a fake worker port with HubAccess::create.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kelvana/device_hub.h"
#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/one_shot_timer.h"
#include "sensor/base/common_tools/thread_pool.h"
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/device_hub/hub_worker_restart.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/app/device_session/session_factory.h"
#include "sensor/app/device_session/session_options.h"

namespace sensor::device_hub {

inline constexpr std::string_view TAG = "DeviceHub";
inline constexpr std::string_view DEFAULT_BACKEND = "rudiz";
// What an operation that needs the worker throws (std::logic_error) once terminate() ran.
inline constexpr const char* kTerminatedText = "DeviceHub::terminate() was called: the kit is shut down and starts no worker again";
// A continuous-scan round whose answer has not come this long after its period is re-sent.
inline constexpr std::chrono::seconds SCAN_ROUND_GRACE{10};

// Capture replay: the answer's default limits (seconds), the wait for the published data
// messages to arrive, and the limit of pause, resume and stop.
inline constexpr double REPLAY_REALTIME_MARGIN = 30.0;  // added to the recording's span
inline constexpr double REPLAY_REALTIME_MINIMUM = 60.0;
inline constexpr double REPLAY_FULL_SPEED_TIMEOUT = 600.0;
struct HubReplayTiming {
    double data_wait = 30.0;  // seconds
    std::chrono::nanoseconds data_poll = std::chrono::milliseconds(50);
    double control_timeout = 10.0;  // seconds
};

// The steps of shut-down that reach beyond the hub, replaceable so tests can watch the order.
struct ShutdownSteps {
    std::function<void()> mark_kit_terminated;  // common_tools::_terminated
    std::function<bool()> kit_terminated;
    std::function<void()> stop_shared_loop;     // common_tools::Terminate
    std::function<void()> stop_logs;            // TraceLog::stop
    static ShutdownSteps kit();
};

struct HubOptions {
    std::shared_ptr<HubWorkerPort> port;  // the kit's WorkerProxy when null
    // Clock of the scan time limit and of the continuous scan's round watchdog.
    std::shared_ptr<TimerClock> clock;    // the steady clock when null
    // Base of the one-shot scan's time limit, seconds; common_tools::TIMEOUT when absent.
    std::optional<double> scan_base_timeout;
    std::chrono::nanoseconds scan_round_grace = SCAN_ROUND_GRACE;
    std::function<std::vector<std::string>()> detect_dongles;  // USB dongle detection
    std::function<std::string()> setup_dongle;                  // common_tools::checkSetupDongle
    ShutdownSteps shutdown;                                     // the kit's own when unset
    device_session::SessionOptions session_options;             // for every session made here
    HubReplayTiming replay_timing;                              // the wait of data messages on `clock`
    WorkerRestartTiming worker_restart;                         // reconnecting after the worker's end
};

class HubCore : public std::enable_shared_from_this<HubCore> {
public:
    explicit HubCore(HubOptions options);
    ~HubCore();

    // ---- worker (hub_core.cpp) ----------------------------------------------------------
    void _ensure_worker_proxy();
    bool worker_started() const { return _worker_proxy_started.load(); }
    void _on_device_message(const std::optional<std::string>& device_mac, const QueueMessage& msg);
    void _on_device_data(std::span<DeviceMessage> run);
    void _on_backend_info(const QueueMessage& msg);
    // The worker ended without being stopped: waiting scans answer, sessions disconnect, and
    // the devices it held are connected again through a new worker (hub_worker_restart.cpp).
    void _on_worker_lost(const std::string& how);
    void _restore_after_worker_end();
    std::vector<DeviceSessionPtr> _sessions_waiting_for_worker() const;

    // ---- registry (hub_core.cpp) --------------------------------------------------------
    struct Registry {
        std::vector<DeviceSessionPtr> order;  // first registration order
        std::unordered_map<std::string, DeviceSessionPtr> by_mac;
    };
    std::shared_ptr<const Registry> registry() const { return _device_sessions.load(); }
    DeviceSessionPtr lookup(const std::string& mac) const;
    DeviceSessionPtr requireSensor(const BLEDevice& device);
    // requireSensor without its log line.
    DeviceSessionPtr register_session(const BLEDevice& device);
    // A session handed in by the application: registered under its MAC when the registry
    // has none there (device messages reach only registered sessions); a warning from
    // `op` when another session holds that MAC.
    void adopt_session(const DeviceSessionPtr& session, std::string_view op);
    std::vector<DeviceSessionPtr> connected_sessions() const;

    // ---- scans (hub_scan.cpp) -------------------------------------------------------------
    std::vector<BLEDevice> scan(int period, std::string_view caller);
    bool startScan(int period);
    void stopScan();
    void _on_scan_once_result(const QueueMessage& msg);
    // Ends every one-shot scan still waiting, each with `why` as its failure.
    void cut_scan_once_waiters(const std::string& why);
    std::optional<std::string> last_scan_error() const;
    void _on_scan_result(const QueueMessage& msg);
    // Merges one round into the registry; `named_only` skips new devices without a name.
    std::vector<BLEDevice> merge_round(const QueueMessage& msg, bool named_only);

    // ---- group start and stop (hub_multi.cpp) ----------------------------------------------
    DeviceHub::GroupResult multi_start(const std::vector<DeviceSessionPtr>& sensors, double timeout,
                                       int max_delay_dispersion_ms, int max_attempts, std::string_view caller);
    DeviceHub::GroupResult multi_stop(const std::vector<DeviceSessionPtr>& sensors, double timeout,
                                      std::string_view caller);

    // ---- capture replay (hub_replay.cpp, hub_multi_replay.cpp) ----------------------------
    DeviceSessionPtr replayBinFile(const std::string& file_path, DeviceSessionPtr sensor, bool realtime,
                                   std::optional<double> timeout);
    std::vector<DeviceSessionPtr> multiReplayBinFile(const std::vector<std::string>& file_paths,
                                                     const std::optional<std::vector<DeviceSessionPtr>>& sensors,
                                                     bool realtime, std::optional<double> timeout);
    std::string _setBinReplayPaused(const DeviceSessionPtr& sensor, bool paused);
    std::string stopBinReplay(const DeviceSessionPtr& sensor);
    // Waits, polling on the hub's clock, until `expected` data messages beyond `baseline`
    // have reached the session; warns when `timeout` seconds pass first.
    void _wait_replay_data_arrived(const DeviceSessionPtr& sensor, std::uint64_t baseline, std::int64_t expected,
                                   double timeout) const;
    // The session of the file's device, found or created from its configuration record;
    // null (with `op`'s error line) when the record or its MAC is missing.
    DeviceSessionPtr session_from_file(const std::optional<QueueMessage>& info, const std::string& file_path,
                                       std::string_view op, std::string_view missing_mac_line);

    // ---- logs, dongles, shut-down (hub_settings.cpp) --------------------------------------
    void setLogPath(bool enabled, const std::string& path);
    void setDebugEnabled(bool enabled);
    std::string checkSetupDongle();
    void terminate();
    // The later terminate() calls: back once the first has ended, at once from within it.
    void wait_for_terminate_end();

    // ---- fields ---------------------------------------------------------------------------
    const HubOptions _options;
    const std::shared_ptr<HubWorkerPort> _worker_proxy;
    const std::shared_ptr<TimerClock> _clock;

    std::atomic<bool> _worker_proxy_started{false};
    std::mutex _start_mutex;  // serialises first starts of the worker
    std::atomic<bool> _terminated{false};
    // A terminate() that finds the shut-down begun elsewhere (a callback's, say) returns only
    // once it has ended: main would otherwise go on, and exit, mid-way.
    std::mutex _terminate_mutex;
    std::condition_variable _terminate_ended_cv;
    bool _terminate_ended = false;
    std::thread::id _terminating_thread;
    std::atomic<int> _terminate_waiters{0};  // callers waiting for it (tests watch this)

    // Restoring the devices after the worker's end: one restorer at a time, which takes a
    // new round count when the worker ends again meanwhile.
    std::mutex _worker_restart_mutex;
    WorkerEnds _worker_ends;
    int _restore_rounds_left = 0;
    bool _restorer_running = false;
    std::stop_source _worker_restore_stop;
    DaemonThread _worker_restorer;

    AtomicSharedPtr<const Registry> _device_sessions;
    std::mutex _profiles_lock;  // every change of the registry

    AtomicSharedPtr<const std::string> _ble_backend_name;
    AtomicSharedPtr<const DeviceHub::DeviceFoundCallback> _device_callback;
    AtomicSharedPtr<const DeviceHub::EnableCallback> _enable_callback;
    ThreadPool _callback_executor{2, "DeviceHub callback"};

    // A data run split by session, kept from one run to the next with its lists' storage
    // (the proxy's result loop hands runs over one at a time).
    struct HeldRun {
        DeviceSessionPtr session;  // null between runs
        device_session::DataRun data;
    };
    std::mutex _data_run_mutex;
    std::vector<HeldRun> _held_runs;

    // One-shot scan: each answer bumps the count and wakes the waiters.
    mutable std::mutex _scan_once_mutex;
    std::vector<std::stop_source> _scan_once_waiters;
    uint64_t _scan_once_answers = 0;
    std::shared_ptr<const std::vector<BLEDevice>> _scan_once_devices;
    std::optional<std::string> _scan_once_answer_error;  // why the latest answer's round failed
    // Waits ended without an answer (the worker ended, the kit shut down), and the latest why.
    uint64_t _scan_once_cuts = 0;
    std::string _scan_once_cut_reason;
    // Why the latest one-shot scan to end failed; absent when it was answered by a round that ran.
    std::optional<std::string> _last_scan_error;

    // Continuous scan: rounds requested and not yet answered; the next round goes out only
    // when none is outstanding, so a restart never runs two chains.
    std::mutex _scan_mutex;
    std::atomic<bool> _is_scanning{false};
    int _device_callback_period = 0;
    int _rounds_outstanding = 0;
    OneShotTimer _round_watchdog;

private:
    void send_round_locked();
    void on_round_overdue();
};

struct HubAccess {
    static std::unique_ptr<DeviceHub> create(HubOptions options);
    static HubCore& core(DeviceHub& hub) { return *hub._core; }
};

}  // namespace sensor::device_hub
