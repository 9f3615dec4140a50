/*
 * Builds synthetic sensor captures whose sample values follow from a running sample number, so a
 * reader's output can be checked against known data. The kind lists describe the packages of two
 * simulated devices, and run_stream merges them in time order and hands them to a callback. That
 * callback applies loss, stalls or framing and appends to a RecordFile. Sample numbers advance
 * even for packages that are then dropped, so a loss shows up as a jump in values. A RecordFile
 * reserves its leading span record when opened, and finish() must be called last to fill it in.
 */
#include "bench/capture_export/crafted_captures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ble/sim/packages.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"

namespace crafted {
namespace {

namespace cw = sensor::capture_writer;
namespace sim = ble::sim;
using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr double kEpochMs = 1797552000000.0;  // the host's wall clock at the sensor's time 0
constexpr double kTickMs = 7.5;               // the link's connection interval
constexpr std::size_t kChunk = 244;           // a notification's bytes (MTU 247 - 3)

// The capture file: records appended one by one, the span record completed at the end.
class RecordFile {
public:
    // Writes the leading record at once with a zero payload, which reserves the bytes that
    // finish() overwrites when the first and last notification times are known.
    explicit RecordFile(const std::string& path) : _f(std::fopen(path.c_str(), "wb")) {
        if (!_f) throw std::runtime_error("cannot write " + path);
        put(cw::BIN_RECORD_HEADER, std::uint64_t(kEpochMs) - 1000, Bytes(cw::HEADER_PAYLOAD_SIZE, 0));
    }
    // The object owns the open file handle, so copying is forbidden: two owners would close the
    // same handle twice.
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    // Closes the file when finish() was not reached, for example after an exception. The leading
    // record then keeps its zero payload. finish() sets the handle to null, so the file is not
    // closed twice.
    ~RecordFile() {
        if (_f) std::fclose(_f);
    }

    // Appends one record at the current file position, header first, and counts both parts in the
    // byte total. The other writing methods go through here, apart from the rewrite in finish(),
    // so the total equals the file's length.
    void put(int type, std::uint64_t ms, std::span<const std::uint8_t> payload) {
        const auto header = cw::pack_record_header({std::uint8_t(type), ms, std::uint32_t(payload.size())});
        std::fwrite(header.data(), 1, header.size(), _f);
        std::fwrite(payload.data(), 1, payload.size(), _f);
        _written.bytes += header.size() + payload.size();
    }
    void event(double host_ms, std::string_view name) {
        put(cw::BIN_RECORD_EVENT, ms(host_ms), Bytes(name.begin(), name.end()));
    }
    void config(double host_ms, const json& config) {
        const auto bytes = cw::encode_bin_config(config);
        put(cw::BIN_RECORD_CONFIG, ms(host_ms), bytes);
    }
    // The start command and its answer, as the kit records them before "stream_start".
    void start_command(double host_ms, const Bytes& command) {
        put(cw::BIN_RECORD_CMD_SEND, ms(host_ms), command);
        // The answer is a zero byte followed by the command's first byte, {0x00, 0x10} for
        // kStartCommand. The command must therefore not be empty.
        put(cw::BIN_RECORD_CMD_RECV, ms(host_ms), Bytes{0x00, command[0]});
    }
    // A notification: its precise (monotonic) time, then its bytes (a capture of an older kit: the
    // bytes alone).
    void notification(double host_ms, double sensor_ms, std::span<const std::uint8_t> bytes, bool precise = true) {
        if (precise) {
            Bytes perf;
            // The monotonic clock reads one second at sensor time 0 and follows the sensor's time,
            // not the host's, so host clock steps leave it untouched. A sensor time of 52.5 ms
            // gives 1052500000 ns, stored below as eight bytes, lowest first.
            const auto perf_ns = std::uint64_t(1e9 + sensor_ms * 1e6);
            for (int i = 0; i < 8; ++i) perf.push_back(std::uint8_t(perf_ns >> (8 * i)));
            put(cw::BIN_RECORD_PRECISE_TS, ms(host_ms), perf);
        }
        put(cw::BIN_RECORD_DATA, ms(host_ms), bytes);
        const std::uint64_t at = ms(host_ms);
        // Host times can step back between notifications, so the span is kept as a running minimum
        // and maximum instead of taking the first and last ones written.
        _first = std::min(_first, at);
        _last = std::max(_last, at);
        ++_written.notifications;
    }
    // Only counts: a lost notification leaves no record in the file.
    void lost() { ++_written.lost; }

    Written finish() {
        // With no notification written, _first still holds its UINT64_MAX start value, so the span
        // becomes 0 to 0.
        const auto span = cw::pack_header_payload({_first == UINT64_MAX ? 0 : _first, _last});
        // Goes back to just behind the first record's header, where the constructor put the zero
        // payload. These bytes were counted by put() already, so the total is not raised again.
        // Nothing may be appended after this, as the handle is closed.
        std::fseek(_f, long(cw::HEADER_SIZE), SEEK_SET);
        std::fwrite(span.data(), 1, span.size(), _f);
        std::fclose(_f);
        _f = nullptr;
        return _written;
    }

private:
    // Record times are whole host milliseconds, rounded down; the fraction survives only in the
    // precise time record.
    static std::uint64_t ms(double host_ms) { return std::uint64_t(std::floor(host_ms)); }

    std::FILE* _f;
    Written _written;
    std::uint64_t _first = UINT64_MAX;
    std::uint64_t _last = 0;
};

// A channel's value for a kind's running sample number `n`: each channel steps by another odd
// number modulo `span` (a power of two), so that every value within `span` samples differs, and by
// at least 67 codes, so that a sample one place away differs by more than an EDF+ step (a 24-bit
// code spread over 16 bits is 32 codes a step there).
std::int64_t value_of(std::uint64_t n, int channel, std::int64_t span) {
    // An odd step shares no factor with a power of two, which is what keeps the values distinct
    // over a full span. Channel 0 with span 4096 gives -2048 for n = 0 and -1981 for n = 1.
    // Unsigned wrap-around of the product is harmless, because 2^64 is a multiple of such a span.
    const auto step = std::uint64_t(128 * channel + 67);
    return std::int64_t((n * step + std::uint64_t(channel) * 7919u) % std::uint64_t(span)) - span / 2;
}

// Row r holds sample n + r, so a package of 10 rows made at n = 20 covers samples 20 to 29 and the
// next one must be made at n = 30.
std::vector<std::vector<std::int64_t>> rows_of(std::uint64_t n, int rows, int channels, std::int64_t span) {
    std::vector<std::vector<std::int64_t>> out(rows, std::vector<std::int64_t>(channels));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < channels; ++c) out[r][c] = value_of(n + r, c, span);
    return out;
}

// One kind of a device: its package period, samples a package and how a package is made.
struct Kind {
    // Compared with sim::kind::IMU in write_headband to pick out the packages that fall silent or
    // are spared the forced losses.
    std::uint8_t code;
    double period_ms;
    // Must equal the number of samples that `package` takes from `n`, since run_stream advances
    // the running number by it. A different count would repeat or skip sample values without any
    // loss.
    int rows;
    // `index` is the counter within a stream and starts again at 0, while `n` runs on across
    // streams and names the package's first sample.
    std::function<Bytes(std::uint32_t index, std::uint64_t n)> package;
};

// Two IMU frames a package, each value its sample's number; with quaternions or without.
Bytes imu_package(std::uint32_t index, std::uint64_t n, bool quaternions) {
    std::vector<sim::ImuFrame> frames(2);
    for (int f = 0; f < 2; ++f)
        for (int a = 0; a < 3; ++a) {
            // A span of 2^15 gives -16384 to 16383, which fits 16 bits. Channel numbers 0 to 2, 3
            // to 5 and 6 to 8 keep the three groups on different value sequences.
            frames[f].acc[a] = std::int16_t(value_of(n + f, a, 1 << 15));
            frames[f].gyro[a] = std::int16_t(value_of(n + f, 3 + a, 1 << 15));
            // The factor moves the value into the upper half of 32 bits. The lowest result is
            // -16384 * 65536 = -2^30, so the product cannot overflow.
            if (quaternions) frames[f].quat[a] = std::int32_t(value_of(n + f, 6 + a, 1 << 15)) * 65536;
        }
    return sim::imu_package(index, frames, quaternions);
}

// Impedance of `channels` electrodes once a second.
Kind impedance_kind(int channels) {
    return {sim::kind::IMPEDANCE, 1000, 1, [channels](std::uint32_t index, std::uint64_t n) {
                std::vector<float> imp(channels), sat(channels);
                for (int c = 0; c < channels; ++c) {
                    // Channel 2 at n = 3 gives 12 + 12 = 24. The values repeat after 1024
                    // packages, about 17 minutes at one a second.
                    imp[c] = float(10 + c) + float(n % 1024) * 4.0f;  // a place away: 4 kOhm
                    // Cycles through 0, 5 and 10 by channel and stays the same over time.
                    sat[c] = float(5 * (c % 3));
                }
                return sim::impedance_package(index, imp, sat);
            }};
}

std::vector<Kind> headband_kinds() {
    const auto samples = [](std::uint8_t code, int rows, int channels) {
        // Captures by value because the returned function outlives this call and its parameters.
        return [=](std::uint32_t index, std::uint64_t n) {
            // A span of 2^21 keeps the values between -2^20 and 2^20 - 1, well inside 24 signed
            // bits.
            return sim::sample_package(code, index, 2, 24, true, rows_of(n, rows, channels, 1 << 21));
        };
    };
    const auto imu = [](std::uint32_t index, std::uint64_t n) { return imu_package(index, n, false); };
    // Rows and period have to agree with the sample rates in headband_config: 10 rows in 40 ms are
    // 250 Hz, and 5 rows in 200 ms are 25 Hz. The order matters too, as write_tiny_streams takes
    // the ECG kind by its position, 1, and run_stream breaks ties in favour of the earlier kind.
    return {{sim::kind::EEG, 40, 10, samples(sim::kind::EEG, 10, 8)},
            {sim::kind::ECG, 40, 10, samples(sim::kind::ECG, 10, 1)},
            {sim::kind::IMU, 40, 2, imu},
            {sim::kind::BRTH, 200, 5, samples(sim::kind::BRTH, 5, 1)},
            impedance_kind(9)};
}

std::vector<Kind> armband_kinds() {
    const auto emg = [](std::uint32_t index, std::uint64_t n) {
        return sim::sample_package(sim::kind::EMG, index, 2, 0, true, rows_of(n, 15, 8, 1 << 12));
    };
    const auto imu = [](std::uint32_t index, std::uint64_t n) { return imu_package(index, n, true); };
    // The same agreement holds with armband_config: 15 rows in 30 ms are 500 Hz, and one gesture
    // in 64 ms is 15.625 Hz.
    return {{sim::kind::EMG, 30, 15, emg},
            {sim::kind::IMU, 40, 2, imu},
            {sim::kind::GEST, 64, 1, [](std::uint32_t index, std::uint64_t n) {
                 // The running number cycles the gesture code through 0 to 7, so a lost package
                 // shows as a skipped code unless eight in a row go missing.
                 const auto code = std::uint8_t(n % 8);
                 return sim::gesture_package(index, 2, code, code, 90, 10);
             }},
            impedance_kind(8)};
}

// Builds one entry of the signal_batchs list. Many neighbouring arguments are plain numbers that
// convert silently into each other, so a swapped pair compiles; check calls against the keys
// below.
json slot(int type_index, int signal_kind, double rate, int channels, int rows, int min_rows, int bits, int is_signed,
          std::uint64_t mask, double k, int index_length = 2) {
    return {{"type_index", type_index}, {"signal_kind", signal_kind}, {"sample_rate", rate},
            {"channel_count", channels}, {"package_sample_count", rows}, {"min_package_sample_count", min_rows},
            {"package_index_length", index_length}, {"resolution_bits", bits}, {"resolution_signed", is_signed},
            {"channel_mask", mask}, {"k", k}};
}

json device_config(const std::string& mac, const std::string& name, const std::string& model, std::uint64_t features,
                   std::uint64_t notify, bool quaternion, const std::map<std::string, std::pair<int, double>>& kinds,
                   json slots) {
    json info = {{"DeviceName", name}, {"ModelName", model}, {"HardwareVersion", "H1.0.0"},
                 {"FirmwareVersion", "F1.0.0"}, {"MTUSize", 0}};
    for (const char* prefix : {"Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler",
                               "Quat", "Imu"}) {
        // The device info carries a count and a rate for each prefix in the list, with zero for
        // those missing from `kinds`. A key in `kinds` that is not in the list is ignored without
        // an error.
        const auto it = kinds.find(prefix);
        info[std::string(prefix) + "ChannelCount"] = it == kinds.end() ? 0 : it->second.first;
        info[std::string(prefix) + "SampleRate"] = it == kinds.end() ? 0 : it->second.second;
    }
    return {{"version", 3}, {"device_mac", mac}, {"device_name", name}, {"chip_type", 0},
            {"is_universal_stream", false}, {"feature_map", features}, {"notify_data_flag", notify},
            {"is_new_emg", true}, {"is_contain_qat6", quaternion}, {"ppg_model", 2}, {"device_info", info},
            {"signal_batchs", std::move(slots)}};
}

// The headband's configuration record as the kit writes it for the simulated sensor.
json headband_config() {
    constexpr double kMicroVolt = 0.022351744455307063;
    return device_config("C0:4B:10:00:00:01", "Kelvana-H1", "KH-8", 197132288, 2555904, false,
                         {{"Impe", {9, 1}}, {"Eeg", {8, 250}}, {"Ecg", {1, 250}}, {"Acc", {3, 50}},
                          {"Gyro", {3, 50}}, {"Brth", {1, 25}}, {"Imu", {6, 50}}},
                         json::array({slot(0, 16, 250, 8, 10, 25, 24, 1, 255, kMicroVolt),
                                      slot(1, 17, 250, 1, 10, 25, 24, 1, 1, kMicroVolt),
                                      slot(2, 1, 50, 3, 2, 2, 16, 1, 255, 0.000244140625),
                                      slot(3, 2, 50, 3, 2, 2, 16, 1, 255, 0.06097560975609757),
                                      slot(4, 21, 25, 1, 5, 1, 24, 1, 1, kMicroVolt),
                                      slot(12, 18, 1, 9, 1, 1, 0, 0, 256, 1.0)}));
}

json armband_config() {
    return device_config("C0:4B:30:00:00:01", "Kelvana-A1", "KA-8", 2197827584, 2147745920, true,
                         {{"Impe", {8, 1}}, {"Emg", {8, 500}}, {"Acc", {3, 50}}, {"Gyro", {3, 50}},
                          {"Euler", {3, 50}}, {"Quat", {4, 50}}, {"Imu", {13, 50}}},
                         json::array({slot(2, 1, 50, 3, 2, 2, 16, 1, 255, 0.000244140625),
                                      slot(3, 2, 50, 3, 2, 2, 16, 1, 255, 0.06097560975609757),
                                      slot(5, 8, 500, 8, 15, 25, 0, 1, 255, 0.0794728691744251),
                                      slot(7, 5, 50, 4, 2, 2, 31, 1, 14, 9.313225746154785e-10),
                                      slot(10, 4, 50, 3, 2, 2, 0, 1, 7, 1.0, 0),
                                      slot(12, 18, 1, 8, 1, 1, 0, 0, 128, 1.0),
                                      slot(13, 7, 15.625, 1, 1, 1, 0, 0, 1, 1.0)}));
}

// The notification switch that starts a stream.
const Bytes kStartCommand{0x10, 0x00, 0x00, 0x27, 0x00};

// One stream of a device: each kind's packages from index 0, the first a period after the
// start (2 ms to start, a phase of the link's interval), each leaving at the link's next
// connection event. Calls `emit(kind, sensor_ms, package)` in order of leaving, up to `end_ms`.
// `numbers` holds each kind's running sample number, kept from stream to stream.
void run_stream(const std::vector<Kind>& kinds, double start_ms, double end_ms, double phase_ms,
                std::vector<std::uint64_t>& numbers,
                const std::function<void(std::size_t kind, double sensor_ms, Bytes package)>& emit) {
    // The phase shifts all of a stream's connection events together, so streams do not share one
    // fixed grid of leaving times.
    const double base = start_ms + 2 + phase_ms;
    std::vector<std::uint32_t> index(kinds.size(), 0);
    const auto leaves = [&](std::size_t k) {
        // The first package is due after a full period, when its samples would be complete. At 40
        // ms a period the packages are due at 40, 80 and 120 ms and leave at 45, 82.5 and 120 ms
        // after `base`. The small subtraction keeps a due time that lies on an event from slipping
        // to the next one through rounding.
        const double due = (index[k] + 1) * kinds[k].period_ms;
        return base + std::ceil(due / kTickMs - 1e-9) * kTickMs;
    };
    for (;;) {
        // Picks the kind that leaves earliest. The comparison is strict, so kinds leaving at the
        // same event go in list order. The list must hold at least one kind.
        std::size_t next = 0;
        for (std::size_t k = 1; k < kinds.size(); ++k)
            if (leaves(k) < leaves(next)) next = k;
        const double at = leaves(next);
        // The end is exclusive, and since the earliest package is already too late, no other kind
        // has one left either.
        if (at >= end_ms) return;
        // Only the index put in the package is cut to 16 bits and wraps to 0 after 65535; the full
        // counter goes on driving the leaving times.
        emit(next, at, kinds[next].package(index[next] & 0xFFFF, numbers[next]));
        // Advances whatever the callback did with the package, so a dropped one leaves a gap in
        // both index and sample values.
        numbers[next] += std::uint64_t(kinds[next].rows);
        ++index[next];
    }
}

}  // namespace

std::vector<std::string> headband_shape_names() {
    return {"loss2", "stall", "silent_imu", "clock_back", "restarts", "long_gaps", "rising_loss"};
}

HeadbandShape headband_shape(std::string_view name, double seconds, const std::vector<std::string>& settings) {
    // The named shape is set first and the settings are applied on top, so a setting can replace a
    // preset value. "clean" keeps the struct's defaults.
    HeadbandShape s;
    s.seconds = seconds;
    if (name == "loss2") {
        s.loss = 0.02;
    } else if (name == "stall") {
        s.stall_at = 60;
        s.stall_every = 120;
    } else if (name == "silent_imu") {
        s.imu_silent_after = 60;
        s.lose_every = 15;
    } else if (name == "clock_back") {
        s.loss = 0.01;
        s.clock_back_every = 1200;
        s.clock_back_ms = 3000;
    } else if (name == "restarts") {
        s.loss = 0.01;
        s.restart_every = 600;
        s.restart_back_ms = 5;
    } else if (name == "long_gaps") {
        // Taken from the `seconds` argument before the settings are read: 3600 s gives a gap after
        // 1800 s, while 14400 s or more gives one every 7200 s. A `gap_every` setting replaces it.
        s.gap_every = std::min(7200.0, seconds / 2);
        s.gap_s = 3 * 3600;
        s.loss_after_gap = 0.1;
        s.loss_after_gap_s = 600;
    } else if (name == "rising_loss") {
        s.loss = 0;
        s.loss_end = 0.2;
    } else if (name != "clean") {
        throw std::invalid_argument("no shape " + std::string(name));
    }
    // Maps setting names to the doubles inside `s`, so the pointers are good only while `s` lives.
    // `queue` and `seed` are integers and are handled apart.
    const std::map<std::string, double*> fields = {
        {"seconds", &s.seconds}, {"loss", &s.loss}, {"loss_end", &s.loss_end}, {"stall_at", &s.stall_at},
        {"stall_every", &s.stall_every}, {"stall_min_s", &s.stall_min_s}, {"stall_max_s", &s.stall_max_s},
        {"imu_silent_after", &s.imu_silent_after}, {"lose_every", &s.lose_every},
        {"clock_back_every", &s.clock_back_every}, {"clock_back_ms", &s.clock_back_ms},
        {"restart_every", &s.restart_every}, {"restart_back_ms", &s.restart_back_ms}, {"gap_every", &s.gap_every},
        {"gap_s", &s.gap_s}, {"loss_after_gap", &s.loss_after_gap}, {"loss_after_gap_s", &s.loss_after_gap_s}};
    for (const auto& setting : settings) {
        // Splits at the first equals sign. When a key is given twice, the later setting wins.
        const auto eq = setting.find('=');
        const std::string key = setting.substr(0, eq);
        if (eq == std::string::npos) throw std::invalid_argument("not key=value: " + setting);
        const double value = std::stod(setting.substr(eq + 1));
        if (key == "queue")
            s.queue = int(value);
        else if (key == "seed")
            s.seed = std::uint32_t(value);
        else if (fields.count(key))
            *fields.at(key) = value;
        else
            throw std::invalid_argument("no setting " + key);
    }
    return s;
}

Written write_headband(const std::string& path, const HeadbandShape& shape) {
    const auto kinds = headband_kinds();
    RecordFile file(path);
    // The draws come from one generator, so the capture is repeatable for a given seed. Adding,
    // removing or reordering a draw changes everything random that follows it.
    std::mt19937_64 rng(shape.seed);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    const json config = headband_config();
    const double total_ms = shape.seconds * 1000;
    // Gives the first multiple of `every` strictly later than `after`: with 600000, both 600000
    // and 700000 lead to 1200000. Being strictly later is what makes the main loop advance. The
    // small addition absorbs rounding at a mark, and zero or less means there is no mark.
    const auto next_mark = [](double every, double after) {
        return every > 0 ? (std::floor(after / every + 1e-9) + 1) * every : std::numeric_limits<double>::infinity();
    };

    // Three time scales are used below. Streaming time counts only the time spent streaming,
    // sensor time adds offset_ms, and host time adds kEpochMs and host_offset_ms to sensor time.
    std::vector<std::uint64_t> numbers(kinds.size(), 0);
    double streamed_ms = 0;      // streaming time before the current stream
    double offset_ms = 0;        // sensor time less streaming time: the gaps and restarts so far
    double host_offset_ms = 0;   // the host's clock less the sensor's: its steps back
    double next_clock_step = next_mark(shape.clock_back_every * 1000, 0);
    double loss_after_gap_until = -1;
    // Stall windows in streaming time, one at a time.
    double stall_from = shape.stall_at >= 0 ? shape.stall_at * 1000 : std::numeric_limits<double>::infinity();
    double stall_to = stall_from + 1000 * (shape.stall_min_s + (shape.stall_max_s - shape.stall_min_s) * draw(rng));
    std::vector<std::pair<double, Bytes>> held;  // the notifications a stall's buffers keep
    // One lost package a kind every `lose_every` s, each kind at its own moment.
    std::vector<double> next_forced_loss(kinds.size());
    // Kinds are 1.3 s apart: with `lose_every` at 15, the first kind loses a package from 15.0 s
    // on and the second from 16.3 s.
    for (std::size_t k = 0; k < kinds.size(); ++k) next_forced_loss[k] = shape.lose_every * 1000 + 1300.0 * double(k);

    // Applies the clock steps that have come due before stamping, so the step is visible from this
    // notification on. It loops because more than one step can fall between two deliveries. The
    // precise time is left unshifted.
    const auto deliver = [&](double streamed, double sensor_ms, const Bytes& bytes) {
        while (streamed >= next_clock_step) {
            host_offset_ms -= shape.clock_back_ms;
            next_clock_step += shape.clock_back_every * 1000;
        }
        file.notification(kEpochMs + sensor_ms + host_offset_ms, sensor_ms, bytes);
    };
    const auto release_held = [&] {
        for (std::size_t i = 0; i < held.size(); ++i) {
            // Held notifications arrive as a burst once the stall is over, 0.2 ms apart and in
            // their original order. They carry the time of this release, not the time they were
            // first due.
            const double at = stall_to + 0.2 * double(i);
            deliver(at, at + offset_ms, held[i].second);
        }
        held.clear();
        if (shape.stall_every > 0) {
            // Later windows are spaced from the start of the previous one, so the random length of
            // a stall does not shift them. Without a repeat, infinity switches stalls off.
            stall_from += shape.stall_every * 1000;
            stall_to = stall_from + 1000 * (shape.stall_min_s + (shape.stall_max_s - shape.stall_min_s) * draw(rng));
        } else {
            stall_from = stall_to = std::numeric_limits<double>::infinity();
        }
    };

    while (streamed_ms < total_ms) {
        const double restart_at = next_mark(shape.restart_every * 1000, streamed_ms);
        const double gap_at = next_mark(shape.gap_every * 1000, streamed_ms);
        // A stream runs to the nearest of the capture's end, the next restart and the next gap.
        // The minimum returns one of these values unchanged, so the exact comparisons after the
        // stream are valid.
        const double end_ms = std::min({total_ms, restart_at, gap_at});
        const double start = streamed_ms + offset_ms;
        const double host = kEpochMs + host_offset_ms;
        file.start_command(host + start - 16, kStartCommand);
        file.event(host + start, "stream_start");
        bool configured = false;
        double last_ms = start;
        run_stream(kinds, start, end_ms + offset_ms, 7.5 * draw(rng), numbers,
                   [&](std::size_t k, double sensor_ms, Bytes package) {
                       const double streamed = sensor_ms - offset_ms;
                       last_ms = sensor_ms;
                       // Comes before the other checks so that the held notifications are written
                       // ahead of the current package, even if that one is then silent or lost. It
                       // also moves on to the next window when nothing was held.
                       if (streamed >= stall_to) release_held();
                       const bool silent = shape.imu_silent_after >= 0 && kinds[k].code == sim::kind::IMU &&
                                           streamed >= shape.imu_silent_after * 1000;
                       // A silent sensor sends nothing, so the package is not counted as lost.
                       if (silent) return;
                       double loss = shape.loss;
                       // Changes linearly over the whole capture: from 0 to 0.2, the loss is 0.1
                       // halfway through. A negative `loss_end` keeps it constant.
                       if (shape.loss_end >= 0) loss += (shape.loss_end - shape.loss) * streamed / total_ms;
                       // This limit is in sensor time, unlike the stall and forced-loss marks. The
                       // higher of the two rates applies, so the period after a gap cannot lower
                       // the loss.
                       if (sensor_ms < loss_after_gap_until) loss = std::max(loss, shape.loss_after_gap);
                       bool lose = loss > 0 && draw(rng) < loss;
                       if (shape.lose_every > 0 && kinds[k].code != sim::kind::IMU &&
                           streamed >= next_forced_loss[k]) {
                           lose = true;
                           next_forced_loss[k] += shape.lose_every * 1000;
                       }
                       if (!lose && streamed >= stall_from) {
                           // The buffer keeps the first `queue` packages of a stall; those
                           // arriving once it is full are counted as lost.
                           if (held.size() < std::size_t(shape.queue)) held.emplace_back(sensor_ms, std::move(package));
                           else lose = true;
                           if (!lose) return;
                       }
                       if (lose) {
                           file.lost();
                           return;
                       }
                       deliver(streamed, sensor_ms, package);
                       // The configuration follows the first package delivered directly in each
                       // stream, 1 ms later, so losses at the start of a stream delay it.
                       if (!configured) {  // recorded again once the start is answered
                           file.config(kEpochMs + host_offset_ms + sensor_ms + 1, config);
                           configured = true;
                       }
                   });
        // Empties the buffer before the stream ends, so packages of one stream are not written
        // after the start of the next.
        if (!held.empty()) release_held();
        streamed_ms = end_ms;
        // A gap takes precedence when a restart falls on the same moment, and a mark at the very
        // end of the capture counts as a normal stop. Only sensor time jumps by the gap; streaming
        // time continues from the mark.
        if (end_ms == gap_at && end_ms < total_ms) {
            file.event(kEpochMs + host_offset_ms + last_ms + 30, "disconnect");
            offset_ms += shape.gap_s * 1000;
            loss_after_gap_until = streamed_ms + offset_ms + shape.loss_after_gap_s * 1000;
        } else {
            file.event(kEpochMs + host_offset_ms + last_ms + 10, "stream_stop");
            offset_ms += 20;  // started again at once
            // Only the host's clock is set back here. Sensor time still moves on by 20 ms, so it
            // keeps rising across the restart.
            if (end_ms == restart_at) host_offset_ms -= shape.restart_back_ms;
        }
    }
    return file.finish();
}

Written write_armband(const std::string& path, double pause_s, std::uint32_t seed) {
    const auto kinds = armband_kinds();
    RecordFile file(path);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    const json config = armband_config();
    std::vector<std::uint64_t> numbers(kinds.size(), 0);
    struct Segment {
        double seconds, pause_after_s, loss;
    };
    double start = 0;
    // A lossless stream followed by the caller's pause, a second one followed by a minute, then a
    // short one that loses about half its notifications. Sample numbers run on through all three.
    for (const Segment& segment : {Segment{30, pause_s, 0}, Segment{30, 60, 0}, Segment{6.5, 0, 0.5}}) {
        file.start_command(kEpochMs + start - 16, kStartCommand);
        file.event(kEpochMs + start, "stream_start");
        file.config(kEpochMs + start, config);
        // Concatenated notifications: frames fill the link's buffer, which leaves in notifications
        // of kChunk bytes at once, the rest at the next connection event.
        Bytes buffer;
        double tick = start;
        double last_ms = start;
        const auto send = [&](double at, std::size_t bytes) {
            Bytes notification(buffer.begin(), buffer.begin() + std::ptrdiff_t(bytes));
            // The bytes leave the buffer before the loss is decided, so a lost notification is
            // missing from the byte stream. As notifications are cut by size and not at frame
            // borders, this can leave parts of frames on either side.
            buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(bytes));
            last_ms = at;
            if (segment.loss > 0 && draw(rng) < segment.loss) {
                file.lost();
                return;
            }
            file.notification(kEpochMs + at, at, notification);
        };
        run_stream(kinds, start, start + segment.seconds * 1000, 7.5 * draw(rng), numbers,
                   [&](std::size_t, double sensor_ms, Bytes package) {
                       // A later package means the previous connection event is over, so its
                       // leftover bytes go out first, one interval after it. Packages leave at
                       // whole intervals, so this time is not later than the new package's.
                       if (sensor_ms > tick && !buffer.empty()) send(tick + kTickMs, buffer.size());
                       tick = sensor_ms;
                       const auto frame = sim::concat_frame(package);
                       // Packages of the same event collect in one buffer. With 300 bytes in it,
                       // 244 are sent at once and 56 wait for the next event or for more frames.
                       buffer.insert(buffer.end(), frame.begin(), frame.end());
                       while (buffer.size() >= kChunk) send(sensor_ms, kChunk);
                   });
        // Sends the last leftover when the stream ends; without it the final frames would be cut
        // off. It also moves last_ms, from which the stop event and the next start are reckoned.
        if (!buffer.empty()) send(tick + kTickMs, buffer.size());
        file.event(kEpochMs + last_ms + 10, "stream_stop");
        start = last_ms + 10 + segment.pause_after_s * 1000;
    }
    return file.finish();
}

Written write_tiny_streams(const std::string& path, int streams, double back_ms, double gap_s) {
    const auto kinds = headband_kinds();
    // Relies on the ECG kind being second in headband_kinds.
    const Kind& ecg = kinds[1];
    RecordFile file(path);
    file.config(kEpochMs, headband_config());
    double start = 0;
    std::uint64_t n = 0;
    for (int s = 0; s < streams; ++s) {
        file.event(kEpochMs + start, "stream_start");
        double last = start;
        // Each stream has two packages, leaving 42 and 82 ms after its start without rounding to
        // connection events. `n` grows by 10, the kind's rows, and is not reset between streams,
        // while the index is. The notifications carry no precise time.
        for (std::uint32_t index = 0; index < 2; ++index, n += 10) {
            last = start + 2 + (index + 1) * ecg.period_ms;
            file.notification(kEpochMs + last, last, ecg.package(index, n), false);
        }
        // A positive gap puts the next start after the last package. Otherwise the start goes
        // back: with `back_ms` at 5, a stream starting at 0 ends at 82 and the next begins at 77,
        // so recorded times overlap.
        start = gap_s > 0 ? last + gap_s * 1000 : last - back_ms;
    }
    return file.finish();
}

}  // namespace crafted
