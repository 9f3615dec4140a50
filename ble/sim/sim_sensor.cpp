/*
 * Acts as the peripheral end of a simulated BLE link: it accepts one central at a time, takes its
 * writes and notification switches, and sends notifications back. A write is handled under _mu,
 * its answers go into _outbox, and the link gets them only after _mu is free. Faults set from
 * outside steer that path: they refuse a connection, drop the link at a counted write or
 * notification, or hold data back during a stall. _mu guards the link, stream and fault state;
 * _deliver_mu, taken before it, keeps notifications in order. Functions ending in _locked expect
 * the caller to hold _mu.
 */
#include "ble/sim/sim_sensor.h"

#include <algorithm>
#include <cmath>

#include "ble/central/gatt_client.h"
#include "ble/sim/packages.h"
#include "ble/sim/sim_sensor_internal.h"
#include "sensor/base/common_tools/crc.h"

namespace ble::sim {

namespace v = sensor::vorlix;
using v::Command;

namespace {

// Each sample is computed from its number alone, so a receiver can recompute what it should have
// got. For EMG channel 0, sample 0 gives -1000, sample 100 gives t = 1300 and so 300, and sample
// 200 gives t = 2600, folded back to 1400 and so 400.
int64_t default_source(uint8_t kind, int channel, uint64_t sample) {
    auto triangle = [&](int64_t span, int64_t step, int64_t phase) {
        int64_t t = static_cast<int64_t>((sample * step + phase) % static_cast<uint64_t>(2 * span));
        return (t < span ? t : 2 * span - t) - span / 2;
    };
    switch (kind) {
        case kind::EMG: return triangle(2000, 13, channel * 100);      // fits the 12-bit mantissa
        case kind::IMU: return triangle(4000, 7, channel * 300);
        // The triangle swings between -10000 and 10000, so the offset keeps values within 90000 to
        // 110000.
        case kind::PPG: return triangle(20000, 97, channel * 1500) + 100000;  // unsigned
        default: return triangle(20000, 97, channel * 1500);
    }
}

// Sensors of one scenario share a seed; each draws its own phases from it.
std::mt19937 phase_generator(uint32_t seed, const std::array<uint8_t, 6>& mac) {
    // Mixing in the address gives sensors with equal seeds different sequences, while the same
    // seed and address repeat the same one.
    std::seed_seq seq{seed, uint32_t{mac[0]}, uint32_t{mac[1]}, uint32_t{mac[2]},
                      uint32_t{mac[3]}, uint32_t{mac[4]}, uint32_t{mac[5]}};
    return std::mt19937(seq);
}

}  // namespace

// The parameter is moved from first, so the later initializers read _profile; this relies on
// _profile being declared ahead of _mtu and _phase_rng. The phases start from the default
// RandomFaults seed until set_random_faults replaces it.
SimSensor::SimSensor(SensorProfile profile, std::shared_ptr<SimClock> clock)
    : _profile(std::move(profile)),
      _clock(std::move(clock)),
      _mtu(_profile.mtu),
      _phase_rng(phase_generator(RandomFaults{}.seed, _profile.mac)),
      _source(default_source) {
    _imu.channel_count = _profile.imu_cap.channel_mask;
    _imu.fs = _profile.imu_cap.fs;
    _imu.batch_len = _profile.imu_cap.count;
    _imu.accK = _profile.acc_k;
    _imu.gyroK = _profile.gyro_k;
    _ppg = {2, 1, 50, 5};
}

// Events still on the clock find the sensor gone and do nothing.
SimSensor::~SimSensor() { _alive.reset(); }

void SimSensor::schedule_locked_at(SimClock::Duration at, std::function<void()> fn) {
    // The event holds a weak reference, so a pending event does not prolong the sensor's life.
    std::weak_ptr<void> alive = _alive;
    _clock->schedule_at(at, [alive, fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

std::string SimSensor::cmd_char() const {
    return _profile.family == Family::ZAQ ? v::gatt::ZAQ_CMD_NOTIFY_CHAR_UUID : v::gatt::RFSTAR_CMD_UUID;
}

std::string SimSensor::data_char() const {
    return _profile.family == Family::ZAQ ? v::gatt::ZAQ_DATA_NOTIFY_CHAR_UUID : v::gatt::RFSTAR_DATA_UUID;
}

bool SimSensor::advertising() const {
    std::lock_guard lock(_mu);
    // Only an existing link ends advertising; a sensor told to refuse connections is still heard
    // by scans.
    return !_link;
}

ble::AdvertisementData SimSensor::advertisement() const {
    ble::AdvertisementData adv;
    adv.local_name = _profile.name;
    adv.rssi = _profile.rssi;
    // Both families list the kit's device service; the MAC rides in service data, under
    // the RFSTAR service with its bytes reversed.
    std::vector<uint8_t> mac(_profile.mac.begin(), _profile.mac.end());
    if (_profile.family == Family::ZAQ) {
        adv.service_uuids = {v::gatt::SERVICE_GUID};
        adv.service_data.emplace_back(v::gatt::SERVICE_GUID, mac);
    } else {
        adv.service_uuids = {v::gatt::SERVICE_GUID, v::gatt::RFSTAR_SERVICE_GUID};
        std::reverse(mac.begin(), mac.end());
        adv.service_data.emplace_back(v::gatt::RFSTAR_SERVICE_GUID, mac);
    }
    return adv;
}

// ---- connection ------------------------------------------------------------------------

bool SimSensor::connect(std::shared_ptr<SensorLink> link) {
    std::lock_guard lock(_mu);
    // A refusal returns before anything is changed, so the current link and its stream carry on
    // undisturbed.
    if (_link || _refuse) return false;
    _link = std::move(link);
    // Notification switches and the subscription belong to one link, so a new central has to set
    // them up again. Faults, the MTU and the write records carry over.
    _cmd_notify = _data_notify = false;
    _streaming = false;
    _subscription = 0;
    _streams.clear();
    _out_buf.clear();
    _outbox.clear();
    new_generation_locked();
    ++_connection;
    // drop_on_write counts from here for each link, whereas _connection keeps growing over the
    // sensor's life.
    _writes_this_connection = 0;
    return true;
}

void SimSensor::disconnect(const SensorLink* link) {
    std::lock_guard lock(_mu);
    // The pointer is only compared, never followed. A late disconnect from an earlier link
    // therefore cannot end the link that replaced it.
    if (_link.get() != link) return;
    stop_stream_locked();
    _out_buf.clear();
    _outbox.clear();
    _link.reset();
}

void SimSensor::drop_link() {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard lock(_mu);
        stop_stream_locked();
        _out_buf.clear();
        _outbox.clear();
        // Moving the link out under the lock means a second drop finds nothing and reports
        // nothing. The callback runs after the lock is released because it may call back into the
        // sensor, and _mu is not recursive.
        link = std::move(_link);
    }
    if (link) link->on_link_lost();
}

int SimSensor::mtu() const {
    std::lock_guard lock(_mu);
    return _mtu;
}

// A notification spends 3 bytes of the MTU on its ATT opcode and handle: an MTU of 247 leaves 244
// and the minimum of 23 leaves 20. The floor matters for a profile whose own MTU is below 23,
// since only set_mtu clamps.
int SimSensor::chunk_locked() const { return std::max(_mtu - 3, 20); }

SimClock::Duration SimSensor::write(const SensorLink* link, const std::string& uuid, std::vector<uint8_t> data,
                                    bool with_response) {
    Out out;
    SimClock::Duration at{};
    {
        std::unique_lock lock(_mu);
        // The first test keeps a null link from matching an empty _link.
        if (!_link || _link.get() != link) throw ble::BleError("not connected");
        if (uuid != cmd_char() && uuid != data_char()) throw ble::BleError("unknown characteristic " + uuid);
        // This comes before the write is recorded, so a write that the link drops at never shows
        // up in writes(). The lock must be released first because drop_link takes _mu itself.
        if (drop_at_write_locked()) {
            lock.unlock();
            drop_link();
            throw ble::BleError("link lost during write");
        }
        // One clock reading serves as the record's time, the return value and _write_at, so a
        // caller and a stream started by this write share the same origin.
        at = _write_at = _clock->now();
        _writes.push_back({at, _clock->wall_ms(), uuid, data, with_response, false});
        // A write to the data characteristic is recorded but not treated as a command.
        if (uuid == cmd_char()) handle_command_locked(data, out);
        queue_out_locked(std::move(out));
    }
    deliver_queued();
    return at;
}

SimClock::Duration SimSensor::set_notify(const SensorLink* link, const std::string& uuid, bool on) {
    std::unique_lock lock(_mu);
    if (!_link || _link.get() != link) throw ble::BleError("not connected");
    if (uuid != cmd_char() && uuid != data_char()) throw ble::BleError("unknown characteristic " + uuid);
    if (drop_at_write_locked()) {
        lock.unlock();
        drop_link();
        throw ble::BleError("link lost during write");
    }
    const SimClock::Duration at = _write_at = _clock->now();
    _writes.push_back({at, _clock->wall_ms(), uuid, {uint8_t(on ? 1 : 0), 0}, true, true});
    if (uuid == cmd_char()) {
        _cmd_notify = on;
        return at;
    }
    _data_notify = on;
    // Bytes gathered for a notification are discarded, so they cannot lead the data sent after
    // notifications are switched on again.
    if (!on) _out_buf.clear();
    // ZAQ devices stream while their data notifications are on.
    if (_profile.family == Family::ZAQ) {
        if (on) start_stream_locked();
        else stop_stream_locked();
    }
    return at;
}

namespace {

// Whether a notification of the data characteristic holds command answers alone: whole answer
// frames of the universal stream (their checks right), nothing else. Any other piece of the
// stream, a frame's tail included, is data.
bool answers_alone(std::span<const uint8_t> notification) {
    // A frame is the header, a length byte, the payload, then the CRC with its low byte first, so
    // a 3-byte payload makes 7 bytes. Two such frames in 14 bytes pass; a 15th byte ends the loop
    // with at = 14 and fails.
    size_t at = 0;
    while (at + 2 <= notification.size() && notification[at] == v::kResponseFrameHeader) {
        const size_t length = notification[at + 1];
        if (at + 2 + length + 2 > notification.size()) return false;
        const auto payload = notification.subspan(at + 2, length);
        const uint16_t check = sensor::crc16_cal(payload, static_cast<long>(length));
        if (notification[at + 2 + length] != (check & 0xFF) || notification[at + 3 + length] != (check >> 8))
            return false;
        at += 2 + length + 2;
    }
    // The first test makes an empty notification count as data.
    return at > 0 && at == notification.size();
}

}  // namespace

void SimSensor::queue_out_locked(Out out) {
    if (out.empty()) return;
    const SimClock::Duration now = _clock->now();
    // A stall applies only while streaming; a leftover _stall_until has no effect on a stopped
    // stream.
    const bool stalled = _streaming && now < _stall_until;
    const bool universal = framing_locked() == Framing::Universal;
    for (auto& [uuid, bytes] : out) {
        // A start's stall holds every data notification back, a frame's tail too (the answers go
        // on); the sensor keeps what it can. Data made at the stall's end before its release
        // waits behind what was kept.
        const bool held = stalled || !_stalled.empty();
        if (held && uuid == data_char() && !(universal && answers_alone(bytes))) {
            const int keep = _link_faults.start_stall_keep;
            // A negative keep means no limit. With keep = 2, the third data notification made
            // during the stall is lost. Once the stall time has passed the limit no longer
            // applies, and new data joins the queue until it is released.
            if (!stalled || keep < 0 || _stalled.size() < static_cast<size_t>(keep))
                _stalled.push_back({std::move(uuid), std::move(bytes), now});
            continue;
        }
        _outbox.push_back({std::move(uuid), std::move(bytes), now});
    }
}

// Must be called without _mu held, since _deliver_mu comes first in the lock order. The link's
// callbacks run under _deliver_mu, so on_notify_at must not call write() on the same thread: that
// would lock _deliver_mu again.
void SimSensor::deliver_queued() {
    std::lock_guard order(_deliver_mu);
    // Repeats because other threads may queue more while a batch is being handed over.
    for (;;) {
        std::vector<Outgoing> batch;
        std::shared_ptr<SensorLink> link;
        bool drop = false;
        {
            std::lock_guard lock(_mu);
            if (_outbox.empty()) return;
            batch.swap(_outbox);
            link = _link;
            // The batch has already left the outbox, so with no link it is discarded rather than
            // kept for the next one.
            if (!link) return;
            // What follows the notification the link drops at is not sent.
            if (const auto at = _link_faults.drop_on_notification) {
                const std::string data = data_char();
                for (auto it = batch.begin(); it != batch.end(); ++it) {
                    // Only data notifications are counted, and only while this fault is set. With
                    // a drop at 3 and one already counted, a batch of data, command, data, data
                    // sends its first three and erases the last.
                    if (it->uuid != data || ++_data_notifications != *at) continue;
                    batch.erase(it + 1, batch.end());
                    drop = true;
                    break;
                }
            }
        }
        // _mu is free here, so a callback can query the sensor, and the local shared_ptr keeps the
        // link alive meanwhile.
        for (auto& o : batch) link->on_notify_at(o.uuid, std::move(o.bytes), o.sent_at);
        if (drop) {
            drop_link();
            return;
        }
    }
}

// ---- fault and inspection setters --------------------------------------------------------

void SimSensor::set_data_silent(bool silent) { std::lock_guard l(_mu); _data_silent = silent; }
void SimSensor::set_command_silent(bool silent) { std::lock_guard l(_mu); _cmd_silent = silent; }
void SimSensor::set_command_fault(Command cmd, CommandFault fault) { std::lock_guard l(_mu); _command_faults[cmd] = fault; }
void SimSensor::clear_command_faults() { std::lock_guard l(_mu); _command_faults.clear(); }
void SimSensor::set_first_packet_delay(std::chrono::nanoseconds d) {
    std::lock_guard l(_mu);
    _first_packet_delay = d;
    // Clears the per-start list so that none of its delays outlasts this single value.
    _next_first_packet_delays.clear();
}
void SimSensor::set_first_packet_delays(std::vector<std::chrono::nanoseconds> delays) {
    std::lock_guard l(_mu);
    _next_first_packet_delays = std::move(delays);
}
void SimSensor::set_start_timing(std::optional<StartTiming> timing) { std::lock_guard l(_mu); _profile.start_timing = timing; }
// 23 is the smallest ATT MTU on BLE and 517 is the usual upper limit. The link is not told of the
// change.
void SimSensor::set_mtu(int mtu) { std::lock_guard l(_mu); _mtu = std::clamp(mtu, 23, 517); }
void SimSensor::set_refuse_connections(bool refuse) { std::lock_guard l(_mu); _refuse = refuse; }

void SimSensor::set_link_faults(LinkFaults faults) { std::lock_guard l(_mu); _link_faults = std::move(faults); }
LinkFaults SimSensor::link_faults() const { std::lock_guard l(_mu); return _link_faults; }

bool SimSensor::drop_at_write_locked() {
    // Commands and notification switches share this count. With drop_on_write = 3, switching on
    // both characteristics uses 1 and 2, and the first command loses the link. The count restarts
    // in connect, so the next link drops at its third write too.
    ++_writes_this_connection;
    return _link_faults.drop_on_write && *_link_faults.drop_on_write == _writes_this_connection;
}

void SimSensor::hold_connect(std::function<void()> release) {
    std::lock_guard l(_mu);
    _held_connects.push_back(std::move(release));
}

size_t SimSensor::held_connects() const { std::lock_guard l(_mu); return _held_connects.size(); }

bool SimSensor::release_held_connect() {
    std::function<void()> release;
    {
        std::lock_guard l(_mu);
        if (_held_connects.empty()) return false;
        // Oldest first. The callable is taken out under the lock but run after it, so it may call
        // connect(), which needs _mu.
        release = std::move(_held_connects.front());
        _held_connects.erase(_held_connects.begin());
    }
    release();
    return true;
}

void SimSensor::report_connection_parameters(ConnectionReport report) {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard l(_mu);
        link = _link;
    }
    if (link) link->on_connection_parameters(report);
}

void SimSensor::lose_link_silently() {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard l(_mu);
        // _link is copied, not cleared: the sensor still counts as connected, so it does not
        // advertise and refuses a new central until disconnect or drop_link.
        link = _link;
    }
    if (link) link->on_silent_loss();
}
void SimSensor::set_random_faults(RandomFaults f) {
    std::lock_guard l(_mu);
    _random = f;
    // Both generators restart, so setting the same faults again replays the same draws.
    _rng.seed(f.seed);
    _phase_rng = phase_generator(f.seed, _profile.mac);
}
void SimSensor::inject(PackageFault fault) { std::lock_guard l(_mu); _oneshots.push_back(fault); }
void SimSensor::set_battery(int percent) { std::lock_guard l(_mu); _profile.battery = percent; }
// An empty function falls back to default_source, which keeps _source callable.
void SimSensor::set_sample_source(SampleSource source) { std::lock_guard l(_mu); _source = source ? std::move(source) : default_source; }

std::vector<WriteRecord> SimSensor::writes() const { std::lock_guard l(_mu); return _writes; }
std::optional<std::chrono::nanoseconds> SimSensor::last_start_delay() const { std::lock_guard l(_mu); return _last_start_delay; }
bool SimSensor::connected() const { std::lock_guard l(_mu); return _link != nullptr; }
uint64_t SimSensor::connections() const { std::lock_guard l(_mu); return _connection; }
bool SimSensor::streaming() const { std::lock_guard l(_mu); return _streaming; }
uint32_t SimSensor::subscription() const { std::lock_guard l(_mu); return _subscription; }
uint64_t SimSensor::packages_sent() const { std::lock_guard l(_mu); return _packages_sent; }
int SimSensor::function_switch() const { std::lock_guard l(_mu); return _function_switch; }
bool SimSensor::package_id_on() const { std::lock_guard l(_mu); return _package_id; }
int SimSensor::filter_bits() const { std::lock_guard l(_mu); return _filter_bits; }
int SimSensor::pelmox_mode() const { std::lock_guard l(_mu); return _pelmox_mode; }
int SimSensor::pelmox_app_control() const { std::lock_guard l(_mu); return _pelmox_app_control; }

std::optional<uint32_t> SimSensor::next_index(uint8_t k) const {
    std::lock_guard l(_mu);
    auto it = _streams.find(k);
    // A kind without a current stream has no index, which differs from a stream standing at index
    // 0.
    if (it == _streams.end()) return std::nullopt;
    return it->second->index;
}

KindConfig SimSensor::config_of(Command get_cmd) const {
    std::lock_guard l(_mu);
    switch (get_cmd) {
        case Command::GET_EEG_CONFIG: return _profile.eeg;
        case Command::GET_ECG_CONFIG: return _profile.ecg;
        case Command::GET_EMG_CONFIG: return _profile.emg;
        case Command::GET_BRTH_CONFIG: return _profile.brth;
        // Any other command yields a default-constructed config, not an error.
        default: return {};
    }
}

}  // namespace ble::sim
