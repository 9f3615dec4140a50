// A kind whose first package of a stream is lost is placed where the sensor put its samples, alike
// live, replayed, exported and in the sample table and BDF+ file of its capture
// (docs/time_base.md, "Where a kind's samples begin").
#include <edflib.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ble/sim/packages.h"
#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/data_path/kind_naming/kind_naming.h"
#include "tests/capture/capture_formats/edf_read.h"
#include "tests/worker/worker_replay/replay_rig.h"
#include "tests/worker/worker_replay/sim_stream.h"

namespace sensor::testing {
namespace {

namespace sim = ble::sim;

// Channel 0 of every sample a path delivered, by kind, in order.
struct Row {
    int64_t index;
    double time;
    int64_t raw;
    bool lost;
    bool operator==(const Row&) const = default;
};
struct Rows {
    std::map<SignalKind, std::vector<Row>> kinds;
    std::map<SignalKind, int32_t> lost_packages;  // as the kind's last batch counts them

    void take(const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) {
            if (b->_channelSamples.empty() || b->_channelSamples[0].empty()) continue;
            for (const Sample& s : b->_channelSamples[0])
                kinds[b->_signalKind].push_back({s._sampleIndex, s._absTimeStampInSec, s._rawData, s._isLost});
            lost_packages[b->_signalKind] = b->_lostPackageCount;
        }
    }
};

constexpr SignalKind kKinds[] = {SignalKind::NTF_EEG, SignalKind::NTF_ECG};
constexpr int kRows = 10;  // a package of either, 40 ms at 250 Hz

Rows replayed(const std::string& path, const std::string& mac) {
    ReplayRig rig;
    const Json answer = rig.request(replay_cmd("r1", mac, path, false));
    EXPECT_EQ(answer["success"], true) << answer.dump();
    FramePool pool;
    Rows out;
    out.take(read_batches(*rig.rig, pool, mac, answer.value("published_data_msgs", int64_t(0))));
    return out;
}

Rows exported(const std::string& path) {
    Rows out;
    capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) { out.take(batches); };
    capture_decoding::decode_capture(path, callbacks);
    return out;
}

// What one simulated sensor delivered live, and the capture it recorded, over `streams`
// streams of `notifications` EEG packages' time, after `faults` were set on its sensor; with
// `every_kind`, every kind the sensor has is subscribed to.
struct SimRun {
    Rows live;
    std::string capture;
    std::string mac;
};
SimRun run(const sim::SensorProfile& profile, ConsumerLoop where, bool every_kind, const CaptureFolder& folder,
           const std::string& name, int notifications, int streams,
           const std::function<void(sim::SimSensor&)>& faults) {
    SimRun out;
    SimStream sim(profile, folder.path(""), where);
    sim.on_live = [&](const std::vector<SignalBatchPtr>& b) { out.live.take(b); };
    EXPECT_TRUE(sim.init(25));
    if (every_kind) EXPECT_TRUE(sim.subscribe_every_kind());
    faults(*sim.sensor);
    CaptureBuilder joined;  // the streams' captures one after the other: one capture
    for (int i = 0; i < streams; ++i) {
        const std::string path = folder.path(name + std::to_string(i) + ".bin");
        EXPECT_TRUE(sim.stream(notifications, path));
        for (const auto& r : capture_writer::iter_bin_records(path))
            if (r.record_type != REC_HEADER) joined.record(r.record_type, r.ts_ms, r.payload);
    }
    out.capture = folder.write(name + ".bin", joined);
    out.mac = sim.sensor->address();
    return out;
}
SimRun run(sim::Family family, const CaptureFolder& folder, const std::string& name, int notifications, int streams,
           const std::function<void(sim::SimSensor&)>& faults) {
    return run(sim::SensorProfile::eeg_headband(family), ConsumerLoop::Client, false, folder, name, notifications,
               streams, faults);
}

// The capture's sample table of `kind`: (index, time, lost) a row.
std::vector<Row> sample_table(const std::string& capture, const std::string& out_dir, SignalKind kind) {
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    options.out = out_dir;
    options.replace = true;
    std::vector<Row> rows;
    for (const auto& result : sensor::convertCaptures({capture}, options)) {
        for (const auto& file : result.files) {
            if (file.find("_" + std::string(kind_naming::naming_of(kind).short_name) + ".csv") == std::string::npos)
                continue;
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);  // the header
            while (std::getline(in, line)) {
                // time_s,abs_time_s,sample_index,lost,...
                const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1),
                             d = line.find(',', c + 1);
                rows.push_back({std::stoll(line.substr(b + 1, c - b - 1)), std::stod(line.substr(a + 1, b - a - 1)), 0,
                                line.substr(c + 1, d - c - 1) == "1"});
            }
        }
    }
    return rows;
}

// The BDF+ file of a capture: each signal's physical values by its label, and one digital step.
struct Signal {
    std::vector<double> values;
    double step = 0.0;
};
std::map<std::string, Signal> bdf_signals(const std::string& capture, const std::string& out_dir) {
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Bdf;
    options.out = out_dir;
    options.replace = true;
    std::map<std::string, Signal> out;
    const auto results = sensor::convertCaptures({capture}, options);
    EXPECT_EQ(results.size(), 1u);
    if (results.empty() || results[0].files.empty()) return out;
    capture_formats_test::EdfRead edf(results[0].files[0]);
    for (int s = 0; s < edf.hdr.edfsignals; ++s)
        if (edf.hdr.signalparam[s].smp_in_datarecord > 0) out[edf.label(s)] = {edf.physical(s), edf.step(s)};
    return out;
}

// The values of the first signal whose label starts with `prefix`.
Signal first_signal(const std::map<std::string, Signal>& signals, const std::string& prefix) {
    for (const auto& [label, values] : signals)
        if (label.rfind(prefix, 0) == 0) return values;
    ADD_FAILURE() << "no signal " << prefix;
    return {};
}

const std::vector<Row>& rows_of(const Rows& rows, SignalKind kind) {
    static const std::vector<Row> none;
    const auto it = rows.kinds.find(kind);
    return it == rows.kinds.end() ? none : it->second;
}
int32_t lost_of(const Rows& rows, SignalKind kind) {
    const auto it = rows.lost_packages.find(kind);
    return it == rows.lost_packages.end() ? -1 : it->second;
}

// Where `got` first differs from `want`; empty when they are alike.
std::string first_difference(const std::vector<Row>& got, const std::vector<Row>& want) {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return fmt::format("row {}: index {} at {:.6f}{}, not index {} at {:.6f}{}", i, got[i].index, got[i].time,
                               got[i].lost ? " (lost)" : "", want[i].index, want[i].time, want[i].lost ? " (lost)" : "");
    return got.size() == want.size() ? "" : fmt::format("{} rows, not {}", got.size(), want.size());
}

// Where the sample table's rows of `kind` first differ from the live ones, in order, each at its
// time (printed to the microsecond); the table alone fills a gap of gestures, which no batch
// carries, with lost rows.
std::string table_difference(const std::vector<Row>& table, const std::vector<Row>& live, SignalKind kind) {
    size_t at = 0;
    for (const Row& row : table) {
        if (at < live.size() && row.index == live[at].index && row.lost == live[at].lost) {
            if (std::abs(row.time - live[at].time) > 1e-6)
                return fmt::format("index {} at {:.6f}, live at {:.6f}", row.index, row.time, live[at].time);
            ++at;
        } else if (kind != SignalKind::NTF_GEST || !row.lost) {
            return fmt::format("index {}{} at {:.6f}, not live", row.index, row.lost ? " (lost)" : "", row.time);
        }
    }
    return at == live.size() ? "" : fmt::format("live index {} at {:.6f} not in it", live[at].index, live[at].time);
}

// The live rows of every path agree, of `kinds` (every kind delivered live when empty): replayed,
// exported and the sample table's.
void expect_paths_agree(const SimRun& r, const std::string& out_dir,
                        std::vector<SignalKind> kinds = {std::begin(kKinds), std::end(kKinds)}) {
    const Rows replays = replayed(r.capture, r.mac);
    const Rows exports = exported(r.capture);
    if (kinds.empty()) {
        for (const auto& [kind, rows] : r.live.kinds) kinds.push_back(kind);
        for (const Rows* other : {&replays, &exports})
            for (const auto& [kind, rows] : other->kinds)
                EXPECT_TRUE(r.live.kinds.count(kind)) << signal_kind_name(kind) << " not live";
    }
    for (const auto kind : kinds) {
        SCOPED_TRACE(signal_kind_name(kind));
        const auto& live = rows_of(r.live, kind);
        ASSERT_FALSE(live.empty());
        EXPECT_EQ(first_difference(rows_of(replays, kind), live), "") << "replayed against live";
        EXPECT_EQ(first_difference(rows_of(exports, kind), live), "") << "decoded against live";
        EXPECT_EQ(lost_of(replays, kind), lost_of(r.live, kind));
        EXPECT_EQ(lost_of(exports, kind), lost_of(r.live, kind));
        EXPECT_EQ(table_difference(sample_table(r.capture, out_dir, kind), live, kind), "") << "the sample table";
    }
}

// The first data package's arrival after the capture's stream start, as recorded (ms): the
// universal stream's data comes in 0x55 frames, its answers in 0xAA ones.
uint64_t first_data_ms(const std::string& capture, sim::Family family, uint64_t* start_ms = nullptr) {
    bool started = false;
    for (const auto& r : capture_writer::iter_bin_records(capture)) {
        if (!started && r.record_type == REC_EVENT && std::string(r.payload.begin(), r.payload.end()) == "stream_start") {
            started = true;
            if (start_ms) *start_ms = r.ts_ms;
        }
        if (started && r.record_type == REC_DATA &&
            (family == sim::Family::ZAQ || (!r.payload.empty() && r.payload[0] == 0x55)))
            return r.ts_ms;
    }
    ADD_FAILURE() << "no data in " << capture;
    return 0;
}

// One stream of each headband, with the first package of some kinds dropped by the sensor: what
// arrives is placed as the stream without the fault has it, the dropped package's samples lost in
// their place, in the live batches, a replay, the conversions' decoding, the sample table and the
// BDF+ file. The first arrival is a later package's only when every kind lost its first: the
// packages that did arrive say by their indices how far into the stream they lie, so the stream's
// samples stay where they are without the loss.
TEST(FirstPackageTimes, AKindWhoseFirstPackageIsLostIsPlacedAsTheSensorSentIt) {
    struct Case {
        const char* name;
        std::vector<uint8_t> dropped;  // kinds whose first package the sensor loses
        bool every_kind;
    } cases[] = {
        {"ECG's first package lost", {sim::kind::ECG}, false},
        {"EEG's, the device's first, lost", {sim::kind::EEG}, false},
        {"every kind's first package lost",
         {sim::kind::EEG, sim::kind::ECG, sim::kind::BRTH, sim::kind::IMPEDANCE, sim::kind::IMU},
         true},
    };
    constexpr int kNotifications = 30;
    for (const auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        CaptureFolder folder;
        const SimRun whole = run(family, folder, "whole", kNotifications, 1, [](sim::SimSensor&) {});
        const auto whole_bdf = bdf_signals(whole.capture, folder.path(""));
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(family == sim::Family::ZAQ ? "ZAQ, " : "RFSTAR, ") + c.name);
            const SimRun lossy = run(family, folder, "lossy" + std::to_string(n++), kNotifications, 1,
                                     [&](sim::SimSensor& sensor) {
                                         for (const uint8_t k : c.dropped) sensor.inject({sim::PackageAction::Drop, k, 0});
                                     });
            const double shift_s =
                (double(first_data_ms(lossy.capture, family)) - double(first_data_ms(whole.capture, family))) / 1000.0;
            if (c.every_kind) {
                // The next notification with data: the universal stream's comes at a flush.
                EXPECT_GT(shift_s, 0.0);
                EXPECT_LE(shift_s, 0.040 + 1e-9);
            } else {
                EXPECT_EQ(shift_s, 0.0);
            }
            for (const auto kind : kKinds) {
                SCOPED_TRACE(signal_kind_name(kind));
                const bool dropped = std::count(c.dropped.begin(), c.dropped.end(), static_cast<uint8_t>(kind)) > 0;
                const auto& want = rows_of(whole.live, kind);
                const auto& got = rows_of(lossy.live, kind);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].index, want[i].index) << i;
                    EXPECT_NEAR(got[i].time, want[i].time, 1e-6) << i;
                    EXPECT_EQ(got[i].lost, dropped && i < kRows) << i;
                    if (!got[i].lost) EXPECT_EQ(got[i].raw, want[i].raw) << i;
                }
                EXPECT_EQ(lost_of(lossy.live, kind), dropped ? 1 : 0);
            }
            expect_paths_agree(lossy, folder.path(""));
            // The BDF+ file, whose origin is the stream's start in both: each signal's values
            // where the whole stream's file has them, the lost package's as the fill's 0. Sample
            // 0 lies the first arrival after the start.
            if (c.every_kind) continue;
            uint64_t start_ms = 0;
            const uint64_t first_ms = first_data_ms(lossy.capture, family, &start_ms);
            // (Sample 0 goes in the place whose period holds it.)
            const auto first = static_cast<size_t>(std::floor(double(first_ms - start_ms) * 250 / 1000));
            const auto lossy_bdf = bdf_signals(lossy.capture, folder.path(""));
            for (const auto kind : kKinds) {
                const std::string label(signal_kind_name(kind).substr(4));
                SCOPED_TRACE(label);
                const bool dropped = std::count(c.dropped.begin(), c.dropped.end(), static_cast<uint8_t>(kind)) > 0;
                const Signal w = first_signal(whole_bdf, label);
                const Signal g = first_signal(lossy_bdf, label);
                ASSERT_GT(w.values.size(), size_t(kRows + 100));
                ASSERT_EQ(g.values.size(), w.values.size());
                const double step = std::max(w.step, g.step);
                for (size_t i = 0; i < w.values.size(); ++i)
                    EXPECT_NEAR(g.values[i], dropped && i >= first && i < first + kRows ? 0.0 : w.values[i], step) << i;
            }
        }
    }
}

// The data context's consumer on a loop of its own may decode a notification the moment it is
// queued: the universal stream's never waits for the client's turn, and the start's answer, just
// before the first data, has it awake. With the device's first package (the EEG's, the EMG's)
// lost, the first notification brings the other kinds' first packages whole. They, and every
// sample after them, are timed as the capture times them: replayed, decoded and in its sample
// table, kind by kind, with first packages lost and with packages lost at random after them.
TEST(FirstPackageTimes, AConsumerThatDecodesAtOnceTimesTheFirstPackagesAsTheCapture) {
    struct Case {
        const char* name;
        sim::SensorProfile profile;
        std::vector<uint8_t> dropped;  // kinds whose first package the sensor loses
        double loss;                   // then, at random, in every stream
        int streams;
    } cases[] = {
        {"RFSTAR headband, EEG's first lost", sim::SensorProfile::eeg_headband(sim::Family::RFSTAR), {sim::kind::EEG},
         0, 1},
        {"RFSTAR headband, EEG's and ECG's first lost, then 20 % loss",
         sim::SensorProfile::eeg_headband(sim::Family::RFSTAR), {sim::kind::EEG, sim::kind::ECG}, 0.2, 6},
        {"ZAQ headband, EEG's first lost", sim::SensorProfile::eeg_headband(sim::Family::ZAQ), {sim::kind::EEG}, 0, 1},
        {"ZAQ headband, EEG's and ECG's first lost, then 20 % loss", sim::SensorProfile::eeg_headband(sim::Family::ZAQ),
         {sim::kind::EEG, sim::kind::ECG}, 0.2, 6},
        {"armband, EMG's first lost", sim::SensorProfile::emg_armband(), {sim::kind::EMG}, 0, 1},
        {"armband, EMG's and IMU's first lost, then 20 % loss", sim::SensorProfile::emg_armband(),
         {sim::kind::EMG, sim::kind::IMU}, 0.2, 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFolder folder;
        const SimRun r = run(c.profile, ConsumerLoop::OwnAtOnce, true, folder, "at_once" + std::to_string(n++), 30,
                             c.streams,
                             [&](sim::SimSensor& sensor) {
                                 for (const uint8_t k : c.dropped) sensor.inject({sim::PackageAction::Drop, k, 0});
                                 sim::RandomFaults faults;
                                 faults.loss = c.loss;
                                 faults.seed = 5;
                                 sensor.set_random_faults(faults);
                             });
        EXPECT_GE(r.live.kinds.size(), 4u);  // every kind of the sensor, each compared below
        expect_paths_agree(r, folder.path(""), {});
    }
}

// A kind heard only from some way into the stream (its first 20 packages taken out of a capture
// whose sensor counted them): replayed and exported, its samples are those of the whole capture,
// at their indices and times, the 20 packages before them lost.
TEST(FirstPackageTimes, AKindHeardLateIsPlacedWhereItsIndexSays) {
    CaptureFolder folder;
    const SimRun whole = run(sim::Family::ZAQ, folder, "whole", 30, 1, [](sim::SimSensor&) {});
    constexpr int kMissing = 20;  // 0.8 s of ECG
    CaptureBuilder late;
    for (const auto& r : capture_writer::iter_bin_records(whole.capture)) {
        const bool early_ecg = r.record_type == REC_DATA && r.payload.size() > 3 && r.payload[0] == sim::kind::ECG &&
                               (r.payload[1] | (r.payload[2] << 8)) < kMissing;
        if (!early_ecg) late.record(r.record_type, r.ts_ms, r.payload);
    }
    const std::string path = folder.write("late.bin", late);
    for (const Rows& got : {replayed(path, whole.mac), exported(path)}) {
        EXPECT_TRUE(rows_of(got, SignalKind::NTF_EEG) == rows_of(whole.live, SignalKind::NTF_EEG));
        const auto& want = rows_of(whole.live, SignalKind::NTF_ECG);
        const auto& ecg = rows_of(got, SignalKind::NTF_ECG);
        ASSERT_EQ(ecg.size(), want.size());
        for (size_t i = 0; i < ecg.size(); ++i) {
            EXPECT_EQ(ecg[i].index, want[i].index) << i;
            EXPECT_NEAR(ecg[i].time, want[i].time, 1e-6) << i;
            EXPECT_EQ(ecg[i].lost, i < size_t(kMissing * kRows)) << i;
            if (!ecg[i].lost) EXPECT_EQ(ecg[i].raw, want[i].raw) << i;
        }
        EXPECT_EQ(lost_of(got, SignalKind::NTF_ECG), kMissing);
    }
}

// Packages lost at random over many short streams: a kind's first package is lost at many starts.
// Every sample holds what the sensor measured at its index (the source gives sample n the value
// n mod 1000), every kind of a stream counts from one origin, and every path agrees.
TEST(FirstPackageTimes, UnderRandomLossEveryKindOfAStreamCountsFromOneOrigin) {
    CaptureFolder folder;
    const SimRun r = run(sim::Family::ZAQ, folder, "random", 6, 16, [](sim::SimSensor& sensor) {
        sim::RandomFaults faults;
        faults.loss = 0.3;
        faults.seed = 11;
        sensor.set_random_faults(faults);
    });
    int late_firsts = 0;  // kinds of a stream whose first package was lost
    std::vector<std::map<SignalKind, double>> origins(1);
    for (const auto kind : kKinds) {
        SCOPED_TRACE(signal_kind_name(kind));
        size_t stream = 0;
        int64_t last = -1;
        for (const Row& row : rows_of(r.live, kind)) {
            if (row.index <= last) ++stream;  // a new stream counts from 0 again
            if (row.index <= last || last < 0) late_firsts += row.lost || row.index > 0;
            last = row.index;
            if (!row.lost) EXPECT_EQ(row.raw % 1000, row.index % 1000) << row.index;
            if (origins.size() <= stream) origins.resize(stream + 1);
            const double origin = row.time - static_cast<double>(row.index) / 250.0;
            const auto [it, first] = origins[stream].try_emplace(kind, origin);
            EXPECT_NEAR(origin, it->second, 1e-6) << "stream " << stream << ", index " << row.index;
        }
    }
    ASSERT_EQ(origins.size(), 16u);
    for (size_t s = 0; s < origins.size(); ++s)
        if (origins[s].size() == 2)
            EXPECT_NEAR(origins[s][SignalKind::NTF_EEG], origins[s][SignalKind::NTF_ECG], 1e-6) << "stream " << s;
    EXPECT_GE(late_firsts, 4);  // the case this is about came up
    expect_paths_agree(r, folder.path(""));
}

// The link stalls at the stream's start while the sensor goes on (its first notifications wait in
// its buffers, all of them or the first 20, the rest lost) and then come in a burst. Live, each EEG
// package is stamped no later than it arrived (its capture record), the packages after the burst
// within a package (and the simulation's 10 ms step) of their arrival, and the stream's origin is
// where the sensor began, as without the stall; replayed, exported and in the sample table alike.
TEST(FirstPackageTimes, AStallAtTheStartMovesNoSample) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stall;
        int kept;
        int notifications = 125;  // of EEG: the stream's length
    } cases[] = {
        {"0.3 s, all kept", std::chrono::milliseconds(300), -1},
        {"1 s, all kept", std::chrono::milliseconds(1000), -1},
        {"3 s, 20 kept", std::chrono::milliseconds(3000), 20},
        // A backlog of more packages than a second brings: the window holds it whole.
        {"12 s, all kept", std::chrono::milliseconds(12000), -1, 450},
    };
    constexpr double kStepS = 0.010;  // the simulation's step: arrivals are stamped at its end
    for (const auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        const bool plain = family == sim::Family::ZAQ;
        CaptureFolder folder;
        const SimRun whole = run(family, folder, "whole", 125, 1, [](sim::SimSensor&) {});
        const auto& whole_eeg = rows_of(whole.live, SignalKind::NTF_EEG);
        ASSERT_FALSE(whole_eeg.empty());
        const double origin = whole_eeg[0].time - static_cast<double>(whole_eeg[0].index) / 250.0;
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(plain ? "ZAQ, " : "RFSTAR, ") + c.name);
            const SimRun r = run(family, folder, "stall" + std::to_string(n++), c.notifications, 1, [&](sim::SimSensor& sensor) {
                sim::LinkFaults faults;
                faults.start_stall = c.stall;
                faults.start_stall_keep = c.kept;
                sensor.set_link_faults(faults);
            });
            const auto& eeg = rows_of(r.live, SignalKind::NTF_EEG);
            ASSERT_FALSE(eeg.empty());
            // Both runs start their stream at the same moment of the simulation. The universal
            // stream's frames complete as its notifications fill, which the burst shifts: within a
            // package and a step.
            const double within = plain ? 1e-6 : 0.040 + kStepS;
            for (const Row& row : eeg)
                ASSERT_NEAR(row.time - static_cast<double>(row.index) / 250.0, origin, within) << row.index;
            if (plain) {
                // One package a notification: its record is its arrival.
                uint64_t start_ms = 0;
                const uint64_t burst_ms = first_data_ms(r.capture, family, &start_ms);
                std::map<int64_t, double> stamps;
                for (const Row& row : eeg) stamps.emplace(row.index, row.time);
                int checked = 0;
                for (const auto& rec : capture_writer::iter_bin_records(r.capture)) {
                    if (rec.record_type != REC_DATA || rec.payload.size() < 3 || rec.payload[0] != sim::kind::EEG) continue;
                    const int64_t index = (rec.payload[1] | (rec.payload[2] << 8)) * int64_t{kRows};
                    const double arrival = static_cast<double>(rec.ts_ms) / 1000.0;
                    ASSERT_TRUE(stamps.count(index)) << index;
                    EXPECT_LE(stamps[index], arrival + 1e-6) << index;
                    if (rec.ts_ms > burst_ms) EXPECT_GE(stamps[index], arrival - 0.040 - kStepS - 1e-6) << index;
                    ++checked;
                }
                EXPECT_GT(checked, 50);
            }
            expect_paths_agree(r, folder.path(""));
        }
    }
}

}  // namespace
}  // namespace sensor::testing
