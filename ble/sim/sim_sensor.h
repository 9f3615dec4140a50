#pragma once
// A simulated sensor: advertises, accepts one connection, answers the command
// protocol and streams its subscribed data kinds at their configured rates on the
// simulation clock, in the framing of its family (plain or concatenated for ZAQ,
// universal for RFSTAR), committing the faults it is told to. Every write it receives
// is recorded with its time.
//
// Thread-safe. Notifications leave through the connected SensorLink outside the
// sensor's lock, in the order they were produced.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ble/central/advertisement.h"
#include "ble/sim/faults.h"
#include "ble/sim/sensor_profile.h"
#include "ble/sim/sim_clock.h"

namespace ble::sim {

// The central's end of a connection, as the sensor sees it.
class SensorLink {
public:
    virtual ~SensorLink() = default;
    virtual void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) = 0;
    // The same, with the simulation time the sensor sent it at (a link that stamps what it
    // receives takes it: the delivering thread may be another one, a little later).
    virtual void on_notify_at(const std::string& uuid, std::vector<uint8_t> bytes, SimClock::Duration /*sent_at*/) {
        on_notify(uuid, std::move(bytes));
    }
    // The sensor ended the link.
    virtual void on_link_lost() = 0;
    // The link went down at the central without a disconnect callback.
    virtual void on_silent_loss() {}
    // The stack reported changed connection parameters.
    virtual void on_connection_parameters(const ConnectionReport&) {}
};

struct WriteRecord {
    SimClock::Duration at{};
    int64_t wall_ms = 0;
    std::string uuid;
    std::vector<uint8_t> data;
    bool with_response = false;
    bool cccd = false;  // a client characteristic configuration write: data 01 00 on, 00 00 off
};

enum class Framing { Plain, Concat, Universal };

class SimSensor {
public:
    // Value of one sample: package kind, channel position, running sample number.
    using SampleSource = std::function<int64_t(uint8_t kind, int channel, uint64_t sample)>;

    SimSensor(SensorProfile profile, std::shared_ptr<SimClock> clock);
    ~SimSensor();

    // ---- identity ----
    const SensorProfile& profile() const { return _profile; }
    const std::shared_ptr<SimClock>& clock() const { return _clock; }
    std::string address() const { return _profile.address(); }
    std::string cmd_char() const;
    std::string data_char() const;
    bool advertising() const;
    ble::AdvertisementData advertisement() const;

    // ---- the central's side (used by the simulated GATT client) ----
    // False when the sensor refuses (already connected, or told to refuse).
    bool connect(std::shared_ptr<SensorLink> link);
    void disconnect(const SensorLink* link);
    // Throws ble::BleError when `link` is not the connected one or `uuid` is unknown.
    // Both give the simulation time the sensor took the write at, the moment a stream it
    // starts is timed from.
    SimClock::Duration write(const SensorLink* link, const std::string& uuid, std::vector<uint8_t> data,
                             bool with_response);
    SimClock::Duration set_notify(const SensorLink* link, const std::string& uuid, bool on);
    int mtu() const;

    // ---- faults ----
    void drop_link();
    void set_data_silent(bool silent);
    void set_command_silent(bool silent);
    void set_command_fault(sensor::vorlix::Command cmd, CommandFault fault);
    void clear_command_faults();
    void set_first_packet_delay(std::chrono::nanoseconds delay);
    // One delay per later stream start, in order; the last one stays for the starts after.
    void set_first_packet_delays(std::vector<std::chrono::nanoseconds> delays);
    // Replaces the profile's start timing (unset: each kind's first package a period after the write).
    void set_start_timing(std::optional<StartTiming> timing);
    void set_mtu(int mtu);
    void set_refuse_connections(bool refuse);
    void set_link_faults(LinkFaults faults);
    LinkFaults link_faults() const;
    // Held connects (LinkFaults::connect_hangs): how many wait, and letting the oldest go on.
    // A hold registers itself and is released by the callable, on its own loop.
    void hold_connect(std::function<void()> release);
    size_t held_connects() const;
    bool release_held_connect();
    // Sends a connection-parameter report on the current link (nothing without one).
    void report_connection_parameters(ConnectionReport report);
    // The link goes down at the central without a disconnect callback; the sensor keeps it.
    void lose_link_silently();
    // Also reseeds the connection-event phases of later starts (with the seed and the address).
    void set_random_faults(RandomFaults faults);
    void inject(PackageFault fault);
    void set_battery(int percent);
    void set_sample_source(SampleSource source);

    // ---- inspection ----
    std::vector<WriteRecord> writes() const;
    bool connected() const;
    uint64_t connections() const;  // links accepted so far
    bool streaming() const;
    Framing framing() const;
    uint32_t subscription() const;
    std::optional<uint32_t> next_index(uint8_t kind) const;
    uint64_t packages_sent() const;
    int function_switch() const;
    bool package_id_on() const;
    int filter_bits() const;
    int pelmox_mode() const;
    int pelmox_app_control() const;
    KindConfig config_of(sensor::vorlix::Command get_cmd) const;
    // How long after its write the last stream start's first package was due (processing
    // delay plus the drawn phase); absent without a start timing. What a receiver measures
    // is this plus however late the threads on the way ran.
    std::optional<std::chrono::nanoseconds> last_start_delay() const;

    struct Stream;

private:
    using Out = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

    // Counts a write of the current connection; true when the link must drop at it.
    bool drop_at_write_locked();
    void handle_command_locked(const std::vector<uint8_t>& request, Out& out);
    std::vector<uint8_t> answer_locked(sensor::vorlix::Command cmd, std::span<const uint8_t> params,
                                       sensor::vorlix::ResponseCode& code);
    void send_response_locked(std::vector<uint8_t> body, Out& out);
    void new_generation_locked();
    void start_stream_locked();
    // When the first packages of a stream started by the write being handled leave.
    std::optional<SimClock::Duration> first_due_locked();
    SimClock::Duration start_delay_locked() const;
    void stop_stream_locked();
    void sync_streams_locked();
    // Puts `fn` on the clock; it runs only while this sensor exists.
    void schedule_locked_at(SimClock::Duration at, std::function<void()> fn);
    SimClock::Duration period_locked(uint8_t kind) const;
    int emg_rows_locked() const;
    bool concat_locked() const;
    Framing framing_locked() const;
    void schedule_locked(uint8_t kind);
    void tick(uint8_t kind, uint64_t generation);
    std::vector<uint8_t> build_package_locked(Stream& s);
    void emit_package_locked(Stream& s, std::vector<uint8_t> package, Out& out);
    void put_framed_locked(std::vector<uint8_t> package, bool corrupt, Out& out);
    void schedule_flush_locked();
    void flush(uint64_t generation);
    // Notifications leave in the order they were made, whichever thread made them: each
    // producer queues its own under `_mu` and then delivers what is queued.
    void queue_out_locked(Out out);
    void deliver_queued();
    int chunk_locked() const;

    SensorProfile _profile;
    std::shared_ptr<SimClock> _clock;
    std::shared_ptr<void> _alive = std::make_shared<int>(0);  // watched by the events on the clock

    mutable std::mutex _mu;
    std::shared_ptr<SensorLink> _link;
    bool _refuse = false;
    LinkFaults _link_faults;
    std::vector<std::function<void()>> _held_connects;
    int _writes_this_connection = 0;
    int _data_notifications = 0;  // over every link, for LinkFaults::drop_on_notification
    bool _cmd_notify = false;
    bool _data_notify = false;
    bool _streaming = false;
    bool _data_silent = false;
    bool _cmd_silent = false;
    int _mtu;
    uint32_t _subscription = 0;
    int _function_switch = 0;
    bool _package_id = false;
    int _filter_bits = 0;
    int _pelmox_mode = 0;
    int _pelmox_app_control = 0;
    sensor::vorlix::WireImuConfig _imu{};
    sensor::vorlix::WirePpgConfig _ppg{};
    std::map<sensor::vorlix::Command, CommandFault> _command_faults;
    std::chrono::nanoseconds _first_packet_delay{0};
    std::vector<std::chrono::nanoseconds> _next_first_packet_delays;  // the next starts' first, in order
    SimClock::Duration _write_at{};  // when the write being handled was taken
    // Set while a starting stream schedules its kinds: when their first packages leave.
    std::optional<SimClock::Duration> _first_due;
    std::optional<std::chrono::nanoseconds> _last_start_delay;
    std::mt19937 _phase_rng;  // connection-event phases, seeded from the seed and the address
    RandomFaults _random{};
    std::mt19937 _rng{1};
    std::vector<PackageFault> _oneshots;
    SampleSource _source;
    std::map<uint8_t, std::unique_ptr<Stream>> _streams;
    uint64_t _generation = 0;     // bumped when a stream starts or stops
    uint64_t _stream_counter = 0;
    uint64_t _connection = 0;
    std::vector<uint8_t> _out_buf;
    bool _flush_scheduled = false;
    uint64_t _packages_sent = 0;
    std::vector<WriteRecord> _writes;
    struct Outgoing {
        std::string uuid;
        std::vector<uint8_t> bytes;
        SimClock::Duration sent_at;
    };
    std::vector<Outgoing> _outbox;  // made, not yet delivered; under _mu
    // A start's stall (LinkFaults::start_stall): until when, and what waits for its end.
    SimClock::Duration _stall_until{};
    std::vector<Outgoing> _stalled;
    void end_stall(uint64_t generation);
    // One deliverer at a time, taken before `_mu`: it hands the outbox over in its order, so a
    // command's answer written on the central's thread cannot overtake the stream bytes a
    // package took out of `_out_buf` on the clock's thread just before.
    std::mutex _deliver_mu;
};

}  // namespace ble::sim
