#pragma once
// A scripted device client for data-context tests: answers from plain fields, records
// every call in order (with the context's pauses, through TestClock), and fails or
// hangs the calls a test names.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelvana/device_enums.h"
#include "sensor/data_path/stream_decoder/device_client.h"

namespace sensor::test {

// A device client loop run by the test thread itself.
class ManualLoop final : public ClientLoop {
public:
    asio::io_context io;
    bool closed = false;
    bool refuse_posts = false;
    int posted = 0;

    bool is_closed() const override { return closed; }
    void post(std::function<asio::awaitable<void>()> op) override;
    // Runs ready handlers until none is left.
    void drain();
};

class FakeDeviceClient final : public DeviceClient {
public:
    // ---- script ----
    BLEChipType chip = BLEChipType::ZAQ;
    bool universal = false;
    bool link = true;
    bool connected = true;
    int mtu = 247;
    std::optional<ble::ConnectionParameters> params;
    std::optional<double> last_failure;
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    bool no_loop = false;

    uint64_t feature_map = 0;
    std::string name = "Device", model = "Model", hw = "HW1", fw = "FW1";
    RawDataConfig eeg{250, 24, 8, 0xFF, 10, 0.5}, ecg{250, 24, 1, 0x1, 10, 0.25}, emg{500, 8, 8, 0xFF, 16, 1.0},
        brth{25, 24, 1, 0x1, 5, 0.125};
    RawDataCap eeg_cap{0, 8}, ecg_cap{0, 0}, emg_cap{1000, 8};
    PpgRawDataConfig ppg{0, 5, 100, 4};
    ImuCapability imu_cap{0x7, 100, 1};
    std::optional<ImuRawDataConfig> imu_readback = ImuRawDataConfig{7, 100, 1, 0.001, 0.002};
    std::optional<int> filter_answer = 1;
    std::optional<int> battery = 80;

    // Calls that raise ("name" -> remaining failures; -1 = always) or never finish:
    // `hanging` ones end when cancelled, `stubborn` ones ignore cancellation too.
    std::map<std::string, int> failures;
    std::set<std::string> hanging;
    std::set<std::string> stubborn;
    // Calls that end as cancelled the way a call awaiting a cancelled future does.
    std::set<std::string> cancelled;

    // ---- record ----
    std::vector<std::string> calls;
    std::vector<uint64_t> subscriptions;
    std::vector<WriteGatePtr> gates;
    std::vector<RawDataConfig> written_eeg, written_ecg, written_emg;
    std::vector<PpgRawDataConfig> written_ppg;
    std::vector<ImuRawDataConfig> written_imu;
    std::vector<nlohmann::ordered_json> bin_configs;
    std::vector<std::optional<std::string>> finalized;
    bool bin_writer_open = false;
    // Runs inside finalize_capture_writer, before it records the call.
    std::function<void()> on_finalize;
    StreamStartTs stream_start_cb;
    FirstPacketDelay first_delay_cb;

    void note(const std::string& call) { calls.push_back(call); }
    // Ends every hanging and stubborn call, so nothing is left pending; later stubborn
    // calls no longer hang.
    void release_hung();
    // Entries of `calls` that start with `prefix`.
    int count(const std::string& prefix) const;

    BLEChipType get_chip_type() const override { return chip; }
    bool is_universal_stream() const override { return universal; }
    bool has_link() const override { return link; }
    bool is_connected() const override { return connected; }
    int mtu_size() const override { return mtu; }
    std::optional<ble::ConnectionParameters> link_parameters() const override { return params; }
    std::optional<double> last_command_failure_time() const override { return last_failure; }
    std::shared_ptr<ClientLoop> vorlix_event_loop() const override {
        return no_loop ? nullptr : std::static_pointer_cast<ClientLoop>(loop);
    }
    void set_on_stream_start_ts(StreamStartTs cb) override { stream_start_cb = std::move(cb); }
    void set_on_first_packet_delay(FirstPacketDelay cb) override { first_delay_cb = std::move(cb); }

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
    asio::awaitable<void> set_ppg_raw_data_config(PpgRawDataConfig& cfg) override;
    asio::awaitable<void> set_imu_raw_data_config(ImuRawDataConfig cfg) override;
    asio::awaitable<RawDataCap> get_eeg_raw_data_cap() override;
    asio::awaitable<RawDataCap> get_ecg_raw_data_cap() override;
    asio::awaitable<RawDataCap> get_emg_raw_data_cap() override;
    asio::awaitable<ImuCapability> get_imu_cap_data_config() override;
    asio::awaitable<void> set_function_switch(int bits) override;
    asio::awaitable<void> set_package_id(bool on) override;
    asio::awaitable<std::optional<int>> set_firmware_filter_switch(int bits) override;
    asio::awaitable<void> set_subscription(uint64_t flags, WriteGatePtr sync_gate, bool marks_stream) override;
    asio::awaitable<void> start_streaming(std::shared_ptr<RawQueue> raw_queue, WriteGatePtr sync_gate) override;
    asio::awaitable<void> stop_streaming(WriteGatePtr sync_gate) override;
    asio::awaitable<std::optional<int>> request_battery_level() override;
    asio::awaitable<void> disconnect() override;
    asio::awaitable<void> async_on_cmd_response(std::vector<uint8_t> body) override;
    bool has_bin_writer() const override { return bin_writer_open; }
    void open_capture_writer() override;
    void write_bin_config(const nlohmann::ordered_json& config) override;
    void finalize_capture_writer(std::optional<std::string> path) override;

private:
    std::vector<std::shared_ptr<asio::steady_timer>> _hung;
    bool _released = false;
    // Records `call`, then raises or hangs when the script says so.
    asio::awaitable<void> step(const std::string& call, const std::string& key);
    void fail_if_scripted(const std::string& key);
};

}  // namespace sensor::test
