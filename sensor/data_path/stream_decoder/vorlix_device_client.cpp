/*
 * Wraps a shared vorlix::Vorlix client so that callers reach device state, settings, streaming and
 * capture through one object. Calls pass down to that client, while its three timing hooks pass
 * events up through swappable slots to whatever callback is registered at that moment. The link
 * beneath the client may be absent, so the link queries look it up afresh on each call. Device
 * requests return awaitables, and the loop wrapper lets callers run such work on the client's
 * io_context.
 */
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"

#include "sensor/base/common_tools/atomic_shared_ptr.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>

namespace sensor {

// The client holds one stable trampoline per callback; registering and removing
// swap what it points at, so removal never races with a call in flight.
struct VorlixDeviceClient::Callbacks {
    // A null slot means that no callback is registered. The callable behind a slot is const: it is
    // replaced whole, not changed in place.
    AtomicSharedPtr<const StreamStartTs> stream_start;
    AtomicSharedPtr<const FirstPacketDelay> first_delay;
    AtomicSharedPtr<const FirstPacketDelay> first_arrival;
};

VorlixDeviceClient::VorlixDeviceClient(std::shared_ptr<vorlix::Vorlix> client)
    : _client(std::move(client)), _callbacks(std::make_shared<Callbacks>()) {
    if (!_client) throw std::invalid_argument("VorlixDeviceClient needs a device client");
    // The hooks hold the slots weakly because the client is shared and may outlive this object;
    // once the slots are gone, lock() fails and a late event does nothing.
    std::weak_ptr<Callbacks> weak = _callbacks;
    _client->on_stream_start_ts = [weak](int64_t ts_ms, int64_t wall_ms) {
        // The callable is loaded once into a local, so the null test and the call see the same one
        // even if the slot is swapped in between.
        if (auto cbs = weak.lock())
            if (auto cb = cbs->stream_start.load()) (*cb)(ts_ms, wall_ms);
    };
    _client->on_first_packet_delay = [weak](int64_t delay_ms) {
        if (auto cbs = weak.lock())
            if (auto cb = cbs->first_delay.load()) (*cb)(delay_ms);
    };
    _client->on_first_packet_arrival = [weak](int64_t delay_ms) {
        if (auto cbs = weak.lock())
            if (auto cb = cbs->first_arrival.load()) (*cb)(delay_ms);
    };
}

VorlixDeviceClient::~VorlixDeviceClient() {
    // Emptying the slots stops a hook that has already locked them but not yet loaded its
    // callback. One that has loaded it may still be running: nothing here waits for it.
    _callbacks->stream_start.store(nullptr);
    _callbacks->first_delay.store(nullptr);
    _callbacks->first_arrival.store(nullptr);
}

BLEChipType VorlixDeviceClient::get_chip_type() const { return _client->get_chip_type(); }
bool VorlixDeviceClient::is_universal_stream() const { return _client->is_universal_stream(); }
bool VorlixDeviceClient::has_link() const { return _client->client() != nullptr; }
// A missing link reads as not connected here, whereas mtu_size and link_parameters throw for it,
// so those two need a link to exist first.
bool VorlixDeviceClient::is_connected() const {
    auto* c = _client->client();
    return c && c->is_connected();
}
int VorlixDeviceClient::mtu_size() const {
    auto* c = _client->client();
    if (!c) throw std::runtime_error("device client has no link");
    return c->mtu_size();
}
std::optional<ble::ConnectionParameters> VorlixDeviceClient::link_parameters() const {
    auto* c = _client->client();
    if (!c) throw std::runtime_error("device client has no link");
    return c->connection_parameters();
}
std::optional<double> VorlixDeviceClient::last_command_failure_time() const {
    return _client->last_command_failure_time();
}
std::shared_ptr<ClientLoop> VorlixDeviceClient::vorlix_event_loop() const {
    auto* loop = _client->vorlix_event_loop();
    if (!loop) return nullptr;
    // Each call builds a new wrapper around the loop, so two results for the same loop are
    // different objects and their pointers do not compare equal.
    return std::make_shared<IoContextClientLoop>(loop);
}
void VorlixDeviceClient::set_on_stream_start_ts(StreamStartTs cb) {
    // An empty callback is stored as null rather than as an empty function, so the hook's null
    // test skips it. Passing one is therefore how a callback is removed.
    _callbacks->stream_start.store(cb ? std::make_shared<const StreamStartTs>(std::move(cb)) : nullptr);
}
void VorlixDeviceClient::set_on_first_packet_delay(FirstPacketDelay cb) {
    _callbacks->first_delay.store(cb ? std::make_shared<const FirstPacketDelay>(std::move(cb)) : nullptr);
}
void VorlixDeviceClient::set_on_first_packet_arrival(FirstPacketDelay cb) {
    _callbacks->first_arrival.store(cb ? std::make_shared<const FirstPacketDelay>(std::move(cb)) : nullptr);
}

// Like the other plain forwarders below, this is no coroutine: it hands back the client's own
// awaitable and adds no frame that would keep this object or its client alive.
asio::awaitable<uint64_t> VorlixDeviceClient::get_feature_map() { return _client->get_feature_map(); }
asio::awaitable<std::string> VorlixDeviceClient::get_device_name() { return _client->get_device_name(); }
asio::awaitable<std::string> VorlixDeviceClient::get_model_number() { return _client->get_model_number(); }
asio::awaitable<std::string> VorlixDeviceClient::get_hardware_revision() {
    return _client->get_hardware_revision();
}
asio::awaitable<std::string> VorlixDeviceClient::get_firmware_revision() {
    return _client->get_firmware_revision();
}

asio::awaitable<RawDataConfig> VorlixDeviceClient::get_eeg_raw_data_config() {
    return _client->get_eeg_raw_data_config();
}
asio::awaitable<RawDataConfig> VorlixDeviceClient::get_ecg_raw_data_config() {
    return _client->get_ecg_raw_data_config();
}
asio::awaitable<RawDataConfig> VorlixDeviceClient::get_emg_raw_data_config() {
    return _client->get_emg_raw_data_config();
}
asio::awaitable<RawDataConfig> VorlixDeviceClient::get_brth_raw_data_config() {
    return _client->get_brth_raw_data_config();
}
asio::awaitable<PpgRawDataConfig> VorlixDeviceClient::get_ppg_raw_data_config() {
    return _client->get_ppg_raw_data_config();
}
asio::awaitable<std::optional<ImuRawDataConfig>> VorlixDeviceClient::get_imu_raw_data_config() {
    return _client->get_imu_raw_data_config();
}
asio::awaitable<void> VorlixDeviceClient::set_eeg_raw_data_config(RawDataConfig cfg) {
    return _client->set_eeg_raw_data_config(cfg);
}
asio::awaitable<void> VorlixDeviceClient::set_ecg_raw_data_config(RawDataConfig cfg) {
    return _client->set_ecg_raw_data_config(cfg);
}
asio::awaitable<void> VorlixDeviceClient::set_emg_raw_data_config(RawDataConfig cfg) {
    return _client->set_emg_raw_data_config(cfg);
}
// Unlike the other setters, this one takes the caller's object by reference and makes no copy
// here, so keep that object alive until the awaitable has finished.
asio::awaitable<void> VorlixDeviceClient::set_ppg_raw_data_config(PpgRawDataConfig& cfg) {
    return _client->set_ppg_raw_data_config(cfg);
}
asio::awaitable<void> VorlixDeviceClient::set_imu_raw_data_config(ImuRawDataConfig cfg) {
    return _client->set_imu_raw_data_config(cfg);
}
asio::awaitable<RawDataCap> VorlixDeviceClient::get_eeg_raw_data_cap() { return _client->get_eeg_raw_data_cap(); }
asio::awaitable<RawDataCap> VorlixDeviceClient::get_ecg_raw_data_cap() { return _client->get_ecg_raw_data_cap(); }
asio::awaitable<RawDataCap> VorlixDeviceClient::get_emg_raw_data_cap() { return _client->get_emg_raw_data_cap(); }
asio::awaitable<ImuCapability> VorlixDeviceClient::get_imu_cap_data_config() {
    return _client->get_imu_cap_data_config();
}

asio::awaitable<void> VorlixDeviceClient::set_function_switch(int bits) { return _client->set_function_switch(bits); }
asio::awaitable<void> VorlixDeviceClient::set_package_id(bool on) { return _client->set_package_id(on); }
asio::awaitable<std::optional<int>> VorlixDeviceClient::set_firmware_filter_switch(int bits) {
    return _client->set_firmware_filter_switch(bits);
}

asio::awaitable<void> VorlixDeviceClient::set_subscription(uint64_t flags, WriteGatePtr sync_gate,
                                                          bool marks_stream) {
    // Only the low 32 bits of the flags reach the client: 0x100000002 would arrive as 2.
    return _client->set_subscription(static_cast<uint32_t>(flags), std::move(sync_gate), marks_stream);
}
asio::awaitable<void> VorlixDeviceClient::start_streaming(std::shared_ptr<RawQueue> raw_queue,
                                                         WriteGatePtr sync_gate) {
    return _client->start_streaming(std::move(raw_queue), std::move(sync_gate));
}
asio::awaitable<void> VorlixDeviceClient::stop_streaming(WriteGatePtr sync_gate) {
    return _client->stop_streaming(std::move(sync_gate));
}

// As a coroutine, this starts only when awaited, and only then copies _client. This object must
// live until that point; after it, the local copy is enough, since no member is read once the
// request is under way.
asio::awaitable<std::optional<int>> VorlixDeviceClient::request_battery_level() {
    auto client = _client;  // kept alive for the whole request
    auto response = co_await client->_send_request(vorlix::Request{vorlix::Command::GET_BATTERY_LEVEL, true, {}});
    if (!response) co_return std::nullopt;
    // No response gives nullopt, but a response without payload gives 0. Otherwise the first byte
    // is the result, so 0x57 gives 87, with no range check.
    co_return response->data.empty() ? 0 : static_cast<int>(response->data[0]);
}
asio::awaitable<void> VorlixDeviceClient::disconnect() { return _client->disconnect(); }
asio::awaitable<void> VorlixDeviceClient::async_on_cmd_response(std::vector<uint8_t> body) {
    return _client->async_on_cmd_response(std::move(body));
}

bool VorlixDeviceClient::has_bin_writer() const { return _client->_bin_writer() != nullptr; }
void VorlixDeviceClient::open_capture_writer() { _client->_open_capture_writer(); }
void VorlixDeviceClient::write_bin_config(const nlohmann::ordered_json& config) { _client->write_bin_config(config); }
void VorlixDeviceClient::finalize_capture_writer(std::optional<std::string> path) {
    _client->finalize_capture_writer(std::move(path));
}

// Nothing here pairs a hold with its release, and the destructor does not release one either, so
// whoever holds the records has to release them.
void VorlixDeviceClient::hold_capture_records() { _client->hold_capture_records(); }
void VorlixDeviceClient::release_capture_records(bool keep) { _client->release_capture_records(keep); }

// An io_context also counts as stopped once run() has returned for lack of work, not only after
// stop(); restart() makes this false again.
bool IoContextClientLoop::is_closed() const { return _loop->stopped(); }

void IoContextClientLoop::post(std::function<asio::awaitable<void>()> op) {
    // The function object is handed to co_spawn, which keeps it while its coroutine runs, so a
    // lambda's captures stay valid. With detached, nobody learns of completion and an exception
    // leaving op is dropped, so op has to handle its own errors.
    asio::co_spawn(*_loop, std::move(op), asio::detached);
}

}  // namespace sensor
