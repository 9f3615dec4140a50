// Captures in which a few packages carry a wrong index (damaged, or copies sent again seconds
// later): every output holds what the same capture without those packages holds, value by value,
// so a wrong index costs at most its own package and never takes a real package's place. A
// headband's EEG and ECG (two-byte indices, 40 ms packages) and an accelerometer (a one-byte index
// that comes round every 256 packages, 15 s), with a real loss of 60 EEG packages among them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "tests/capture/capture_formats/edf_read.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace capture_fixture;

constexpr std::uint64_t T0 = 1'700'000'000'000;

struct Kind {
    const char* name;
    std::uint8_t code;
    int index_bytes;
    int rows, channels;
    int package_ms;
};
constexpr Kind kEeg{"EEG", 0x10, 2, 10, 2, 40};
constexpr Kind kEcg{"ECG", 0x11, 2, 10, 1, 40};
constexpr Kind kAcc{"ACC", 0x01, 1, 3, 3, 60};
const Kind* const kKinds[] = {&kEeg, &kEcg, &kAcc};

// One package as sent: its kind, its number in its stream, the index it carries and when it came.
struct Sent {
    const Kind* kind;
    int number;
    int index;
    std::uint64_t at_ms;
};

Bytes bytes_of(const Sent& s) {
    Bytes p{s.kind->code, static_cast<std::uint8_t>(s.index & 0xFF)};
    if (s.kind->index_bytes == 2) p.push_back(static_cast<std::uint8_t>((s.index >> 8) & 0xFF));
    // Values of the package's own number: a package decoded in another's place shows.
    for (int r = 0; r < s.kind->rows; ++r)
        for (int c = 0; c < s.kind->channels; ++c) {
            const int v = s.number * 7 + r * 3 + c * 50;
            if (s.kind == &kAcc) {
                append_le(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(v % 30000)), 2);
            } else {
                p.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
        }
    return p;
}

nlohmann::ordered_json headband_config() {
    SlotConfig eeg;
    eeg.package_sample_count = eeg.min_package_sample_count = kEeg.rows;
    SlotConfig ecg{1, 17, 250.0, 1, kEcg.rows, kEcg.rows, 2, 8, 0, 0x1, 0.1};
    SlotConfig acc{2, 1, 50.0, 3, kAcc.rows, kAcc.rows, 1, 16, 1, 0x7, 0.001};
    auto config = replay_config("C0:4B:10:00:00:01", {eeg, ecg, acc});
    config["feature_map"] = 0x400000 | 0x800000 | 0x40;
    config["is_new_emg"] = true;  // the family whose losses are counted and filled
    return config;
}

// A clean stream of `seconds` started at `start`: each kind's packages in turn, arriving a few ms
// after they were made.
std::vector<Sent> clean_stream(int seconds, std::uint64_t start = T0) {
    std::vector<Sent> out;
    for (const Kind* k : kKinds)
        for (int n = 0; (n + 1) * k->package_ms <= seconds * 1000; ++n) {
            const std::uint64_t at = start + 30 + std::uint64_t(n + 1) * std::uint64_t(k->package_ms) +
                                     std::uint64_t(5 + (n * 7 + k->code) % 9);
            out.push_back({k, n, n % (k->index_bytes == 2 ? 65536 : 256), at});
        }
    std::stable_sort(out.begin(), out.end(), [](const Sent& a, const Sent& b) { return a.at_ms < b.at_ms; });
    return out;
}

// Streams one after the other, each started 30 ms before its first package arrives could be made
// and stopped 100 ms after its last arrived.
void write_capture(const std::vector<std::vector<Sent>>& streams, const std::string& path) {
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, headband_config());
    for (const auto& stream : streams) {
        c.event(stream.front().at_ms - 40, "stream_start");
        for (const Sent& s : stream) c.data(s.at_ms, bytes_of(s));
        c.event(stream.back().at_ms + 100, "stream_stop");
    }
    c.write(path);
}

Sent* find(std::vector<Sent>& stream, const Kind& kind, int number) {
    for (Sent& s : stream)
        if (s.kind == &kind && s.number == number) return &s;
    return nullptr;
}

void remove(std::vector<Sent>& stream, const Kind& kind, int number) {
    stream.erase(std::remove_if(stream.begin(), stream.end(),
                                [&](const Sent& s) { return s.kind == &kind && s.number == number; }),
                 stream.end());
}

// A damage: what it does to the stream, and what the stream without the damaged packages is.
struct Damage {
    const Kind* kind;
    int number;
    int offset;       // added to the package's index (its copy's, for a copy)
    int copy_later_ms;  // above 0: a copy of the package comes again this much later, the package kept
    int burst = 1;      // copies of this many packages from `number` on, all at once
};

void apply(std::vector<Sent>& damaged, std::vector<Sent>& reference, const Damage& d) {
    Sent* s = find(damaged, *d.kind, d.number);
    ASSERT_NE(s, nullptr);
    const int span = d.kind->index_bytes == 2 ? 65536 : 256;
    if (d.copy_later_ms > 0) {
        const std::uint64_t at = s->at_ms + std::uint64_t(d.copy_later_ms);
        for (int k = 0; k < d.burst; ++k) {
            Sent copy = *find(damaged, *d.kind, d.number + k);
            copy.at_ms = at;
            copy.index = ((copy.index + d.offset) % span + span) % span;
            damaged.insert(std::upper_bound(damaged.begin(), damaged.end(), copy,
                                            [](const Sent& a, const Sent& b) { return a.at_ms < b.at_ms; }),
                           copy);
        }
        return;
    }
    s->index = ((s->index + d.offset) % span + span) % span;
    remove(reference, *d.kind, d.number);
}

class DamagedIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelvana_damaged_index_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> expect_outputs_alike() const;

    std::vector<std::string> convert(const std::string& capture, sensor::CaptureFormat format) const {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.replace = true;
        const auto results = sensor::convertCaptures({capture}, options);
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? std::vector<std::string>{} : results[0].files;
    }
    fs::path dir_;
};

std::vector<std::string> lines_of(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The sample table's lost flag of a row (time_s,abs_time_s,sample_index,lost,...).
bool lost_row(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) at = line.find(',', at) + 1;
    return line.compare(at, 2, "1,") == 0;
}

// The sample table's sample_index of a row.
long sample_index_of(const std::string& line) {
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) at = line.find(',', at) + 1;
    return std::stol(line.substr(at, line.find(',', at) - at));
}

// Rows of the damaged table that hold another package's values, and real rows of the reference
// the damaged table lost.
struct TableDiff {
    long replaced = 0;
    long dropped = 0;
};

TableDiff diff(const std::vector<std::string>& damaged, const std::vector<std::string>& reference) {
    TableDiff d;
    for (std::size_t i = 1; i < reference.size(); ++i) {
        if (lost_row(reference[i])) continue;
        if (i >= damaged.size() || lost_row(damaged[i]))
            ++d.dropped;
        else if (damaged[i] != reference[i])
            ++d.replaced;
    }
    return d;
}

// Where two sequences first differ ("" when they are equal), short enough to read in a failure.
template <typename T>
std::string first_difference(const std::vector<T>& got, const std::vector<T>& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!(got[i] == want[i]))
            return "first differs at " + std::to_string(i) + ": " + ::testing::PrintToString(got[i]) + " against " +
                   ::testing::PrintToString(want[i]);
    return got.size() == want.size() ? ""
                                     : "sizes " + std::to_string(got.size()) + " against " + std::to_string(want.size());
}

// Channel 0 of each kind as the decoder delivers it: (index, time, raw value, lost) per sample.
using Delivered = std::map<sensor::SignalKind, std::vector<std::tuple<std::int64_t, double, std::int64_t, bool>>>;

Delivered delivered(const std::string& capture) {
    Delivered out;
    sensor::capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<sensor::SignalBatchPtr>& batches) {
        for (const auto& b : batches)
            for (const sensor::Sample& s : b->_channelSamples.at(0))
                out[b->_signalKind].emplace_back(s._sampleIndex, s._absTimeStampInSec, s._rawData, s._isLost);
    };
    sensor::capture_decoding::decode_capture(capture, callbacks);
    return out;
}

// The sample tables, BDF+ and the decoder's delivery of damaged.bin against those of
// reference.bin, value by value; the reference's sample tables.
std::vector<std::string> DamagedIndexTest::expect_outputs_alike() const {
    const auto tables = convert(path("damaged.bin"), sensor::CaptureFormat::Samples);
    const auto reference_tables = convert(path("reference.bin"), sensor::CaptureFormat::Samples);
    EXPECT_EQ(tables.size(), 3u);
    EXPECT_EQ(reference_tables.size(), tables.size());
    for (std::size_t f = 0; f < std::min(tables.size(), reference_tables.size()); ++f) {
        SCOPED_TRACE(tables[f]);
        const auto got = lines_of(tables[f]);
        const auto want = lines_of(reference_tables[f]);
        const TableDiff d = diff(got, want);
        EXPECT_EQ(fmt::format("{} rows replaced, {} dropped", d.replaced, d.dropped), "0 rows replaced, 0 dropped");
        EXPECT_EQ(first_difference(got, want), "");
    }

    const auto bdf = convert(path("damaged.bin"), sensor::CaptureFormat::Bdf);
    const auto reference_bdf = convert(path("reference.bin"), sensor::CaptureFormat::Bdf);
    EXPECT_FALSE(bdf.empty());
    EXPECT_EQ(bdf.size(), reference_bdf.size());
    for (std::size_t f = 0; f < std::min(bdf.size(), reference_bdf.size()); ++f) {
        capture_formats_test::EdfRead got(bdf[f]), want(reference_bdf[f]);
        EXPECT_EQ(got.hdr.edfsignals, want.hdr.edfsignals);
        for (int s = 0; s < std::min(got.hdr.edfsignals, want.hdr.edfsignals); ++s)
            EXPECT_EQ(first_difference(got.digital(s), want.digital(s)), "") << got.label(s);
        EXPECT_EQ(got.annotations(), want.annotations());
    }

    const Delivered live = delivered(path("damaged.bin")), reference_live = delivered(path("reference.bin"));
    EXPECT_EQ(live.size(), reference_live.size());
    for (const auto& [kind, samples] : reference_live) {
        const auto it = live.find(kind);
        EXPECT_EQ(first_difference(it == live.end() ? decltype(samples){} : it->second, samples), "")
            << static_cast<int>(kind);
    }
    return reference_tables;
}

// Each shape of damage, in a 60 s capture that also lost EEG packages in a row up to package 1059
// (an index jump that is real, 60 packages unless a case says more): the sample table, BDF+ and the
// decoder's delivery of the damaged capture equal those of the capture without the damaged
// packages, and every real EEG package of the reference is at its place.
TEST_F(DamagedIndexTest, APackageWithAWrongIndexCostsAtMostItself) {
    struct Case {
        const char* name;
        std::vector<Damage> damage;
        int real_loss = 60;
    } cases[] = {
        {"EEG package 500 carries index 550", {{&kEeg, 500, 50, 0}}},
        {"EEG package 500 carries index 599", {{&kEeg, 500, 99, 0}}},
        {"indices far off on every kind",
         {{&kEeg, 300, 30000, 0}, {&kEcg, 310, 101, 0}, {&kEcg, 900, -5000, 0}, {&kAcc, 200, 128, 0},
          {&kAcc, 600, 101, 0}, {&kEeg, 1200, -50, 0}}},
        {"two wrong indices in a row, and one on the package after a real loss",
         {{&kEeg, 700, 40, 0}, {&kEeg, 701, 20000, 0}, {&kEeg, 1061, 77, 0}, {&kAcc, 400, 60, 0},
          {&kAcc, 401, 150, 0}}},
        {"copies sent again 5 s later, four of them in a row",
         {{&kEeg, 200, 0, 5000}, {&kEcg, 400, 0, 5000}, {&kEcg, 401, 0, 5000}, {&kEeg, 1100, 0, 5000},
          {&kEeg, 1300, 0, 5000}, {&kEeg, 1301, 0, 5000}, {&kEeg, 1302, 0, 5000}, {&kEeg, 1303, 0, 5000}}},
        // 133 packages behind: ahead of the count by more than a loss, as a one-byte index reads it.
        {"accelerometer copies sent again 8 s later", {{&kAcc, 150, 0, 8000}, {&kAcc, 520, 0, 8000}}},
        // Copies in a burst, no package of their kind between them, 125 packages behind.
        {"a burst of 3 EEG copies 5 s late", {{&kEeg, 1200, 0, 5000, 3}}},
        {"a burst of 5 EEG copies 5 s late", {{&kEeg, 1200, 0, 5000, 5}}},
        {"a burst of 15 EEG copies 5 s late", {{&kEeg, 1200, 0, 5000, 15}}},
        {"bursts of 5 ECG and accelerometer copies", {{&kEcg, 400, 0, 5000, 5}, {&kAcc, 150, 0, 8000, 5}}},
        {"150 EEG packages really lost", {}, 150},
        {"1000 EEG packages really lost, then a burst of 15 copies", {{&kEeg, 1200, 0, 5000, 15}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> damaged = clean_stream(60);
        for (int n = 1060 - c.real_loss; n < 1060; ++n) remove(damaged, kEeg, n);  // a real loss
        std::vector<Sent> reference = damaged;
        for (const Damage& d : c.damage) apply(damaged, reference, d);
        write_capture({damaged}, path("damaged.bin"));
        write_capture({reference}, path("reference.bin"));

        const auto reference_tables = expect_outputs_alike();
        ASSERT_FALSE(reference_tables.empty());
        // The reference itself: the real loss and each damaged package's removal are lost rows,
        // and every other row is real, numbered by its package's place.
        const auto eeg_table = lines_of(reference_tables[0]);
        ASSERT_NE(reference_tables[0].find("EEG"), std::string::npos);
        long lost = std::count_if(eeg_table.begin() + 1, eeg_table.end(), lost_row);
        long removed = 0;
        for (const Damage& d : c.damage) removed += d.kind == &kEeg && d.copy_later_ms == 0;
        EXPECT_EQ(lost, (c.real_loss + removed) * kEeg.rows);
        EXPECT_EQ(long(eeg_table.size()) - 1, 1500 * kEeg.rows);
        EXPECT_EQ(sample_index_of(eeg_table.back()), 1500 * kEeg.rows - 1);
    }
}

// A wrong index at a stream's end and at the start of the next, started again at once: the end
// takes what waits but the package its followers overtook, and the new stream's count decides
// alone. Two streams of 10 s, the second begun 1 ms after the first's stop.
TEST_F(DamagedIndexTest, AWrongIndexAtAStreamsEndOrAtTheNextStartCostsAtMostItself) {
    struct Case {
        const char* name;
        std::vector<Damage> first, second;
    } cases[] = {
        {"the first stream's last package but one", {{&kEeg, 248, 50, 0}}, {}},
        {"the first stream's last packages but two and one, on every kind",
         {{&kEeg, 247, 50, 0}, {&kEcg, 248, 30000, 0}, {&kAcc, 164, 120, 0}}, {}},
        {"the second stream's second package", {}, {{&kEeg, 1, 60, 0}, {&kAcc, 1, 128, 0}}},
        {"both", {{&kEeg, 248, 99, 0}}, {{&kEcg, 1, 50, 0}, {&kEeg, 2, 40000, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> first = clean_stream(10), first_reference = first;
        for (const Damage& d : c.first) apply(first, first_reference, d);
        const std::uint64_t restart = first.back().at_ms + 101;
        std::vector<Sent> second = clean_stream(10, restart + 40), second_reference = second;
        for (const Damage& d : c.second) apply(second, second_reference, d);
        write_capture({first, second}, path("damaged.bin"));
        write_capture({first_reference, second_reference}, path("reference.bin"));
        expect_outputs_alike();
    }
}

}  // namespace
