#pragma once
// Per-device data context: owns one device's decoding state, its stream flags and
// anchors, its parse configuration per data kind, and the watchdog that keeps the
// link honest. One class, several translation units:
//   lifecycle, stream start/stop, watchdog, link health, filter switch  -> data_ctx_*.cpp
//   device configuration and replay configuration                        -> device_config_*.cpp
//   framing, sequencing, sample decoding and delivery                    -> datapath's own files
//
// Threading: flags, counters and times are atomics. The decoding state (slots'
// sequencing fields and samples, reassembly buffer, parked packages, impedance
// lists, aggregate IMU batch) is guarded by `_decode_mutex`: the consumer holds it
// while it handles one raw entry; `clear`, `load_replay_config` and the watchdog's
// overflow rule take it too. The switch maps are their own thread-safe type.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/bounded_queue.h"
#include "sensor/data_path/stream_decoder/anchor_window.h"
#include "sensor/data_path/stream_decoder/consumer_seat.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"
#include "sensor/data_path/stream_decoder/datapath_scratch.h"
#include "sensor/data_path/stream_decoder/frame_stream.h"
#include "sensor/data_path/stream_decoder/switch_map.h"
#include "kelvana/signal_kind.h"
#include "kelvana/trace_log.h"
#include "sensor/data_path/vorlix/write_gate.h"

namespace sensor {

class SignalBatch;
class FramePool;
struct DeviceInfo;
enum class BLEChipType : int;
class DeviceClient;

// ---- Module constants -------------------------------------------------------------
inline constexpr const char* TAG = "DeviceSessionDataCtx";
inline constexpr size_t MAX_CONCAT_BUFFER_SIZE = 65536;
inline constexpr int MAX_ALLOWED_PACKAGE_INDEX_DELTA = 100;
inline constexpr int SMALL_JUMP_MAX = 3;
inline constexpr size_t PENDING_PACKAGE_MAX = 16;
// A parked package is a jump the stream's own packages confirm once it and the packages of the
// next indices (this many in all) have come; it is one they contradict once this many packages
// that came after it were taken before it without bringing the count to it.
inline constexpr int JUMP_CONFIRM_RUN = 3;
// A jump beyond a loss's reach (MAX_ALLOWED_PACKAGE_INDEX_DELTA) needs a run that fills the parked
// list: late copies from further back than a loss reaches read as one, and a burst of them must
// not move the count by most of its turn.
inline constexpr int FAR_JUMP_CONFIRM_RUN = static_cast<int>(PENDING_PACKAGE_MAX);
inline constexpr int OVERTAKEN_MAX = SMALL_JUMP_MAX;
// Packages parked within a loss's reach that make the gate stop waiting: the nearest is then
// taken across its gap.
inline constexpr size_t HELD_WITHIN_LOSS_MAX = 4;
inline constexpr int INIT_MAX_ATTEMPTS = 3;
inline constexpr double INIT_RETRY_DELAY_SECONDS = 0.5;
inline constexpr double QUAT_SCALE = 9.313225746154785e-10;  // 2^-30

// ---- Enumerations -----------------------------------------------------------------
// Index of the per-kind parse configuration slot in `signalBatchs`.
enum SignalBatchType : int {
    SIGNAL_KIND_EEG = 0,
    SIGNAL_KIND_ECG = 1,
    SIGNAL_KIND_ACC = 2,
    SIGNAL_KIND_GYRO = 3,
    SIGNAL_KIND_BRTH = 4,
    SIGNAL_KIND_EMG = 5,
    SIGNAL_KIND_MAG_ANGLE = 6,
    SIGNAL_KIND_QUATERNION = 7,
    SIGNAL_KIND_PPG = 8,
    SIGNAL_KIND_SPO2 = 9,
    SIGNAL_KIND_EULER = 10,
    SIGNAL_KIND_VORLIX_QUAT = 11,
    SIGNAL_KIND_IMPEDANCE = 12,
    SIGNAL_KIND_GEST = 13,
    SIGNAL_KIND_COUNT = 14,
};

// Device feature bits. Declared in this order on purpose (not bit order).
enum class FeatureMaps : uint64_t {
    QRD_FEAT_GEST = 0x1000,
    QRD_FEAT_EMG = 0x2000,
    QRD_FEAT_MAGANG = 0x80000,
    QRD_FEAT_EEG = 0x400000,
    QRD_FEAT_ECG = 0x800000,
    QRD_FEAT_IMPEDANCE = 0x1000000,
    QRD_FEAT_IMU = 0x2000000,
    QRD_FEAT_ADS = 0x4000000,
    QRD_FEAT_BRTH = 0x8000000,
    QRD_FEAT_CONCAT_BLE = 0x80000000,
    QRD_FEAT_PPG = 0x10000000,
    QRD_FEAT_EULER = 0x200,
    QRD_FEAT_QUAT = 0x400,
    QRD_FEAT_ACC = 0x40,
    QRD_FEAT_GYRO = 0x80,
};

enum class PPGDataMode : int {
    SPO2_AND_HR = 0,
    PPG_RAW = 1,
    PPG_AND_SPO2 = 2,
};

enum class ReadSamplesResult : int {
    OK = 0,
    Repeated = 1,
    Error = 2,
};

// One package parked out of order: its index, a copy of its bytes, and where its samples
// lie in them (as the gate was given them), for a release at the stream's end; when it came
// (the gate's arrival count) and how many packages that came after it were taken before it.
struct PendingPackage {
    int idx = 0;
    std::vector<uint8_t> data;
    int offset = 0;
    int gap = 0;
    uint64_t arrival = 0;
    int overtaken = 0;
};

// A wall-clock time that may be absent, readable and writable whole from any thread.
class AtomicOptionalTime {
public:
    std::optional<double> load() const {
        double v = _v.load();
        if (std::isnan(v)) return std::nullopt;
        return v;
    }
    void store(std::optional<double> t) { _v.store(t ? *t : std::nan("")); }
    bool has_value() const { return !std::isnan(_v.load()); }

private:
    std::atomic<double> _v{std::nan("")};
};

using RawBytes = std::vector<uint8_t>;
using RawQueue = BoundedQueue<RawBytes>;
// One entry: the serialised batches of one cut.
using ParsedQueue = BoundedQueue<std::vector<RawBytes>>;
using SignalBatchPtr = std::shared_ptr<SignalBatch>;
// Receives each delivered list for the length of the call (the list is reused). To
// keep a batch, copy its pointer: batches nobody keeps go back to the context's pool
// after the call, so a weak pointer alone does not keep one.
using DataCallback = std::function<void(const std::vector<SignalBatchPtr>&)>;
using ErrorCallback = std::function<void(const std::string&)>;
using DeviceInfoChangedCallback = std::function<void(const nlohmann::ordered_json&)>;
using ReconnectRequest = std::function<void()>;

// What a consumer routine may be given beyond its callbacks; all of it belongs to the
// routine for as long as it holds the consumer seat.
struct ConsumerOptions {
    // Runs once after every run of data callbacks (the parse results that were waiting,
    // delivered one by one): a consumer that gathers what the callback gets hands it on
    // here, all at once.
    std::function<void()> on_delivery_run_end;
    // Set: while the routine idles, a notification put on the raw queue from an event loop
    // is decoded and delivered on that loop, at the end of its turn, in the routine's place
    // (the device's own loop is not woken), whenever this says yes at the time. Plain and
    // concatenated framing only: the universal routine never lends its seat.
    std::function<bool()> may_step_on_producer_turn;
};

class DeviceSessionDataCtx : public std::enable_shared_from_this<DeviceSessionDataCtx> {
public:
    // ---- Class constants (link health) ----
    static constexpr double LIVENESS_SILENCE_THRESHOLD = 10.0;
    static constexpr int LIVENESS_PROBE_MAX_FAILURES = 2;
    static constexpr double LIVENESS_PROBE_FAIL_RETRY = 2.0;
    static constexpr double LIVENESS_PROBE_OK_BACKOFF = 30.0;
    static constexpr int CMD_CHANNEL_MAX_FAILURES = 3;

    // Always built through `create`: posted work holds the context weakly, so
    // nothing posted can reach a context that is gone.
    static std::shared_ptr<DeviceSessionDataCtx> create(std::shared_ptr<DeviceClient> vorlix,
                                                        std::string deviceMac,
                                                        std::shared_ptr<RawQueue> buf,
                                                        ReconnectRequest on_reconnect_request = {},
                                                        DataCtxClock clock = {});
    ~DeviceSessionDataCtx();
    DeviceSessionDataCtx(const DeviceSessionDataCtx&) = delete;
    DeviceSessionDataCtx& operator=(const DeviceSessionDataCtx&) = delete;

    // ================= Subsystem 6: core =================
    void close();
    void _finalize_bin_export();
    void _stop_watchdog_thread();
    asio::awaitable<void> _restart_streaming();
    void _watchdog_cycle();  // one pass of the watchdog rules (the loop's body)
    void _check_liveness_probe(double silence_elapsed);
    asio::awaitable<void> _liveness_probe();
    asio::awaitable<void> _force_half_dead_disconnect(std::string reason);
    void note_command_channel_result(bool ok);
    // Posts `_force_half_dead_disconnect(reason)` to the device client's loop without
    // waiting (the worker's forced link drop). False, with the failure logged, when it
    // cannot be posted.
    bool post_half_dead_disconnect(std::string reason);
    void clear();
    void reset();
    bool isDataTransfering() const { return _is_data_transfering.load(); }
    bool hasInit() const { return _init_completed.load(); }
    BLEChipType getChipType() const { return _chip_type.load(); }

    // ================= Subsystem 7: device configuration =================
    nlohmann::ordered_json dump_replay_config() const;
    void load_replay_config(const nlohmann::ordered_json& config);
    // The same for a configuration met while a stream runs (a capture records the
    // configuration again once a stream has started, which can be after its first
    // notifications): a kind whose parse layout it leaves as it was keeps its slot, with
    // the package sequence, the samples not yet delivered and the parked packages, so its
    // stream goes on instead of starting over at sample 0.
    void load_replay_config_within_stream(const nlohmann::ordered_json& config);
    void _buildNotifyDataFlag();
    bool hasGEST() const;
    bool hasEMG() const;
    bool hasEEG() const;
    bool hasECG() const;
    bool hasImpedance() const;
    bool hasIMU() const;
    bool hasBrth() const;
    bool hasMagAngle() const;
    bool hasConcatBLE() const;
    bool hasPPG() const;
    bool hasEuler() const;
    bool hasQuat() const;
    bool hasAcc() const;
    bool hasGyro() const;
    asio::awaitable<int> initEMG(int packageCount);
    asio::awaitable<int> initGesture(int packageCount);
    asio::awaitable<int> initEEG(int packageCount);
    asio::awaitable<int> initECG(int packageCount);
    std::vector<int> get_eeg_sample_rate_options() const;
    int get_eeg_sample_rate() const;
    asio::awaitable<std::string> set_eeg_sample_rate(int rate);
    asio::awaitable<int> initImpedance(int packageCount);
    asio::awaitable<int> initPPG(int packageCount);
    asio::awaitable<int> initIMU(int packageCount);
    asio::awaitable<int> initEuler(int packageCount);
    asio::awaitable<int> initVorlixQuat(int packageCount);
    asio::awaitable<int> initVorlixAcc(int packageCount);
    asio::awaitable<int> initVorlixGyro(int packageCount);
    asio::awaitable<int> initBrth(int packageCount);
    asio::awaitable<int> initMagAngle(int packageCount);
    asio::awaitable<uint64_t> initDataTransfer(bool isGetFeature);
    asio::awaitable<std::shared_ptr<DeviceInfo>> fetchDeviceInfo();
    asio::awaitable<bool> init(int packageCount);
    asio::awaitable<bool> _init_once(int packageCount);

    // ================= Subsystem 6: anchors, stream start/stop, filter =================
    void _note_stream_start_ts(int64_t ts_ms, std::optional<int64_t> wall_ms = std::nullopt);
    // A stream's sample times: sample `index` lies index / rate after the stream's start and
    // its delay; 0.0 without a start or a rate.
    struct SampleClock {
        double start_s = 0.0;
        double rate = 0.0;
        bool anchored = false;
        double at(int64_t index) const { return anchored ? start_s + static_cast<double>(index) / rate : 0.0; }
    };
    SampleClock _sample_clock(const SignalBatch& signal_batch) const;
    double _abs_ts(const SignalBatch& signal_batch, int64_t sample_index) const;
    void _note_first_packet_delay(int64_t delay_ms);
    void _note_first_packet_arrival(int64_t delay_ms);
    // The delay sample times count from: the stream's anchor once its first packages decided it
    // (anchor_window.h), else the first arrival's delay; for `kind`, the start when its index put
    // it before the start.
    int64_t _time_base_delay_ms(std::optional<SignalKind> kind = std::nullopt) const;
    // The arrival of the package being decoded, from the stream's start (the first arrival's
    // delay without one).
    int64_t _package_arrival_delay_ms() const;
    // Counts and logs a stream whose anchor window closed before its arrivals kept its pace.
    void _say_anchor_unsettled();
    // The first packet's arrival when the client reported it, else the first-packet delay.
    int64_t _first_arrival_delay_ms() const;
    asio::awaitable<bool> start_streaming(std::shared_ptr<vorlix::WriteGate> sync_gate = nullptr);
    asio::awaitable<bool> stop_streaming(std::shared_ptr<vorlix::WriteGate> sync_gate = nullptr);
    // Has the bound consumer deliver the stream's last samples, those short of a whole batch
    // included, once it has decoded what waits; returns when it has (or at `drain_timeout`).
    // Returns at once when no consumer is bound. For a stop, a lost link, the context's end.
    asio::awaitable<void> deliver_stream_tail();
    // The same, waiting at most `within` seconds.
    asio::awaitable<void> deliver_stream_tail(double within);
    asio::awaitable<std::string> setFilter(std::string filter, std::string value);

    // ================= Subsystems 8 and 9: framing, sequencing, decoding =================
    // (bodies in the datapath's own files; signatures may be refined there)
    // Delivers the oldest parse result, then those behind it for as long as the idle
    // consumer would go on delivering them (running, streaming, no notification waiting),
    // each by its own data callback; then runs the delivery-run hook once. False when
    // nothing waited.
    bool _drain_parsed_one(ParsedQueue& buf);
    // The consumer routines. One at a time per context: a second one waits until the first
    // has ended (see ConsumerSeat).
    asio::awaitable<void> _process_data(std::shared_ptr<ParsedQueue> buf, DataCallback on_data_callback,
                                        ErrorCallback on_error_callback, ConsumerOptions options = {});
    bool _processDataPackage(std::span<const uint8_t> data, ParsedQueue& buf,
                             const ErrorCallback& on_error_callback);
    bool _process_gesture_samples(int type, std::span<const uint8_t> data, ParsedQueue& buf,
                                  const ErrorCallback& on_error_callback);
    bool _process_impedance_samples(int type, std::span<const uint8_t> data, ParsedQueue& buf,
                                    const ErrorCallback& on_error_callback);
    bool _process_imu_samples(std::span<const uint8_t> data, ParsedQueue& buf,
                              const ErrorCallback& on_error_callback);
    SignalBatchPtr _get_imu_aggregate();
    ReadSamplesResult checkReadSamples(std::span<const uint8_t> data, SignalBatch& signalBatch,
                                       int dataOffset, int dataGap,
                                       const ErrorCallback& on_error_callback = {});
    void readSamples(std::span<const uint8_t> data, SignalBatch& signalBatch, int offset, int dataGap,
                     int lostSampleCount);
    void sendSignalBatch(SignalBatch& signalBatch, ParsedQueue& buf);
    asio::awaitable<void> _processUniversalData(std::shared_ptr<ParsedQueue> buf,
                                                DataCallback on_data_callback,
                                                ErrorCallback on_error_callback, ConsumerOptions options = {});
    // Index arithmetic, parking, drain, in-order commit and the one decode step.
    static bool _is_consecutive_index(int64_t last_idx, int64_t new_idx, int64_t max_idx);
    static int64_t _forward_index_delta(int64_t last_idx, int64_t new_idx, int64_t max_idx);
    void _decode_one_package(SignalBatch& signalBatch, std::span<const uint8_t> data, int dataOffset, int dataGap,
                             int64_t newPackageIndex, int64_t maxPackageIndex);
    void _park_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, int64_t newPackageIndex,
                       std::span<const uint8_t> data, int dataOffset = 0, int dataGap = 0);
    void _pending_push(std::vector<PendingPackage>& pending, int64_t newPackageIndex, int64_t maxPackageIndex,
                       std::span<const uint8_t> data, int dataOffset = 0, int dataGap = 0);
    // The stream's end: no missing package can come any more, so what each kind parked after a
    // gap small enough to be a loss is decoded in index order, the gap counted and filled as
    // lost; what waits behind a jump the gate does not trust stays out, as in the stream.
    void _release_parked_packages();
    // One slot's part of it; true when a package was decoded.
    bool _release_parked(SignalBatch& signalBatch);
    // The combined IMU packages' part: the blocks released as the IMU reader takes a package.
    void _release_parked_imu();
    void _purge_stale_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, int64_t maxPackageIndex);
    bool _commit_pending_in_order(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, int dataOffset,
                                  int dataGap, int64_t maxPackageIndex);
    bool _drain_pending(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, int dataOffset, int dataGap,
                        int64_t maxPackageIndex);
    ReadSamplesResult _sequence_only_step(SignalBatch& signalBatch, std::vector<PendingPackage>& pending,
                                          std::span<const uint8_t> data, int64_t newPackageIndex,
                                          int64_t maxPackageIndex);
    // Decodes a package as the next one taken (across its gap) and counts it against every
    // parked package that came before it.
    void _take_package(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, std::span<const uint8_t> data,
                       int dataOffset, int dataGap, int64_t newPackageIndex, int64_t maxPackageIndex,
                       uint64_t arrival);
    void _take_parked(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, size_t pos, int dataOffset,
                      int dataGap, int64_t maxPackageIndex);
    // Drops, counts and says the parked packages their stream's order contradicts: overtaken by
    // enough packages, or, at the stream's end, by any while the gap before it is beyond a reordering;
    // never the next package, which the packages that overtook it brought the count to.
    void _drop_contradicted(SignalBatch& signalBatch, std::vector<PendingPackage>& pending, int64_t maxPackageIndex,
                            bool at_end);
    // A kind's first package after a stream start (first_package.cpp): where its samples go.
    // `Next`: the gate goes on with the slot's sequencing state as set (the packages its index
    // says came before it, if any, waiting to be filled as lost like any gap); `AcrossLoss`:
    // it is decoded at once across a gap longer than the gate would wait for.
    enum class FirstPackage { Next, AcrossLoss };
    FirstPackage _place_first_package(SignalBatch& signalBatch, int64_t newPackageIndex, int64_t maxPackageIndex);
    // After a package of `signalBatch` was taken: the stream's progress moves up to its start,
    // and its arrival counts toward the stream's anchor.
    void _note_stream_progress(const SignalBatch& signalBatch);
    // The anchor window's end: the anchor is decided, what was stamped before it (the held
    // batches, the samples the slots hold) is stamped again from it. The held batches stay.
    void _close_anchor_window();
    // Closes the window and sends the held batches on, in their order, while the stream takes
    // data (else the stream's tail delivers them).
    void _release_held(ParsedQueue& buf);
    // Serialises a cut onto `buf` (or delivers it, unserialised).
    void _send_cut(std::vector<SignalBatchPtr>& cut, ParsedQueue& buf);
    // Each stamped sample's time again from its index, under the anchor as it is now.
    void _restamp(SignalBatch& batch) const;
    // Whether the stream's anchor is still to be decided: its start is known, and its window is not
    // yet closed, or not yet begun for the latest start.
    bool _anchor_deciding() const {
        return _stream_start_ts_sec.load() > 0 &&
               (_anchor_window_stream != _stream_starts.load() || !_anchor_window.closed());
    }
    // Sample readers and the aggregate IMU stream.
    static int64_t transTrainData(int32_t data);
    void _recycle_pending_samples(SignalBatch& signalBatch);
    static bool _has_complete_imu_packet(std::span<const uint8_t> data, const SignalBatch& signal_batch_ref,
                                         const SignalBatch* signal_batch_quat, int dataOffset);
    void _copy_to_imu_aggregate(const SignalBatch& source, int channel_offset);
    void _send_imu_aggregate(ParsedQueue& buf);
    // After the gate: the IMU slots' samples, whatever it answered, into the aggregate or their
    // own streams (queued on `buf`; none at the stream's end, whose tails cut them).
    void _forward_imu_blocks(ParsedQueue* buf);
    // Internals of the data path (the holder of the consumer seat; see raw_consumers.cpp).
    static constexpr int64_t MAX_LOSS_FILL_SAMPLES = 1'000'000;  // one gap's placeholders, all channels together
    double _parsed_put_timeout = 0.1;  // wait for room on a full parse-result queue, seconds
    bool _concat_framing_on() const;
    // While the raw queue is empty: delivers parsed results; true when the consumer
    // should pause before looking again, false when notifications wait (or it stops).
    bool _idle(ParsedQueue& buf);
    void _append_to_reassembly(std::span<const uint8_t> bytes);
    // Takes up to `most` queued notifications; returns how many it took.
    size_t _intake(ParsedQueue& buf, const ErrorCallback& on_error_callback, bool universal, const char* error_text,
                   size_t most = SIZE_MAX);
    // The plain routine's work on what the raw queue holds: intake, then the concatenated
    // framing's scan when it is on. Takes up to `most` notifications; returns how many.
    size_t _plain_pass(ParsedQueue& buf, const ErrorCallback& on_error_callback, size_t most = SIZE_MAX);
    // Notifications a routine's pass takes at most: a device that has fallen behind (its raw
    // queue holding seconds of notifications on a loaded machine) decodes and delivers them
    // a share at a time, so its data keep flowing meanwhile and the messages of several
    // devices behind one publisher stay interleaved instead of coming a device at a time.
    static constexpr size_t kPassNotifications = 16;
    // Hands on every parse result waiting, as one delivery run, whether or not notifications
    // still wait (`_idle` delivers only once none do).
    void _deliver_decoded(ParsedQueue& buf);
    // Waits for the consumer seat and binds the routine's queue, callbacks and options to it.
    asio::awaitable<void> _bind_consumer(std::shared_ptr<ParsedQueue> buf, DataCallback on_data_callback,
                                         ErrorCallback on_error_callback, ConsumerOptions options);
    // True when the idle consumer has something to do: stop, take notifications, or deliver.
    bool _consumer_has_work() const;
    // The raw queue's put listener: schedules a step at the end of the producer's turn where
    // the routine allows it and the turn has room for it, else wakes the routine.
    void _on_arrival();
    // At the end of a producer's turn (or on a woken loop stepping a group of devices): one
    // step in the idle routine's place. `stepped` when it ran (the seat is then the
    // stepper's until `_after_producer_turn`); `work_left` when the routine must take over
    // (busy, not lending, or more to do than a step takes).
    struct ProducerStep {
        bool stepped = false;
        bool work_left = true;
    };
    ProducerStep _producer_turn_step();
    // Once the turn has handed on what its steps delivered: gives the seat back, lets the
    // device be scheduled again, and wakes the routine for what is left or came meanwhile.
    void _after_producer_turn(ProducerStep step);
    // Posts `handler` to the bound routine's loop, where a group of handed-over devices is
    // stepped; false when no routine is bound. The routine's end closes the way under the same
    // lock, so nothing is posted to a loop that may have gone.
    template <typename Handler>
    bool _post_to_routine_loop(Handler&& handler);
    void _close_routine_loop();
    // True on a thread running a step in a routine's place (see `_producer_turn_step`).
    static bool on_producer_turn();
    // On a producer's turn, runs `fn` once every step of the turn is done (in the order
    // given); elsewhere at once.
    static void at_producer_turn_end(std::function<void()> fn);
    // Devices one turn of a producer's loop steps at most: the devices after them in the same
    // turn are handed over at its end instead, so no device waits for more than this many
    // others' decoding, and the rest are decoded in parallel. They go in groups of as many:
    // one woken routine loop steps a whole group, so an instant of many devices wakes a loop
    // per group rather than one per device.
    static constexpr int kProducerTurnSteps = 8;
    // Notifications one turn-end step takes at most. What is left goes to the routine, so a
    // device that has fallen behind the shared loop (a backlog of seconds on a loaded machine)
    // is decoded on its own loop, and never holds the turn's other devices, and everything
    // they delivered, behind its backlog.
    static constexpr size_t kProducerStepNotifications = 8;
    void _scan_concat_pass(ParsedQueue& buf, const ErrorCallback& on_error_callback);
    asio::awaitable<void> _scan_universal_pass(ParsedQueue& buf, const ErrorCallback& on_error_callback);
    // Scans on until the pass ends, a response must go to the device client (its body
    // in `response`), or the buffer was emptied under the pass.
    enum class UniversalStep { End, Response, Emptied };
    UniversalStep _universal_scan_step(ParsedQueue& buf, const ErrorCallback& on_error_callback,
                                       FrameReassembler::Pass& pass, uint64_t generation, std::vector<uint8_t>& response);
    // Offers one data frame to the dispatch and takes or leaves it; false when the
    // buffer was emptied meanwhile (the pass must stop).
    bool _offer_data_frame(FrameReassembler::Pass& pass, const Frame& frame, uint64_t generation, ParsedQueue& buf,
                           const ErrorCallback& on_error_callback, const char* error_text);
    void _finish_scan_pass(const FrameReassembler::Pass& pass);
    bool _route_condition_holds(int condition, const char* notify_switch) const;
    void _derive_orientation(SignalBatch& quat, SignalBatch& euler);
    // Cuts the slot's whole batches; `with_remainder`: the samples short of one too, as a last
    // batch of fewer (the stream's end).
    void _cut_signal_batches(SignalBatch& slot, std::vector<SignalBatchPtr>& cut, bool with_remainder = false);
    // The stream's end, on the consumer's seat: delivers what waits on `buf`, then every kind's
    // samples short of a whole batch, whether or not the stream still runs.
    void _deliver_stream_tail(ParsedQueue& buf);
    // A stream's end was asked for (`deliver_stream_tail`) and not delivered yet.
    bool _stream_tail_due() const { return _tail_delivered.load() < _tail_requested.load(); }
    // Fits, stamps and delivers batches that stay in this process.
    void _deliver_cut(std::vector<SignalBatchPtr>& cut);
    // Set before the parse routine starts, for a context whose batches stay in this
    // process and whose raw queue is fed between the routine's turns (an offline
    // conversion): each cut goes to the data callback at once, its batches fitted to
    // the batch schema's value types, instead of being serialised onto the
    // parse-result queue and read back once the raw queue is idle. The callback sees
    // the same batches in the same order, within the same turn of the routine.
    std::atomic<bool> _deliver_unserialised{false};
    // Set before the first decode by a reader that wants the samples' indices and times but
    // not their values (an export's planning read): samples of a value code that cannot
    // refuse a batch carry raw 0 and value 0, unconverted. Batches, samples, indices and
    // times are the same as with values.
    std::atomic<bool> _values_unwanted{false};
    void _deliver_cut_unserialised(std::vector<SignalBatchPtr>& cut);
    // The kit's shut-down ends a live context's deliveries; a context that serves an offline
    // conversion owns no device and clears this before its first decode, so that converting
    // a capture works after the kit's shut-down too.
    std::atomic<bool> _stops_with_kit{true};
    bool _kit_stopped() const;
    // The parse routine's turn, run on the calling thread by a context without a device
    // client whose owner feeds the raw queue itself (an offline conversion): takes every
    // queued notification through the routine's framing, decoding and delivery, then
    // delivers what waits on `buf`, and returns once the raw queue is empty (or the
    // context is closed). Batches go to `_on_data_callback`, set beforehand. Nothing
    // waits, so the owner needs no event to know when everything is consumed.
    void consume_queued(ParsedQueue& buf, const ErrorCallback& on_error_callback);
    // Hands `batches` to the data callback (unless the kit is shut down), then takes
    // back into the pool the batches nobody kept.
    void _deliver(std::vector<SignalBatchPtr>& batches, bool outermost);
    // One parse result to the data callback (no delivery-run hook); false when none waited.
    bool _deliver_parsed_entry(ParsedQueue& buf);
    bool _delivery_run_continues(const ParsedQueue& buf) const;
    void _end_delivery_run();
    std::vector<RawBytes> _take_entry_storage();
    void _return_entry_storage(std::vector<RawBytes>&& entry);
    void _reclaim_delivered(std::vector<SignalBatchPtr>& batches);
    DataPathScratch _datapath_scratch;  // the consumer seat's holder only
    ConsumerSeat _consumer_seat;
    // Bound by the routine holding the seat (`_bind_consumer`).
    std::shared_ptr<ParsedQueue> _consumer_buf;
    ErrorCallback _on_error_callback;
    std::function<bool()> _may_step_on_producer_turn;
    // Lets producers schedule turn-end steps at all (set while a routine that allows them
    // is bound); read by producers without the seat.
    std::atomic<bool> _producer_steps_on{false};
    // A turn-end step is scheduled and what it delivers has not been handed on yet.
    std::atomic<bool> _producer_step_queued{false};
    mutable std::mutex _routine_loop_mutex;
    asio::any_io_executor _routine_executor;  // under _routine_loop_mutex; empty while none is bound

    // ================= Attributes (constructor order) =================
    std::atomic<uint64_t> featureMap{0};
    std::atomic<uint64_t> notifyDataFlag{0};
    std::shared_ptr<DeviceClient> vorlix;
    std::atomic<BLEChipType> _chip_type;
    const std::string deviceMac;
    BoundTraceLog _log;
    // Replaced whole; read through `device_info()` from other threads.
    AtomicSharedPtr<DeviceInfo> _device_info;
    DeviceInfoChangedCallback on_device_info_changed;
    std::atomic<int64_t> _stream_start_ts_ms{0};
    std::atomic<double> _stream_start_ts_sec{0.0};
    std::atomic<int64_t> _stream_first_delay_ms{0};
    // The first packet's arrival after the stream start on the wall clock (ms), as a capture
    // records both; -1 until reported since the latest start.
    std::atomic<int64_t> _stream_first_arrival_ms{-1};
    // The stream start on the clock its notifications' arrivals are stamped with (ms), and the
    // anchor its first packages decided (ms after it; -1 until decided since the latest start).
    std::atomic<int64_t> _stream_start_wall_ms{0};
    std::atomic<int64_t> _stream_anchor_delay_ms{-1};
    // Streams whose anchor window closed before their arrivals kept their pace (its bound, the
    // clock stepped back): their times may be late, which a conversion's notes say.
    std::atomic<uint64_t> _unsettled_anchors{0};
    // Counts stream starts: the decoder starts the anchor window afresh for each.
    std::atomic<uint64_t> _stream_starts{0};
    std::atomic<bool> _is_initing{false};
    std::atomic<bool> _init_completed{false};
    std::atomic<int64_t> _published_signal_batch_msgs{0};
    std::atomic<bool> _is_running{true};
    std::atomic<bool> _is_data_transfering{false};
    // A stop on its way: the notifications on the raw queue ahead of its mark (an empty entry the
    // device client puts there as the stop goes out, after every notification the capture records
    // before it) are still the stream's and decoded, though the flag above is cleared; those after
    // it are not. `kStopMarkTaken`: the mark was taken and the pass still decodes what came before it.
    enum StopMark : int { kNoStop = 0, kBeforeStopMark = 1, kStopMarkTaken = 2 };
    std::atomic<int> _stop_mark{kNoStop};
    // Whether a notification taken now is the stream's, to be decoded and its batches delivered.
    bool _takes_stream_data() const { return _is_data_transfering.load() || _stop_mark.load() != kNoStop; }
    // Set by a cancelled start, which may or may not have reached the device: the flag above
    // stays set (a stop must reach the device), and the next start goes out all the same.
    std::atomic<bool> _start_unconfirmed{false};
    std::atomic<bool> isUniversalStream{false};
    std::shared_ptr<RawQueue> _rawDataBuffer;
    // Ends the consumer's idle pause: rung by a put on the raw queue that no producer turn
    // takes care of, by `close`, by a stream start, and by a turn-end step that leaves work.
    std::shared_ptr<AsyncDoorbell> _arrivals;
    // Stream ends asked for and delivered (`deliver_stream_tail`); rung at each delivery.
    std::atomic<uint64_t> _tail_requested{0};
    std::atomic<uint64_t> _tail_delivered{0};
    std::shared_ptr<AsyncDoorbell> _tail_delivered_bell;
    FrameReassembler _concatDataBuffer{kConcatFraming, MAX_CONCAT_BUFFER_SIZE};  // guarded by _decode_mutex
    std::shared_ptr<FramePool> _object_pool;
    std::atomic<bool> isNewEMG{false};
    std::atomic<int> _emg_max_sample_rate{0};
    std::atomic<int> _eeg_max_sample_rate{0};
    std::atomic<int> _ecg_max_sample_rate{0};
    std::vector<int> _eeg_supported_sample_rates;  // guarded by _decode_mutex
    std::vector<int> _ecg_supported_sample_rates;  // guarded by _decode_mutex
    std::atomic<bool> isContainQAT6{false};
    std::atomic<PPGDataMode> ppgModel{PPGDataMode::PPG_AND_SPO2};
    // Exactly SIGNAL_KIND_COUNT entries. A slot is replaced whole, under _decode_mutex
    // (`set_slot`); read entries under _decode_mutex or through `slot()`.
    std::vector<std::shared_ptr<SignalBatch>> signalBatchs;
    std::vector<double> impedanceData;   // guarded by _decode_mutex
    std::vector<double> saturationData;  // guarded by _decode_mutex
    SignalBatchPtr _signal_batch_imu;    // guarded by _decode_mutex
    DataCallback _on_data_callback;  // bound with the seat
    std::function<void()> _on_delivery_run_end;  // bound with the seat (ConsumerOptions)
    SwitchMap notify_map;
    SwitchMap filter_map;
    std::optional<std::string> debugCSVPath;
    std::shared_ptr<void> debugCSVWriter;  // owned by the delivery code; dropped by close
    // Capture export: set both through `set_data_log_export` (any thread).
    std::atomic<bool> _data_log_enabled{false};
    std::optional<std::string> _data_log_path;  // guarded by _data_log_mutex
    std::atomic<double> _last_progress_time{0.0};
    AtomicOptionalTime _illegal_jump_start_time;
    // The package gate's arrival count (every indexed package it sees, data thread only) and the
    // packages it dropped as ones their stream's order contradicts.
    uint64_t _gate_arrivals = 0;
    int64_t _contradicted_packages = 0;
    // Length-check failures per data kind (data thread only), for the warning that a kind
    // keeps failing: after this many in a row, at most once per interval.
    static constexpr int64_t LENGTH_FAILURE_STREAK = 10;
    static constexpr double LENGTH_FAILURE_WARN_INTERVAL = 10.0;
    static constexpr size_t LENGTH_FAILURE_KINDS = 128;
    struct LengthFailures {
        int64_t streak = 0;
        int64_t refused = 0;
        std::optional<double> warned_at;
    };
    std::array<LengthFailures, LENGTH_FAILURE_KINDS> _length_failures{};
    static size_t length_failure_slot(const SignalBatch& slot);
    void _note_length_failure(const SignalBatch& slot, int64_t length, int64_t expected, bool exact);
    void _warn_if_packages_exceed_mtu();
    std::atomic<bool> _is_restarting_stream{false};
    std::atomic<bool> _liveness_probe_in_flight{false};
    std::atomic<int> _liveness_probe_failures{0};
    std::atomic<double> _liveness_probe_backoff_until{0.0};
    std::atomic<bool> _half_dead_disconnecting{false};
    std::atomic<int> _cmd_channel_failures{0};
    // Parked packages per slot (keyed by the slot object); guarded by _decode_mutex.
    std::map<const SignalBatch*, std::vector<PendingPackage>> _pending_packages;
    // How far the stream has got by its own packages: the start, in seconds from the stream's
    // sample 0 (its index over its kind's rate), of the latest package any kind took; below 0
    // before the first. A kind's first package is placed against it (first_package.cpp).
    // Emptied with the sequencing state (`clear`, a configuration outside a stream); guarded by
    // _decode_mutex.
    double _stream_progress_s = -1.0;
    // How far a kind's first package may lie from the stream's progress, beyond one package of
    // its own, for its index to be taken as counting the kind's packages since the stream's start:
    // ahead of it (the other kinds' latest packages lost, or waiting), as far as the conversions
    // let arrivals bunch, and behind it (its own first packages late).
    static constexpr double FIRST_PACKAGE_AHEAD_S = 0.5;
    static constexpr double FIRST_PACKAGE_BEHIND_S = 1.0;
    // The stream's anchor: its window, the stream start it belongs to, the batches cut while it
    // is open (held, in their order, until it closes), and whether it must close at the next cut.
    // The arrival of the notification being decoded (its raw-queue tag). Guarded by _decode_mutex.
    AnchorWindow _anchor_window;
    uint64_t _anchor_window_stream = 0;
    std::vector<SignalBatchPtr> _held_batches;
    bool _anchor_close_due = false;
    // The kinds timed on their own by the latest window (anchor_window.h, own_kinds): each one's
    // delay from the stream's start, -1 for the stream's anchor; read where batches are delivered.
    static constexpr std::size_t kOwnKindSlots = 32;
    std::array<std::atomic<int64_t>, kOwnKindSlots> _own_kind_delay_ms{};
    void _clear_own_kinds();
    int64_t _current_arrival_ms = RawQueue::kNoTag;
    ReconnectRequest _on_reconnect_request;
    AtomicOptionalTime _disconnected_start_time;
    std::atomic<bool> _reconnect_requested{false};

    // Guards the decoding state named above.
    mutable std::recursive_mutex _decode_mutex;
    // Set by the watchdog when it could not take `_decode_mutex` to empty the
    // reassembly buffer; the consumer empties it before its next append.
    std::atomic<bool> _concat_clear_requested{false};

    // Clock, sleeps and time limits (real values by default; tests inject their own).
    const DataCtxClock _clock;

    // ---- Helpers shared by the translation units ----
    std::shared_ptr<DeviceInfo> device_info() const { return _device_info.load(); }
    std::shared_ptr<SignalBatch> slot(int type) const;
    void set_slot(int type, std::shared_ptr<SignalBatch> batch);
    // The watchdog thread's full name, its state, and whether its stop event is set.
    const std::string& watchdog_thread_name() const { return _watchdog_thread_name; }
    bool watchdog_running() const;
    bool watchdog_stop_event_set() const;
    // Turns the copy of the capture to `path` at the end of each stream on or off.
    void set_data_log_export(bool enabled, std::optional<std::string> path);
    // The capture export path while the export is on, else none.
    std::optional<std::string> data_log_export_path() const;

private:
    DeviceSessionDataCtx(std::shared_ptr<DeviceClient> vorlix, std::string deviceMac,
                         std::shared_ptr<RawQueue> buf, ReconnectRequest on_reconnect_request,
                         DataCtxClock clock);
    void _start_watchdog_thread();
    struct WatchdogThread;  // thread, stop event and finished latch, shared with the thread
    // The watchdog thread's body: a cycle per interval until the stop event is set.
    static void _watchdog_loop(std::weak_ptr<DeviceSessionDataCtx> weak, WatchdogThread& wd, double interval);
    bool _feature(FeatureMaps bit) const;
    void _load_replay_config(const nlohmann::ordered_json& config, bool within_stream);
    bool _post_to_client_loop(std::function<asio::awaitable<void>(std::shared_ptr<DeviceSessionDataCtx>)> op);

    AtomicSharedPtr<WatchdogThread> _watchdog_thread;
    std::shared_ptr<WatchdogThread> _last_watchdog;  // kept for the stop-event query
    std::mutex _watchdog_stop_mutex;                 // one stopper at a time
    mutable std::mutex _data_log_mutex;
    std::string _watchdog_thread_name;
};

}  // namespace sensor
