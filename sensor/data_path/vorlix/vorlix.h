#pragma once
// Vorlix: the device client of one sensor over one BLE link. It speaks the command
// protocol of sensor/data_path/vorlix/protocol.h over the GATT client of ble/, feeds every data
// notification to the device's raw queue and records traffic through a capture seam.
//
// Threading: the asynchronous operations run on the executor that awaits them (the
// device's command loop in the worker) and may be awaited from several loops; link
// callbacks (notifications, disconnect) run on the client loop `vorlix_event_loop`.
// Commands fail (raise, or answer the documented failure value) when no valid
// response arrives within the command time limit. An operation still waiting (at a
// write gate, for an answer) when the Vorlix is destroyed fails without writing.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central/advertisement.h"
#include "ble/central/gatt_client.h"
#include "sensor/base/common_tools/bounded_queue.h"
#include "kelvana/device_enums.h"
#include "sensor/data_path/vorlix/capture_recorder.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "sensor/data_path/vorlix/write_gate.h"

namespace asio {
class io_context;
}

namespace sensor::vorlix {

// The kit's chip family enum (Unknown, ZAQ, RFSTAR).
using BLEChipType = sensor::BLEChipType;

// The ATT MTU a link asks for (ble::ATT_MTU_KWARG), by device family: RFSTAR devices send
// longer answers. The peer may agree on less.
inline constexpr int DEFAULT_ATT_MTU = 247;
inline constexpr int RFSTAR_ATT_MTU = 511;
int att_mtu_target(BLEChipType chip);

// Raw-data configuration of one data kind. `fs` in Hz; `resolution` a width code;
// `channel_count` as the device reports it (IMU-style records keep a mask there).
struct RawDataConfig {
    double fs = 0;
    int resolution = 0;
    int channel_count = 0;
    uint64_t channel_mask = 0;
    int batch_len = 0;
    double K = 0.0;
};
using EegRawDataConfig = RawDataConfig;
using EcgRawDataConfig = RawDataConfig;
using EmgRawDataConfig = RawDataConfig;
using BrthRawDataConfig = RawDataConfig;

// Capability: `fs` is a rate bit mask for EEG and ECG (decode_cap_fs_bitmask), the
// top rate in Hz for EMG.
struct RawDataCap {
    uint64_t fs = 0;
    int channel_count = 0;
};

struct ImuRawDataConfig {
    int channel_count = 0;  // the IMU channel bit mask when written
    double fs = 0;
    int batch_len = 0;
    double accK = 0.0;
    double gyroK = 0.0;
};

// (channel mask, rate, sample count) of get_imu_cap_data_config.
struct ImuCapability {
    uint64_t channel_mask = 0;
    double fs = 0;
    int count = 0;
};

struct PpgRawDataConfig {
    int mode = 0;
    double period = 0;
    double fs = 0;
    int batch_len = 0;
};

struct Request {
    Command cmd = Command::GET_PROTOCOL_VERSION;
    bool has_res = true;
    std::vector<uint8_t> params;
};

struct Response {
    Command cmd = Command::GET_PROTOCOL_VERSION;
    ResponseCode code = ResponseCode::SUCCESS;
    std::vector<uint8_t> data;
    bool ok() const { return code == ResponseCode::SUCCESS; }
};

// A command that got no valid response, or an error response.
class VorlixError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Time limits of the client (injectable; these are the defaults).
struct VorlixTimings {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds command_timeout{3000};
};

class Vorlix {
public:
    using RawQueue = BoundedQueue<std::vector<uint8_t>>;
    // Called once per connection on the client loop when the link ends.
    using DisconnectCallback = std::function<void(ble::GattClient*)>;
    using WallClockMs = std::function<int64_t()>;

    Vorlix(ble::BLEDevice device, std::string cmd_char, std::string data_char, bool is_universal,
           asio::io_context* event_loop, asio::io_context* vorlix_event_loop, BLEChipType chip_type,
           ble::ClientKwargs client_kwargs = {}, std::string device_mac = {});
    ~Vorlix();
    Vorlix(const Vorlix&) = delete;
    Vorlix& operator=(const Vorlix&) = delete;

    // ---- link -----------------------------------------------------------------------
    // Connects and turns on the notifications responses travel on (command
    // characteristic; data characteristic for the universal stream). Raises on failure.
    asio::awaitable<void> connect(DisconnectCallback on_disconnect, std::shared_ptr<RawQueue> raw_queue);
    asio::awaitable<void> disconnect();
    // The link object, or null before connect.
    ble::GattClient* client() const;
    asio::io_context* vorlix_event_loop() const;
    asio::io_context* event_loop() const;
    // Wall-clock seconds of the last command that failed, if any.
    std::optional<double> last_command_failure_time() const;
    const bool _is_universal_stream;
    bool is_universal_stream() const { return _is_universal_stream; }
    BLEChipType get_chip_type() const;
    const std::string& device_mac() const;

    // ---- device information ----------------------------------------------------------
    asio::awaitable<uint64_t> get_feature_map();
    asio::awaitable<std::string> get_device_name();
    asio::awaitable<std::string> get_model_number();
    asio::awaitable<std::string> get_hardware_revision();
    asio::awaitable<std::string> get_firmware_revision();
    // Percent; below 0 when the request failed. Never raises.
    asio::awaitable<int> get_battery_level();

    // ---- raw-data configuration and capabilities ---------------------------------------
    asio::awaitable<EegRawDataConfig> get_eeg_raw_data_config();
    asio::awaitable<EcgRawDataConfig> get_ecg_raw_data_config();
    asio::awaitable<EmgRawDataConfig> get_emg_raw_data_config();
    asio::awaitable<BrthRawDataConfig> get_brth_raw_data_config();
    asio::awaitable<PpgRawDataConfig> get_ppg_raw_data_config();
    // None when the device does not offer an IMU configuration.
    asio::awaitable<std::optional<ImuRawDataConfig>> get_imu_raw_data_config();
    asio::awaitable<void> set_eeg_raw_data_config(EegRawDataConfig cfg);
    asio::awaitable<void> set_ecg_raw_data_config(EcgRawDataConfig cfg);
    asio::awaitable<void> set_emg_raw_data_config(EmgRawDataConfig cfg);
    asio::awaitable<void> set_imu_raw_data_config(ImuRawDataConfig cfg);
    asio::awaitable<void> set_ppg_raw_data_config(PpgRawDataConfig cfg);
    asio::awaitable<RawDataCap> get_eeg_raw_data_cap();
    asio::awaitable<RawDataCap> get_ecg_raw_data_cap();  // raises when not offered
    asio::awaitable<RawDataCap> get_emg_raw_data_cap();  // raises when not offered
    asio::awaitable<ImuCapability> get_imu_cap_data_config();

    // ---- switches -----------------------------------------------------------------
    asio::awaitable<void> set_function_switch(int bits);
    asio::awaitable<void> set_package_id(bool on);
    // The bits the device took, or none when it did not accept them.
    asio::awaitable<std::optional<int>> set_firmware_filter_switch(int bits);
    // True when the device accepted the request.
    asio::awaitable<bool> set_pelmox_mode(int mode);
    asio::awaitable<bool> set_pelmox_app_control(bool open, bool close, bool stop);

    // ---- streaming ------------------------------------------------------------------
    // Sends the subscription mask. With `marks_stream` (the universal stream's start and
    // stop) the write is the stream's start (a non-zero mask) or its stop (zero).
    asio::awaitable<void> set_subscription(uint32_t flags, std::shared_ptr<WriteGate> sync_gate = nullptr,
                                           bool marks_stream = false);
    // ZAQ family: turns the data characteristic's notifications on / off.
    asio::awaitable<void> start_streaming(std::shared_ptr<RawQueue> raw_queue,
                                          std::shared_ptr<WriteGate> sync_gate = nullptr);
    asio::awaitable<void> stop_streaming(std::shared_ptr<WriteGate> sync_gate = nullptr);

    // ---- raw protocol -----------------------------------------------------------------
    // The response, or none when none came in time (or the write failed). Never raises.
    asio::awaitable<std::optional<Response>> _send_request(Request request);
    // A response body cut out of the universal stream by the data path.
    asio::awaitable<void> async_on_cmd_response(std::vector<uint8_t> body);

    // ---- stream anchors (set by the kit before streaming) ------------------------------
    // At every stream start: low 32 bits of the start time in ms, and the full wall ms.
    std::function<void(int64_t ts_ms, int64_t wall_ms)> on_stream_start_ts;
    // When the first data notification after a start arrived: its delay in ms from the start
    // write (the stack's stamps where it keeps them), which the aligned start compares.
    std::function<void(int64_t delay_ms)> on_first_packet_delay;
    // The same arrival on the wall clock, in ms after the recorded stream start: what sample
    // times count from, so that a replay or an export of the capture gives the same times.
    std::function<void(int64_t delay_ms)> on_first_packet_arrival;

    // ---- capture file -------------------------------------------------------------------
    // Where the capture of this connection goes; set before connect.
    std::optional<std::string> _bin_export_path_hint;
    void set_capture_recorder_factory(CaptureRecorderFactory factory);
    // The open recorder, or null.
    std::shared_ptr<CaptureRecorder> _bin_writer() const;
    void _open_capture_writer();
    void write_bin_config(const nlohmann::ordered_json& config);
    void finalize_capture_writer(std::optional<std::string> path);
    void switch_bin_export(std::optional<std::string> path);
    void log_bin_event(std::string_view name);
    // From now on the connection's records are held back, until released: written in
    // order (`keep`) or dropped (held_records.h). A finalize meanwhile waits for the release:
    // carried out after records kept, or after records dropped once the link is gone;
    // dropped records on a live link leave the recording open, as if they had never come.
    void hold_capture_records();
    void release_capture_records(bool keep);

    // ---- injection and counters ---------------------------------------------------------
    void set_timings(VorlixTimings timings);
    void set_wall_clock(WallClockMs wall_ms);
    // Notifications lost because the raw queue was full.
    uint64_t dropped_notifications() const;

    struct State;

private:
    // What a request's write is to the stream, marked the moment it goes.
    enum class StreamMark { None, Start, Stop };
    asio::awaitable<std::optional<Response>> send(Request request, std::shared_ptr<WriteGate> gate,
                                                  StreamMark mark = StreamMark::None);
    // Sends and requires a successful response; raises VorlixError otherwise.
    asio::awaitable<Response> command(Command cmd, std::vector<uint8_t> params = {});
    asio::awaitable<std::string> text(Command cmd);
    asio::awaitable<RawDataConfig> raw_config(Command cmd);
    asio::awaitable<void> set_raw_config(Command cmd, RawDataConfig cfg);
    asio::awaitable<RawDataCap> cap(Command cmd);

    std::shared_ptr<State> _state;
};

}  // namespace sensor::vorlix
