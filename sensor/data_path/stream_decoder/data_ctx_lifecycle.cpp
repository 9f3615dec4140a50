// Construction, queries, clear/reset, close and the watchdog thread's life.
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

struct DeviceSessionDataCtx::WatchdogThread {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;      // the stop event
    bool finished = false;  // the finished latch
    std::thread::id id;
    std::thread thread;
};

namespace {

const SwitchMap::Items kNotifyKeys = {
    {"NTF_GEST", "ON"},         {"NTF_EMG", "ON"},         {"NTF_EEG", "ON"},
    {"NTF_ECG", "ON"},          {"NTF_IMU", "ON"},         {"NTF_BRTH", "ON"},
    {"NTF_MAG_ANGLE", "ON"},    {"NTF_IMPEDANCE", "ON"},   {"NTF_PPG", "ON"},
    {"NTF_SPO2", "ON"},         {"NTF_VORLIX_EULER", "ON"}, {"NTF_VORLIX_QUAT", "ON"},
    {"NTF_VORLIX_ACC", "ON"},   {"NTF_VORLIX_GYRO", "ON"},
};

const SwitchMap::Items kFilterKeys = {
    {"FILTER_50HZ", "ON"}, {"FILTER_60HZ", "ON"}, {"FILTER_HPF", "ON"}, {"FILTER_LPF", "ON"}};

}  // namespace

std::shared_ptr<DeviceSessionDataCtx> DeviceSessionDataCtx::create(std::shared_ptr<DeviceClient> vorlix,
                                                                   std::string deviceMac,
                                                                   std::shared_ptr<RawQueue> buf,
                                                                   ReconnectRequest on_reconnect_request,
                                                                   DataCtxClock clock) {
    std::shared_ptr<DeviceSessionDataCtx> ctx(new DeviceSessionDataCtx(
        std::move(vorlix), std::move(deviceMac), std::move(buf), std::move(on_reconnect_request),
        std::move(clock)));
    // The client's callbacks hold the context weakly: a late report after the
    // context is gone reaches nothing.
    if (ctx->vorlix) {
        std::weak_ptr<DeviceSessionDataCtx> weak = ctx;
        ctx->vorlix->set_on_stream_start_ts([weak](int64_t ts_ms, std::optional<int64_t> wall_ms) {
            if (auto self = weak.lock()) self->_note_stream_start_ts(ts_ms, wall_ms);
        });
        ctx->vorlix->set_on_first_packet_delay([weak](int64_t delay_ms) {
            if (auto self = weak.lock()) self->_note_first_packet_delay(delay_ms);
        });
        ctx->vorlix->set_on_first_packet_arrival([weak](int64_t delay_ms) {
            if (auto self = weak.lock()) self->_note_first_packet_arrival(delay_ms);
        });
    }
    // Weakly too: the raw queue may outlive the context (the device client holds it).
    ctx->_rawDataBuffer->set_put_listener([weak = std::weak_ptr<DeviceSessionDataCtx>(ctx)] {
        if (auto self = weak.lock()) self->_on_arrival();
    });
    // A context fed offline has no link to watch, and closing it then waits for no thread.
    if (ctx->_clock.limits.watchdog_interval > 0) ctx->_start_watchdog_thread();
    return ctx;
}

DeviceSessionDataCtx::DeviceSessionDataCtx(std::shared_ptr<DeviceClient> vorlix_, std::string deviceMac_,
                                           std::shared_ptr<RawQueue> buf,
                                           ReconnectRequest on_reconnect_request, DataCtxClock clock)
    : vorlix(std::move(vorlix_)),
      _chip_type(vorlix ? vorlix->get_chip_type() : BLEChipType::Unknown),
      deviceMac(std::move(deviceMac_)),
      _log(TraceLog::bind(deviceMac)),
      isUniversalStream(vorlix ? vorlix->is_universal_stream() : false),
      _rawDataBuffer(buf ? std::move(buf) : std::make_shared<RawQueue>()),
      _arrivals(AsyncDoorbell::create()),
      _tail_delivered_bell(AsyncDoorbell::create()),
      _object_pool(std::make_shared<FramePool>(32, 1024, 32, 8192)),
      notify_map(kNotifyKeys),
      filter_map(kFilterKeys),
      _on_reconnect_request(std::move(on_reconnect_request)),
      _clock(clock.with_defaults()) {
    signalBatchs.reserve(SIGNAL_KIND_COUNT);
    for (int i = 0; i < SIGNAL_KIND_COUNT; ++i) signalBatchs.push_back(std::make_shared<SignalBatch>());
    _clear_own_kinds();
    _last_progress_time.store(_clock.wall());
    _watchdog_thread_name = "DataWatchdog-" + deviceMac;
}

DeviceSessionDataCtx::~DeviceSessionDataCtx() {
    // An owner that never closed: stop the thread without waiting for it.
    if (auto wd = _watchdog_thread.exchange(nullptr)) {
        {
            std::lock_guard lock(wd->mutex);
            wd->stop = true;
        }
        wd->cv.notify_all();
        if (wd->thread.joinable()) {
            if (wd->thread.get_id() == std::this_thread::get_id())
                wd->thread.detach();
            else
                wd->thread.join();  // the thread holds no strong reference, so it ends promptly
        }
    }
}

void DeviceSessionDataCtx::_start_watchdog_thread() {
    auto wd = std::make_shared<WatchdogThread>();
    std::weak_ptr<DeviceSessionDataCtx> weak = weak_from_this();
    const double interval = _clock.limits.watchdog_interval;
    wd->thread = std::thread([weak, wd, interval, name = _watchdog_thread_name] {
        set_this_thread_name(name);
        _watchdog_loop(weak, *wd, interval);
        std::lock_guard lock(wd->mutex);
        wd->finished = true;
        wd->cv.notify_all();
    });
    wd->id = wd->thread.get_id();
    _last_watchdog = wd;
    _watchdog_thread.store(wd);
}

void DeviceSessionDataCtx::_watchdog_loop(std::weak_ptr<DeviceSessionDataCtx> weak, WatchdogThread& wd,
                                          double interval) {
    // The thread holds the context only for the length of a cycle, so an owner that
    // drops it without closing does not keep it alive. The interval comes with the thread:
    // a look at the context as the thread starts could make it the last owner, and the
    // context would end on its own watchdog thread.
    const auto step = std::chrono::duration<double>(interval);
    std::unique_lock lock(wd.mutex);
    while (!wd.stop) {
        wd.cv.wait_for(lock, step, [&] { return wd.stop; });
        if (wd.stop) return;
        lock.unlock();
        {
            auto self = weak.lock();
            if (!self) return;
            if (self->_is_running.load()) self->_watchdog_cycle();
        }
        lock.lock();
    }
}

bool DeviceSessionDataCtx::watchdog_running() const {
    auto wd = _watchdog_thread.load();
    if (!wd) return false;
    std::lock_guard lock(wd->mutex);
    return !wd->finished;
}

bool DeviceSessionDataCtx::watchdog_stop_event_set() const {
    auto wd = _last_watchdog;
    if (!wd) return false;
    std::lock_guard lock(wd->mutex);
    return wd->stop;
}

void DeviceSessionDataCtx::_stop_watchdog_thread() {
    std::lock_guard stopper(_watchdog_stop_mutex);
    auto wd = _watchdog_thread.load();
    if (!wd) return;
    {
        std::unique_lock lock(wd->mutex);
        if (wd->finished) return;  // already ended: event untouched, reference kept
        wd->stop = true;
    }
    wd->cv.notify_all();
    if (std::this_thread::get_id() != wd->id) {
        std::unique_lock lock(wd->mutex);
        wd->cv.wait_for(lock, std::chrono::duration<double>(_clock.limits.watchdog_join_timeout),
                        [&] { return wd->finished; });
        const bool finished = wd->finished;
        lock.unlock();
        if (wd->thread.joinable()) {
            if (finished)
                wd->thread.join();
            else
                wd->thread.detach();  // ends on its own at its next check of the event
        }
    } else if (wd->thread.joinable()) {
        wd->thread.detach();  // cannot wait for itself
    }
    _watchdog_thread.store(nullptr);
}

void DeviceSessionDataCtx::set_data_log_export(bool enabled, std::optional<std::string> path) {
    std::lock_guard lock(_data_log_mutex);
    _data_log_enabled.store(enabled);
    _data_log_path = std::move(path);
}

std::optional<std::string> DeviceSessionDataCtx::data_log_export_path() const {
    std::lock_guard lock(_data_log_mutex);
    return _data_log_enabled.load() ? _data_log_path : std::nullopt;
}

void DeviceSessionDataCtx::_finalize_bin_export() {
    if (!vorlix) return;
    std::optional<std::string> path;
    {
        std::lock_guard lock(_data_log_mutex);
        if (_data_log_enabled.load()) path = _data_log_path;
    }
    try {
        vorlix->finalize_capture_writer(path);
    } catch (...) {
        _log.exception(TAG, "finalize bin failed: " + failure_text(std::current_exception()));
    }
}

void DeviceSessionDataCtx::close() {
    _is_running.store(false);
    _arrivals->ring();  // the consumer's idle pause has no time limit
    // Nothing the client reports after close reaches this context.
    if (vorlix) {
        try {
            vorlix->set_on_stream_start_ts({});
            vorlix->set_on_first_packet_delay({});
            vorlix->set_on_first_packet_arrival({});
        } catch (const std::exception& e) {
            _log.exception(TAG, std::string("unregister callbacks failed: ") + e.what());
        }
    }
    {
        std::lock_guard lock(_decode_mutex);
        debugCSVWriter.reset();
    }
    _finalize_bin_export();
    _stop_watchdog_thread();
}

void DeviceSessionDataCtx::clear() {
    std::lock_guard lock(_decode_mutex);
    for (auto& batch : signalBatchs)
        if (batch) batch->clear();
    if (_signal_batch_imu) _signal_batch_imu->clear();
    impedanceData.clear();
    saturationData.clear();
    _concatDataBuffer.clear();
    _rawDataBuffer->clear();
    _pending_packages.clear();
    _stream_progress_s = -1.0;
    // The batches held for the anchor go with the samples the slots held: a stream's end hands
    // them on before (its tail), so only a stream whose tail was not delivered loses them here.
    for (auto& batch : _held_batches) _object_pool->release_signal_batch(std::move(batch));
    _held_batches.clear();
    _anchor_window.restart();
    _anchor_close_due = false;
    _clear_own_kinds();
    _current_arrival_ms = RawQueue::kNoTag;
}

void DeviceSessionDataCtx::reset() {
    notifyDataFlag.store(0);
    _init_completed.store(false);
    clear();
}

std::shared_ptr<SignalBatch> DeviceSessionDataCtx::slot(int type) const {
    std::lock_guard lock(_decode_mutex);
    return signalBatchs.at(static_cast<size_t>(type));
}

void DeviceSessionDataCtx::set_slot(int type, std::shared_ptr<SignalBatch> batch) {
    std::lock_guard lock(_decode_mutex);
    auto& entry = signalBatchs.at(static_cast<size_t>(type));
    // Parked packages are keyed by the record's address: left behind, they would be
    // taken up by whichever later record is allocated there.
    if (entry && entry != batch) _pending_packages.erase(entry.get());
    entry = std::move(batch);
}

bool DeviceSessionDataCtx::_post_to_client_loop(
    std::function<asio::awaitable<void>(std::shared_ptr<DeviceSessionDataCtx>)> op) {
    if (!vorlix) throw std::runtime_error("no device client");
    auto loop = vorlix->vorlix_event_loop();
    if (!loop) throw std::runtime_error("device client has no event loop");
    if (loop->is_closed()) throw std::runtime_error("device client event loop is closed");
    std::weak_ptr<DeviceSessionDataCtx> weak = weak_from_this();
    loop->post([weak, op = std::move(op)]() { return detail::run_if_alive(weak, op); });
    return true;
}

}  // namespace sensor
