#pragma once
// What a device data context needs of its device client: exactly the calls it makes,
// nothing more. The kit's device client `vorlix::Vorlix` is adapted to it
// (vorlix_device_client.*);
// tests use a hand-written fake behind the same interface.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/base/common_tools/bounded_queue.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace sensor {

enum class BLEChipType : int;

using vorlix::ImuCapability;
using vorlix::ImuRawDataConfig;
using vorlix::PpgRawDataConfig;
using vorlix::RawDataCap;
using vorlix::RawDataConfig;
using WriteGatePtr = std::shared_ptr<vorlix::WriteGate>;

// The event loop the device client runs its work on.
class ClientLoop {
public:
    virtual ~ClientLoop() = default;
    virtual bool is_closed() const = 0;
    // Starts `op` on the loop's thread and returns at once; throws when the loop
    // cannot take it.
    virtual void post(std::function<asio::awaitable<void>()> op) = 0;
};

class DeviceClient {
public:
    using RawQueue = BoundedQueue<std::vector<uint8_t>>;
    using StreamStartTs = std::function<void(int64_t ts_ms, std::optional<int64_t> wall_ms)>;
    using FirstPacketDelay = std::function<void(int64_t delay_ms)>;

    virtual ~DeviceClient() = default;

    // ---- identity and link state (plain reads) ----
    virtual BLEChipType get_chip_type() const = 0;
    virtual bool is_universal_stream() const = 0;
    // False when the client has no link object.
    virtual bool has_link() const = 0;
    virtual bool is_connected() const = 0;
    virtual int mtu_size() const = 0;
    virtual std::optional<ble::ConnectionParameters> link_parameters() const = 0;
    virtual std::optional<double> last_command_failure_time() const = 0;
    // Null when the client has no loop.
    virtual std::shared_ptr<ClientLoop> vorlix_event_loop() const = 0;

    // ---- stream anchors reported by the client; an empty function unregisters ----
    virtual void set_on_stream_start_ts(StreamStartTs cb) = 0;
    virtual void set_on_first_packet_delay(FirstPacketDelay cb) = 0;
    // The first packet's arrival on the wall clock after the stream start (ms); a client that
    // reports none leaves sample times on the first-packet delay.
    virtual void set_on_first_packet_arrival(FirstPacketDelay) {}

    // ---- device information and features ----
    virtual asio::awaitable<uint64_t> get_feature_map() = 0;
    virtual asio::awaitable<std::string> get_device_name() = 0;
    virtual asio::awaitable<std::string> get_model_number() = 0;
    virtual asio::awaitable<std::string> get_hardware_revision() = 0;
    virtual asio::awaitable<std::string> get_firmware_revision() = 0;

    // ---- raw-data configuration ----
    virtual asio::awaitable<RawDataConfig> get_eeg_raw_data_config() = 0;
    virtual asio::awaitable<RawDataConfig> get_ecg_raw_data_config() = 0;
    virtual asio::awaitable<RawDataConfig> get_emg_raw_data_config() = 0;
    virtual asio::awaitable<RawDataConfig> get_brth_raw_data_config() = 0;
    virtual asio::awaitable<PpgRawDataConfig> get_ppg_raw_data_config() = 0;
    virtual asio::awaitable<std::optional<ImuRawDataConfig>> get_imu_raw_data_config() = 0;
    virtual asio::awaitable<void> set_eeg_raw_data_config(RawDataConfig cfg) = 0;
    virtual asio::awaitable<void> set_ecg_raw_data_config(RawDataConfig cfg) = 0;
    virtual asio::awaitable<void> set_emg_raw_data_config(RawDataConfig cfg) = 0;
    virtual asio::awaitable<void> set_ppg_raw_data_config(PpgRawDataConfig& cfg) = 0;
    virtual asio::awaitable<void> set_imu_raw_data_config(ImuRawDataConfig cfg) = 0;
    virtual asio::awaitable<RawDataCap> get_eeg_raw_data_cap() = 0;
    virtual asio::awaitable<RawDataCap> get_ecg_raw_data_cap() = 0;
    virtual asio::awaitable<RawDataCap> get_emg_raw_data_cap() = 0;
    virtual asio::awaitable<ImuCapability> get_imu_cap_data_config() = 0;

    // ---- switches ----
    virtual asio::awaitable<void> set_function_switch(int bits) = 0;
    virtual asio::awaitable<void> set_package_id(bool on) = 0;
    // Empty when the device did not accept the switch.
    virtual asio::awaitable<std::optional<int>> set_firmware_filter_switch(int bits) = 0;

    // ---- streaming ----
    // `marks_stream`: the write is the universal stream's start (a non-zero mask) or stop (zero).
    virtual asio::awaitable<void> set_subscription(uint64_t flags, WriteGatePtr sync_gate,
                                                   bool marks_stream) = 0;
    virtual asio::awaitable<void> start_streaming(std::shared_ptr<RawQueue> raw_queue,
                                                  WriteGatePtr sync_gate) = 0;
    virtual asio::awaitable<void> stop_streaming(WriteGatePtr sync_gate) = 0;

    // ---- link ----
    // Battery-level request used as a liveness probe: empty when no valid response came.
    virtual asio::awaitable<std::optional<int>> request_battery_level() = 0;
    virtual asio::awaitable<void> disconnect() = 0;
    // A command response found inside the universal stream.
    virtual asio::awaitable<void> async_on_cmd_response(std::vector<uint8_t> body) = 0;

    // ---- capture file ----
    virtual bool has_bin_writer() const = 0;
    virtual void open_capture_writer() = 0;
    virtual void write_bin_config(const nlohmann::ordered_json& config) = 0;
    virtual void finalize_capture_writer(std::optional<std::string> path) = 0;
    // The capture's records from now on are held back until released: written in order
    // (`keep`) or dropped. A client that records nothing has nothing to hold.
    virtual void hold_capture_records() {}
    virtual void release_capture_records(bool /*keep*/) {}
};

}  // namespace sensor
