/*
 * Declares a device client that answers the DeviceClient interface on top of a shared
 * vorlix::Vorlix object and a nested callbacks object, and a small loop wrapper around an
 * io_context. Plain queries return at once, while device reads, configuration, stream control and
 * disconnecting are awaitables that do nothing until awaited or spawned. The client must therefore
 * outlive each awaitable it has handed out. Both classes are final, so they are used through their
 * base interfaces and not extended.
 */
#pragma once
// The kit's device client behind the data context's port.
#include <memory>

#include "sensor/data_path/stream_decoder/device_client.h"

namespace sensor {

class VorlixDeviceClient final : public DeviceClient {
public:
    explicit VorlixDeviceClient(std::shared_ptr<vorlix::Vorlix> client);
    ~VorlixDeviceClient() override;

    // Returns a reference to the member, so a caller that needs the object beyond this client's
    // life must copy the shared pointer.
    const std::shared_ptr<vorlix::Vorlix>& vorlix() const { return _client; }

    BLEChipType get_chip_type() const override;
    bool is_universal_stream() const override;
    bool has_link() const override;
    bool is_connected() const override;
    int mtu_size() const override;
    // An empty optional is a legal answer here, so callers must test it before reading the
    // parameters.
    std::optional<ble::ConnectionParameters> link_parameters() const override;
    std::optional<double> last_command_failure_time() const override;
    std::shared_ptr<ClientLoop> vorlix_event_loop() const override;
    void set_on_stream_start_ts(StreamStartTs cb) override;
    void set_on_first_packet_delay(FirstPacketDelay cb) override;
    void set_on_first_packet_arrival(FirstPacketDelay cb) override;

    asio::awaitable<uint64_t> get_feature_map() override;
    asio::awaitable<std::string> get_device_name() override;
    asio::awaitable<std::string> get_model_number() override;
    asio::awaitable<std::string> get_hardware_revision() override;
    asio::awaitable<std::string> get_firmware_revision() override;

    asio::awaitable<RawDataConfig> get_eeg_raw_data_config() override;
    asio::awaitable<RawDataConfig> get_ecg_raw_data_config() override;
    asio::awaitable<RawDataConfig> get_emg_raw_data_config() override;
    asio::awaitable<RawDataConfig> get_brth_raw_data_config() override;
    asio::awaitable<PpgRawDataConfig> get_ppg_raw_data_config() override;
    asio::awaitable<std::optional<ImuRawDataConfig>> get_imu_raw_data_config() override;
    asio::awaitable<void> set_eeg_raw_data_config(RawDataConfig cfg) override;
    asio::awaitable<void> set_ecg_raw_data_config(RawDataConfig cfg) override;
    asio::awaitable<void> set_emg_raw_data_config(RawDataConfig cfg) override;
    // Takes the caller's object by non-const reference, unlike the other setters, which take
    // copies. It must stay alive until the awaitable completes, and its fields may differ
    // afterwards.
    asio::awaitable<void> set_ppg_raw_data_config(PpgRawDataConfig& cfg) override;
    asio::awaitable<void> set_imu_raw_data_config(ImuRawDataConfig cfg) override;
    asio::awaitable<RawDataCap> get_eeg_raw_data_cap() override;
    asio::awaitable<RawDataCap> get_ecg_raw_data_cap() override;
    asio::awaitable<RawDataCap> get_emg_raw_data_cap() override;
    asio::awaitable<ImuCapability> get_imu_cap_data_config() override;

    asio::awaitable<void> set_function_switch(int bits) override;
    asio::awaitable<void> set_package_id(bool on) override;
    asio::awaitable<std::optional<int>> set_firmware_filter_switch(int bits) override;

    // The parameter is 64 bits wide, but a SET_DATA_NOTIF_SWITCH request has room for bits 0 to 31
    // only.
    asio::awaitable<void> set_subscription(uint64_t flags, WriteGatePtr sync_gate, bool marks_stream) override;
    asio::awaitable<void> start_streaming(std::shared_ptr<RawQueue> raw_queue, WriteGatePtr sync_gate) override;
    asio::awaitable<void> stop_streaming(WriteGatePtr sync_gate) override;

    asio::awaitable<std::optional<int>> request_battery_level() override;
    asio::awaitable<void> disconnect() override;
    asio::awaitable<void> async_on_cmd_response(std::vector<uint8_t> body) override;

    bool has_bin_writer() const override;
    void open_capture_writer() override;
    void write_bin_config(const nlohmann::ordered_json& config) override;
    void finalize_capture_writer(std::optional<std::string> path) override;
    void hold_capture_records() override;
    void release_capture_records(bool keep) override;

private:
    // Only declared here, so its contents can change without touching this header. A shared_ptr
    // member accepts the incomplete type.
    struct Callbacks;
    std::shared_ptr<vorlix::Vorlix> _client;
    std::shared_ptr<Callbacks> _callbacks;
};

// A device client loop over an io_context run by its own thread.
class IoContextClientLoop final : public ClientLoop {
public:
    // The pointer is stored without a null check.
    explicit IoContextClientLoop(asio::io_context* loop) : _loop(loop) {}
    bool is_closed() const override;
    // Takes a function that makes the coroutine, so none exists until it is called. If that
    // function is a lambda coroutine with captures, the closure must live until the coroutine
    // ends, since the captures stay in the closure.
    void post(std::function<asio::awaitable<void>()> op) override;

private:
    // Not owned: the io_context must outlive this wrapper.
    asio::io_context* _loop;
};

}  // namespace sensor
