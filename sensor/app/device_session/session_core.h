#pragma once
// The state and the operations of one DeviceSession. The public class forwards to it;
// the kit's entry object reaches it through SessionAccess (session_factory.h) for the
// operations an application does not see: the routing of worker messages
// (`_on_subprocess_message`), replay commands, and the group start and stop bookkeeping.
//
// The session has no lock of its own: every field is an atomic (or replaced whole), and
// each guard that tests and then sets a flag does so in one atomic step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "kelvana/device_session.h"
#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/call_bridge.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/base/common_tools/one_shot_timer.h"
#include "sensor/base/common_tools/thread_pool.h"
#include "sensor/app/device_session/sample_buffer.h"
#include "sensor/app/device_session/session_identity.h"
#include "sensor/app/device_session/session_options.h"
#include "sensor/app/device_session/session_tap.h"
#include "sensor/app/device_session/stream_gaps.h"
#include "sensor/app/device_session/session_worker_port.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/channel_message.h"
#include "kelvana/trace_log.h"

namespace sensor::device_session {

inline constexpr std::string_view TAG = "DeviceSession";
inline constexpr int POWER_STABLE_BAND = 4;
// Begins the error-callback text of a connect the worker refused or failed.
inline constexpr std::string_view kConnectFailed = "connect failed: ";
// The parameter that names a device's capture file.
inline constexpr const char* kCapturePathKey = "DEBUG_BLE_DATA_PATH";

// A callback slot: read and replaced whole, from any thread.
template <typename F>
class CallbackSlot {
public:
    void set(F fn) { _value.store(is_empty(fn) ? nullptr : std::make_shared<const F>(std::move(fn))); }
    std::shared_ptr<const F> get() const { return _value.load(); }

private:
    static bool is_empty(const F& fn) {
        if constexpr (std::is_constructible_v<bool, const F&>) return !fn;
        else return std::holds_alternative<std::monostate>(fn);
    }
    AtomicSharedPtr<const F> _value;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(SessionIdentity identity, std::shared_ptr<SessionWorkerPort> port, SessionOptions options);
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // ---- identity and state (session_core.cpp) ---------------------------------------
    const std::string& mac() const { return _device_mac; }
    sensor::BLEDevice ble_device() const;
    // The entry object refreshes the RSSI from scan results.
    void set_rssi(int rssi) { _device_rssi_now.store(rssi); }
    DeviceStateEx deviceState() const { return _device_state.load(); }
    bool isReady() const { return deviceState() == DeviceStateEx::Ready; }
    bool link_up() const;
    const QueueMessage& service_data() const { return _service_data; }

    // ---- command transport (session_transport.cpp) ----------------------------------------
    // Both add "device_mac"; an empty answer without a port.
    QueueMessage _send_cmd_sync(QueueMessage& cmd, double timeout = 10.0);
    asio::awaitable<QueueMessage> _send_cmd_async(QueueMessage cmd, double timeout);
    // Fire-and-forget {"type": type, "device_mac": MAC}; nothing without a port.
    void send_fire_and_forget(std::string_view type);
    double _connect_timeout() const;

    // Runs `op` on the kit's shared loop through the call bridge.
    template <typename T>
    std::optional<T> run_blocking(asio::awaitable<T> op, std::chrono::milliseconds limit);
    // The same without blocking; `on_done` runs once the outcome is known.
    template <typename T>
    std::future<std::optional<T>> run_async(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                            std::function<void()> on_done = {});
    // The same behind a guard flag that is tested and set in one step: a second call while
    // one runs gets `refused` at once. The guard is clear again once the call has ended;
    // a failure to reach the loop is logged at exception level as `failure_line` and passed on.
    template <typename T>
    std::optional<T> run_guarded(std::atomic<bool>& guard, T refused, const std::string& failure_line,
                                 asio::awaitable<T> op, std::chrono::milliseconds limit);
    // The same once the caller holds `guard`: clear again once the call has ended.
    template <typename T>
    std::optional<T> run_holding(std::atomic<bool>& guard, const std::string& failure_line, asio::awaitable<T> op,
                                 std::chrono::milliseconds limit);
    template <typename T>
    std::future<std::optional<T>> run_guarded_async(std::atomic<bool>& guard, T refused,
                                                    const std::string& failure_line, asio::awaitable<T> op,
                                                    std::chrono::milliseconds limit);

    // ---- callbacks (session_callbacks.cpp) -----------------------------------------------------
    CallbackSlot<DeviceSession::StateChangedCallback> _on_state_changed;
    CallbackSlot<DeviceSession::ErrorCallback> _on_error_callback;
    CallbackSlot<DeviceSession::DataCallback> _on_data_callback;
    CallbackSlot<DeviceSession::PowerChangedCallback> _on_power_changed;
    CallbackSlot<DeviceSession::DeviceInfoCallback> _on_device_info_update;
    CallbackSlot<DeviceSession::DataTransferStateCallback> _on_data_transfer_state_change;
    CallbackSlot<DeviceSession::AutoReconnectHandler> _on_auto_reconnect;
    void log_registered(std::string_view property) const;

    // ---- taps (session_callbacks.cpp) --------------------------------------------------------
    // Added and removed from any thread; a removed tap may still be called once by a run that
    // had already begun.
    void add_tap(std::shared_ptr<SessionTap> tap);
    void remove_tap(const SessionTap* tap);
    std::shared_ptr<const SessionTaps> taps() const { return _taps.load(); }
    // The pull buffer is a tap while it is on, ahead of the others.
    void set_sample_buffer_seconds(double seconds);

    // Queues `call(session)` on `pool`. `error_msg`: the failure line's text ("" logs nothing).
    void _submit_callback(std::function<void(DeviceSession&)> call, ThreadPool& pool, std::string error_msg = {});
    // true, false, or absent when the recovery was cancelled while waiting.
    std::optional<bool> _ask_auto_reconnect_handler(bool restore);
    // Tells the application `text` through onErrorCallback, on the pool.
    void _report_error(const std::string& text);

    // ---- worker messages (session_messages.cpp) ---------------------------------------------------
    // Data messages routed together, handed to the data thread as one task (a wake-up of
    // that thread per message is what it would cost otherwise). Each message's list still
    // reaches the data callback on its own, in order.
    struct DataRun {
        struct Entry {
            std::shared_ptr<const DeviceSession::DataCallback> callback;  // null: only the taps or the sample buffer listen
            // Read back on the data thread: the message's "data" list, or the whole message
            // kept as its bytes.
            QueueMessage data;
            BatchFrame frame;
        };
        std::vector<Entry> entries;
    };
    // A run on its way to the data thread. Kept when done, with its list's storage, and taken
    // again for a later run, so a warm hand-over allocates nothing (session_messages.cpp).
    struct DataRunTask final : PoolTask {
        std::shared_ptr<DeviceSession> session;  // held while queued, as a submitted call holds it
        std::shared_ptr<SessionCore> core;
        std::vector<DataRun::Entry> entries;
        void run() noexcept override;
        void cancel() noexcept override;
        // Lets go of the run and returns the task to `core`'s spares.
        void finish() noexcept;
    };
    // The routing entry: every worker message for this device. Throws for a malformed
    // message (the caller logs "Error handling device message for " + MAC).
    void _on_subprocess_message(const QueueMessage& msg);
    // The same for a message the caller gives up: a data message's list is moved into
    // `run` and waits for _submit_data_run; any other message first submits what `run`
    // holds, so the data thread sees everything in the order it arrived.
    void _on_subprocess_message(ChannelMessage&& msg, DataRun& run);
    void _submit_data_run(DataRun& run);
    // The worker ended without being stopped (session_factory.h: report_worker_lost). True
    // when the session was connected and waits to be restored through a new worker.
    bool _on_worker_lost(const std::string& how, const std::optional<std::string>& not_restarted);
    // Points the saved capture path at the continuation of the capture it names.
    void continue_capture_in_new_file();
    // The connect of a session the worker's end disconnected, through the new worker; false
    // (nothing sent) once the application connected or disconnected on its own meanwhile.
    std::optional<bool> reconnect_after_worker_end();
    bool waits_for_worker_restore() const { return _worker_restore.load(); }
    // `stream_end`: the mark a worker's "Disconnected" names (see _await_stream_end).
    void _set_device_state(DeviceStateEx newState, std::optional<uint64_t> stream_end = std::nullopt);
    // `stream_end`, when the flag goes off: the mark behind the stream's last batches, which
    // the report of the change waits for (see _await_stream_end).
    void _set_data_transfering(bool transferring, std::optional<uint64_t> stream_end = std::nullopt);
    // `owned` is `msg` when the caller gave it up, else null.
    void _route_message(const QueueMessage& msg, QueueMessage* owned, DataRun& run);
    // A "signal_batch" message: its list (or its kept frame) joins `run`.
    void _route_signal_batch(QueueMessage data, BatchFrame frame, DataRun& run);

    // ---- the end of a stream's data (session_stream_end.cpp) ----------------------------------
    // The worker hands on a stream's last batches before it answers the stop (or reports the
    // link lost), but results are read before data: those batches can come after the answer.
    // The worker marks their end on the data channel ("stream_end", numbered) and the answer
    // names the mark. Until the mark is routed, what comes is the stream's, and the reports
    // queued meanwhile (the stream's "off", states, a next "on") wait for it, so that the data
    // thread gets them in the worker's order: the stream's data, its end, what came after.
    void _await_stream_end(uint64_t end);
    // A "stream_end" message: releases the reports waiting for it (or for an earlier mark).
    void _on_stream_end(uint64_t end);
    // No mark can come any more (the worker ended, the session's end): the waiting reports go
    // now (`deliver`) or never, and the numbering starts again.
    void _forget_stream_ends(bool deliver);
    // A state or transfer report for the data thread, behind an awaited mark when there is one.
    void _submit_report(std::function<void(DeviceSession&)> call, std::string error_msg = {});

    // ---- connect and disconnect (session_connect.cpp) -----------------------------------------------
    std::optional<bool> connect(std::string_view name);
    std::future<std::optional<bool>> asyncConnect();
    std::optional<bool> disconnect(std::string_view name);
    std::future<std::optional<bool>> asyncDisconnect();
    asio::awaitable<bool> _connect();
    asio::awaitable<bool> _disconnect();
    void _post_disconnect_intent();

    // ---- init, battery, device information (session_init.cpp) ------------------------------------
    std::optional<bool> init(int packageSampleCount, int powerRefreshInterval);
    std::future<std::optional<bool>> asyncInit(int packageSampleCount, int powerRefreshInterval);
    asio::awaitable<bool> _init(int packageSampleCount, int powerRefreshInterval);
    // The init itself: nothing on success, else why it failed. `publish`: mark the session
    // initialised at once (the kit's restore does so once the parameters are set again).
    asio::awaitable<std::optional<std::string>> _init_command(int packageSampleCount, int powerRefreshInterval,
                                                              bool publish);
    void _publish_inited();
    // The restore's init with the last arguments, logged as the application's would be:
    // nothing on success, else why it failed. Leaves the session marked uninitialised.
    std::optional<std::string> init_again(int packageSampleCount, int powerRefreshInterval);
    int getBatteryLevel();
    std::future<std::optional<int>> asyncGetBatteryLevel();
    asio::awaitable<int> _asyncGetBatteryLevel();
    std::optional<DeviceInfo> getDeviceInfo();

    // ---- data stream (session_stream.cpp) ---------------------------------------------------------
    std::optional<bool> startDataNotification();
    std::future<std::optional<bool>> asyncStartDataNotification();
    std::optional<bool> stopDataNotification();
    std::future<std::optional<bool>> asyncStopDataNotification();
    asio::awaitable<bool> _startDataNotification();
    asio::awaitable<bool> _stopDataNotification();
    void _apply_start_notification_success();
    // `stream_end`: the mark the stop's answer names, when it names one.
    void _apply_stop_notification_success(std::optional<uint64_t> stream_end = std::nullopt);

    // ---- data of a start not yet answered (session_start_hold.cpp) ---------------------------------
    // The worker publishes a stream's batches as soon as they are decoded, and the aligned
    // start of several devices is answered only once every first packet has arrived: the
    // first batches come before the answer. A start about to be sent opens the hold (unless
    // the stream already runs); what is routed meanwhile (past the end of the stream before,
    // which is routed as usual) is kept, and its success hands it to the data thread ahead of
    // anything later, while a failed start drops it: the worker publishes nothing of a start
    // that failed.
    // Returns the hold's ticket, for the drop of the start that opened it.
    uint64_t _open_start_hold();
    // The start of `ticket` failed (any start's when absent, at teardown): closes the hold and
    // drops what it kept; harmless when closed.
    void _drop_start_hold(std::optional<uint64_t> ticket = std::nullopt);
    // Keeps `entry` when the hold is open (true), submitting `run` first so that what was
    // routed before stays ahead of it; false: route it as usual.
    bool _kept_by_start_hold(DataRun::Entry& entry, DataRun& run);
    // Closes the hold and submits what it kept; what it had no room for is said and counted
    // as dropped in the pull buffer.
    void _release_start_hold();
    // A message the full hold lets go: counted by kind (under the hold's lock).
    void _count_unheld(const DataRun::Entry& entry);
    // The shared start/stop guard: set it when clear, in one step. The entry object uses
    // it for its group start and stop too.
    bool try_begin_starting() { return !_is_starting.exchange(true); }

    // ---- parameters (session_params.cpp) ------------------------------------------------------------
    std::optional<std::string> setParam(const std::string& key, const std::string& value);
    // The restore's setParam: waits its turn behind a setParam of the application's (at most
    // the bridge limit) rather than being refused as busy.
    std::optional<std::string> restore_param(const std::string& key, const std::string& value);
    std::future<std::optional<std::string>> asyncSetParam(const std::string& key, const std::string& value);
    std::optional<std::string> getParam(const std::string& key);
    std::future<std::optional<std::string>> asyncGetParam(const std::string& key);
    asio::awaitable<std::string> _setParam(std::string key, std::string value);
    asio::awaitable<std::string> _getParam(std::string key);
    asio::awaitable<std::string> _asyncSet_pelmox_mode(int mode);
    asio::awaitable<std::string> _asyncSet_pelmox_app_control(bool open, bool close, bool stop);
    std::future<std::string> run_device_mode(asio::awaitable<std::string> op);
    // The remembered settings in first-set order.
    std::vector<std::pair<std::string, std::string>> saved_params() const;
    std::optional<std::string> saved_param(const std::string& key) const;

    // ---- recovery after an automatic reconnect (session_recovery.cpp) --------------------------------
    bool autoReconnect() const { return _auto_reconnect.load(); }
    void setAutoReconnect(bool enabled);
    void _maybe_start_recovery();
    // `ready_seen`: the count of Ready reports when it was started.
    void _recover_data_stream(uint64_t ready_seen);
    // Init with the last arguments and every saved parameter, on the recovery thread; true
    // once the session is initialised again. A failure reaches the error callback. A link that
    // ends meanwhile gets no further step, and the session is not marked initialised.
    bool _restore_session(uint64_t ready_seen);
    // Marks the session initialised unless the link of `link` (a _link_epoch) has ended.
    bool _publish_restored(uint64_t link);
    // The restore's gate, open from the loss of an initialised session's link to the end of
    // its restore: a start of the application's meanwhile, once Ready, waits for that end
    // (bounded), so that it runs with the parameters in force.
    void _open_session_restore();
    void _end_session_restore();
    // The same unless the restore is still due for a link that is not the one of Ready report
    // `ready_seen` (lost meanwhile, or back since): the next Ready's start waits for it too.
    void _end_session_restore_unless_due(uint64_t ready_seen);
    // The application's connect or disconnect, or autoReconnect turned off: nothing to restore.
    void _end_reinit();
    asio::awaitable<void> _await_session_restore();

    // ---- watchdog and forced link drop (session_watchdog.cpp) ------------------------------------------
    void _schedule_recovery_stuck_check();
    void _cancel_recovery_stuck_check();
    void _on_recovery_stuck_check();
    void _force_recovery_link_drop(std::string_view reason);
    bool watchdog_armed() const { return _recovery_stuck_timer.armed(); }

    // ---- teardown and the application's log (session_teardown.cpp) -------------------------------------
    void _destroy();
    void log(std::string_view message, std::string_view level);

    // ---- the owner, for handing the session to callbacks ------------------------------------------------
    void set_owner(const std::shared_ptr<DeviceSession>& owner) { _owner = owner; }
    std::shared_ptr<DeviceSession> owner() const { return _owner.lock(); }

    // ---- fields ---------------------------------------------------------------------------------------
    const SessionOptions _options;
    common_tools::CallBridge& bridge() const;
    bool terminated() const;
    const std::shared_ptr<SessionWorkerPort> _worker_proxy;
    const std::string _device_address;
    const std::string _device_name;
    const std::string _device_mac;
    const int _device_rssi;
    const QueueMessage _service_data;
    std::atomic<int> _device_rssi_now;  // the RSSI field of the identity record
    const BoundTraceLog _log;

    std::atomic<DeviceStateEx> _device_state{DeviceStateEx::Disconnected};
    std::atomic<int> _power{-1};
    std::atomic<bool> _is_starting{false};
    std::atomic<bool> _is_setting_param{false};
    std::atomic<bool> _has_inited{false};
    std::atomic<bool> _is_data_transfering{false};
    // A stream's end is awaited (_await_stream_end): what is routed is still that stream's.
    std::atomic<bool> _stream_end_pending{false};
    std::mutex _stream_end_mutex;
    uint64_t _stream_end_awaited = 0;  // under _stream_end_mutex
    uint64_t _stream_end_seen = 0;     // the highest mark routed; under _stream_end_mutex
    struct Report {
        std::function<void(DeviceSession&)> call;
        std::string error_msg;
        uint64_t after_end = 0;  // the mark awaited when it was queued
    };
    std::deque<Report> _reports_behind_stream_end;  // in order; under _stream_end_mutex
    AtomicSharedPtr<const DeviceInfo> _device_info;
    ThreadPool _callback_executor{4, "DeviceSession callback"};
    ThreadPool _data_callback_executor{1, "DeviceSession data"};
    // Moved by every successful start and at teardown. Data queued before a start are still
    // delivered: only teardown ends the delivery.
    std::atomic<int64_t> _data_callback_epoch{0};
    std::atomic<bool> _data_delivery_ended{false};  // set at teardown
    std::atomic<bool> _start_hold_open{false};
    std::mutex _start_hold_mutex;
    std::vector<DataRun::Entry> _start_held;  // under _start_hold_mutex
    uint64_t _start_hold_ticket = 0;          // under _start_hold_mutex
    struct Unheld {
        uint64_t messages = 0;
        std::map<SignalKind, uint64_t> samples;
    };
    Unheld _start_unheld;                        // what the full hold let go; under _start_hold_mutex
    std::unique_ptr<FramePool> _start_hold_pool;  // reads what it lets go; under _start_hold_mutex
    std::atomic<uint64_t> _received_signal_batch_msgs{0};
    std::atomic<bool> _auto_reconnect{true};
    std::atomic<bool> _resume_pending{false};
    // The session was initialised when its link was lost: after the kit's own reconnect it is
    // initialised again and gets its parameters again, whether or not a stream is restarted.
    std::atomic<bool> _reinit_pending{false};
    // Moved as a link ends (its Disconnected, or the application's disconnect), under
    // _link_mutex, which also covers that end's change of the two marks above and the restore's
    // publishing: a restore marks the session initialised only on the link it set up.
    std::atomic<uint64_t> _link_epoch{0};
    std::mutex _link_mutex;
    // The application asked the stream to stop (cleared by a start that succeeds): a link lost
    // before that stop was answered does not start the stream again.
    std::atomic<bool> _stop_requested{false};
    // A stop asked for, of this session or of a group: set first, so that the link's loss reported
    // meanwhile sees it (session_messages.cpp); it ends a pending restore of the stream, refused or not.
    void _note_stop_requested() {
        _stop_requested.store(true);
        _resume_pending.store(false);
    }
    std::mutex _restore_gate_mutex;
    Future<void> _restore_gate;  // valid while a restore of init and parameters is due; under the mutex
    std::atomic<bool> _worker_restore{false};  // disconnected by the worker's end, to be connected again
    std::atomic<bool> _recovering{false};
    std::atomic<uint64_t> _ready_reports{0};  // every change to Ready, counted
    AtomicSharedPtr<const std::pair<int, int>> _last_init_args;
    mutable std::mutex _saved_params_mutex;
    std::vector<std::pair<std::string, std::string>> _saved_params;  // first-set order
    OneShotTimer _recovery_stuck_timer;
    std::atomic<int> _recovery_stuck_count{0};

    // Batches are read back from the wire on the data thread, into this pool, and go
    // back to it once the data callback has let go of them. Data thread only.
    // Storage for 16 channels' samples kept between messages: an 8-channel EEG message and its
    // companions are read without allocating (the pool's default keeps 4 channels' worth).
    FramePool _frame_pool{32, 16 * FramePool::kStorageChunkSamples};
    std::vector<SignalBatchPtr> _data_batches;  // the list a data callback gets, kept for its storage; data thread
    const std::shared_ptr<SampleBuffer> _sample_buffer = std::make_shared<SampleBuffer>(_log);  // readSamples()
    StreamGaps _stream_gaps;  // marked on an interrupted stream, read on the data thread
    std::mutex _data_run_tasks_mutex;
    std::vector<std::unique_ptr<DataRunTask>> _idle_data_run_tasks;
    std::mutex _taps_mutex;  // writers of _taps
    AtomicSharedPtr<const SessionTaps> _taps;  // null when there are none
    void _edit_taps(const std::function<void(SessionTaps&)>& edit);  // holding _taps_mutex

private:
    std::weak_ptr<DeviceSession> _owner;
};

// ---- call bridge helpers ------------------------------------------------------------------------

namespace detail {
// Completes a promise exactly once: with the bridge's outcome, or absent when the
// operation never ran; then runs the completion step.
template <typename T>
struct Settle {
    std::promise<std::optional<T>> promise;
    std::function<void()> on_done;
    bool settled = false;
    void set(std::optional<T> value) {
        if (std::exchange(settled, true)) return;
        if (on_done) on_done();
        promise.set_value(std::move(value));
    }
    ~Settle() { set(std::nullopt); }
};

template <typename T>
asio::awaitable<void> deliver(common_tools::CallBridge& bridge, asio::awaitable<T> op, std::chrono::milliseconds limit,
                              std::shared_ptr<Settle<T>> settle, std::shared_ptr<SessionCore> keep) {
    auto result = co_await bridge.async_call(std::move(op), limit);
    settle->set(result ? std::optional<T>(std::move(*result)) : std::nullopt);
}

// Holds the session's state alive while its operation runs on the loop.
template <typename T>
asio::awaitable<T> kept(asio::awaitable<T> op, std::shared_ptr<SessionCore> keep) {
    co_return co_await std::move(op);
}
}  // namespace detail

template <typename T>
std::optional<T> SessionCore::run_blocking(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    auto result = bridge().sync_call(detail::kept(std::move(op), shared_from_this()), limit);
    if (!result) return std::nullopt;
    return std::move(*result);
}

template <typename T>
std::future<std::optional<T>> SessionCore::run_async(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                                     std::function<void()> on_done) {
    auto settle = std::make_shared<detail::Settle<T>>();
    settle->on_done = std::move(on_done);
    auto future = settle->promise.get_future();
    auto& b = bridge();
    b.async_exec(detail::deliver(b, detail::kept(std::move(op), shared_from_this()), limit, settle, shared_from_this()));
    return future;
}

template <typename T>
std::optional<T> SessionCore::run_guarded(std::atomic<bool>& guard, T refused, const std::string& failure_line,
                                         asio::awaitable<T> op, std::chrono::milliseconds limit) {
    if (guard.exchange(true)) return refused;
    return run_holding(guard, failure_line, std::move(op), limit);
}

template <typename T>
std::optional<T> SessionCore::run_holding(std::atomic<bool>& guard, const std::string& failure_line,
                                          asio::awaitable<T> op, std::chrono::milliseconds limit) {
    try {
        auto result = run_blocking(std::move(op), limit);
        guard.store(false);
        return result;
    } catch (...) {
        guard.store(false);
        _log.exception(TAG, failure_line);
        throw;
    }
}

template <typename T>
std::future<std::optional<T>> SessionCore::run_guarded_async(std::atomic<bool>& guard, T refused,
                                                             const std::string& failure_line, asio::awaitable<T> op,
                                                             std::chrono::milliseconds limit) {
    if (guard.exchange(true)) {
        std::promise<std::optional<T>> at_once;
        at_once.set_value(std::move(refused));
        return at_once.get_future();
    }
    try {
        return run_async(std::move(op), limit, [&guard, keep = shared_from_this()] { guard.store(false); });
    } catch (...) {
        guard.store(false);
        _log.exception(TAG, failure_line);
        throw;
    }
}

// Opens a session's start hold for a start about to be sent; what the start's success did
// not release goes when this does.
class StartHold {
public:
    explicit StartHold(SessionCore& session) : _session(session), _ticket(session._open_start_hold()) {}
    ~StartHold() { _session._drop_start_hold(_ticket); }
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

private:
    SessionCore& _session;
    const uint64_t _ticket;
};

// "True" / "False".
inline const char* py_bool(bool value) { return value ? "True" : "False"; }

}  // namespace sensor::device_session
