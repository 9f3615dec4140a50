// Captures whose link stalled at the stream's start, or later, converted to the sample table: each
// package is stamped no later than it arrived and no earlier than its sensor made it, the packages
// that did not wait for the stall within a package of their arrival, and every sample where the
// same stream without the stall has it (docs/time_base.md).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "tests/support/stall_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace capture_fixture;

struct Row {
    double time;
    bool lost;
};
// The sample table of one kind: its rows by sample index.
using Table = std::map<std::int64_t, Row>;

std::int64_t first_row(const StalledPackage& p) { return static_cast<std::int64_t>(p.index) * p.kind->rows; }

// The time a package's first sample has in the tables, when they hold it as a real sample.
std::optional<double> real_stamp(const std::map<std::string, Table>& tables, const StalledPackage& p) {
    const Table& table = tables.at(p.kind->name);
    const auto row = table.find(first_row(p));
    if (row == table.end() || row->second.lost) return std::nullopt;
    return row->second.time;
}

class StartStallTable : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelvana_start_stall_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The sample tables of a capture, by the kind's name, and the conversion's notes.
    std::map<std::string, Table> tables(const StallCapture& c, const std::string& name,
                                         std::vector<std::string>* notes = nullptr) {
        const std::string path = (dir_ / (name + ".bin")).string();
        c.capture.write(path);
        sensor::CaptureConversionOptions options;
        options.format = sensor::CaptureFormat::Samples;
        options.replace = true;
        std::map<std::string, Table> out;
        for (const auto& result : sensor::convertCaptures({path}, options)) {
            if (notes) notes->insert(notes->end(), result.notes.begin(), result.notes.end());
            for (const auto& file : result.files) {
                std::ifstream in(file);
                std::string line;
                std::getline(in, line);  // time_s,abs_time_s,sample_index,lost,...
                Table& table = out[file.substr(file.rfind('_') + 1, 3)];
                while (std::getline(in, line)) {
                    const size_t a = line.find(','), b = line.find(',', a + 1), d = line.find(',', b + 1);
                    table[std::stoll(line.substr(b + 1, d - b - 1))] = {std::stod(line.substr(a + 1, b - a - 1)),
                                                                        line.substr(d + 1, 1) == "1"};
                }
            }
        }
        return out;
    }
    fs::path dir_;
};

TEST_F(StartStallTable, EachPackageIsStampedBetweenWhenItsSensorMadeItAndItsArrival) {
    struct Case {
        const char* name;
        std::vector<Stall> stalls;
    } cases[] = {
        {"no stall", {}},
        {"0.3 s at the start, all kept", {{0.0, 0.3}}},
        {"1 s at the start, all kept", {{0.0, 1.0}}},
        {"3 s at the start, 20 kept, the rest lost", {{0.0, 3.0, 20}}},
        {"1 s 8 s in, all kept", {{8.0, 1.0}}},
        {"0.3 s at the start and 3 s 8 s in, 20 kept", {{0.0, 0.3}, {8.0, 3.0, 20}}},
    };
    const StallCaptureSetup plain;
    const auto reference = tables(stall_capture(plain), "reference");
    ASSERT_EQ(reference.size(), 2u);
    const double start_s = static_cast<double>(plain.start_ms) / 1000.0;
    constexpr double kPrinted = 1e-6;  // the table's microseconds
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallCaptureSetup setup;
        setup.stalls = c.stalls;
        const StallCapture capture = stall_capture(setup);
        const auto got = tables(capture, "stall" + std::to_string(n++));
        ASSERT_EQ(got.size(), 2u);
        int checked = 0;
        for (const StalledPackage& p : capture.packages) {
            if (p.lost) continue;
            SCOPED_TRACE(fmt::format("{} package {}", p.kind->name, p.index));
            const auto found = real_stamp(got, p);
            ASSERT_TRUE(found) << "no real row for the package's first sample";
            const double stamp = *found;
            const double arrival = static_cast<double>(p.arrival_ms) / 1000.0;
            EXPECT_LE(stamp, arrival + kPrinted);
            EXPECT_GE(stamp, start_s + p.made_s - kPrinted);
            if (!p.stalled) EXPECT_GE(stamp, arrival - p.kind->package_s() - kPrinted);
            // The stall moves no sample: each is where the stream without it has it.
            EXPECT_NEAR(stamp, reference.at(p.kind->name).at(first_row(p)).time, kPrinted);
            ++checked;
        }
        EXPECT_GT(checked, 350);
    }
}

// What a stream's first seconds may bring besides one stall: two stalls whose backlogs drain a
// notification at a time, the second before the first has drained; a long stall whose backlog the
// sensor keeps; the host's clock set back inside the first second; a kind whose count did not start
// again. Each package is stamped no earlier than its sensor made it and, where the arrivals kept the
// stream's pace, no later than it truly came and where the stream without these has it; where they
// never did within what the kit holds, the conversion's notes say so.
TEST_F(StartStallTable, EveryStreamIsTimedFromItsOnTimePackagesWhateverItsFirstSecondsBring) {
    struct Case {
        const char* name;
        StallCaptureSetup setup;
        bool unsettled = false;  // the notes say the times may be late
        bool beyond_hold = false;  // the backlog is more than the kit holds for the stream's time base
        // A kind whose count did not start again is placed where a count from 0 puts it; otherwise
        // it is held at the start (late).
        bool recounted = false;
    };
    auto two_stalls = [](double between_s, double drain_s, int kept = -1) {
        StallCaptureSetup s;
        s.stalls = {{0.0, 1.0, kept}, {1.0 + between_s, 1.0, kept}};
        s.drain_s = drain_s;
        return s;
    };
    auto long_stall = [](double stall_s, double drain_s) {
        StallCaptureSetup s;
        s.seconds = stall_s + 6.0;
        s.stalls = {{0.0, stall_s}};
        s.drain_s = drain_s;
        return s;
    };
    auto clock_step = [](double at_s, double step_s) {
        StallCaptureSetup s;
        s.clock_steps = {{at_s, step_s}};
        return s;
    };
    auto counted_from = [](int acc_first, int eeg_first = 0) {
        StallCaptureSetup s;
        s.acc_first_index = acc_first;
        s.eeg_first_index = eeg_first;
        return s;
    };
    const std::vector<Case> cases = {
        {"two stalls, 0.5 ms drain, 0.02 s apart", two_stalls(0.02, 0.0005)},
        {"two stalls, 0.5 ms drain, 0.04 s apart", two_stalls(0.04, 0.0005)},
        {"two stalls, 2 ms drain, 0.05 s apart", two_stalls(0.05, 0.002)},
        {"two stalls, 2 ms drain, 0.1 s apart", two_stalls(0.1, 0.002)},
        {"two stalls, 2 ms drain, 0.2 s apart", two_stalls(0.2, 0.002)},
        {"two stalls, 20 kept, 2 ms drain, 0.01 s apart", two_stalls(0.01, 0.002, 20)},
        {"12 s stall, all kept, in a burst", long_stall(12.0, 0.0)},
        {"40 s stall, all kept, 0.5 ms drain", long_stall(40.0, 0.0005)},
        // About 36 KB of samples a second: the hold is full 7 minutes into the backlog.
        {"8 min stall, all kept, in a burst", long_stall(480.0, 0.0), true, true},
        // (Steps back are seen where a notification then comes before the one before it.)
        {"the clock 10 ms back at 0.76 s, between notifications 6 ms apart", clock_step(0.760, 0.01), true},
        {"the clock 30 ms back at 0.518 s, between notifications 8 ms apart", clock_step(0.518, 0.03), true},
        {"the clock 60 ms back at 0.5 s", clock_step(0.5, 0.06), true},
        {"the clock 0.3 s back at 0.5 s", clock_step(0.5, 0.3), true},
        {"the clock 1 s back at 0.5 s", clock_step(0.5, 1.0), true},
        {"the clock 1 s back at 5 s", clock_step(5.0, 1.0)},
        {"the accelerometer's count from 5", counted_from(5)},
        {"the accelerometer's count from 9", counted_from(9)},
        // Its packages then come a package earlier, for their place, than the EEG's: not yet before
        // the start.
        {"the accelerometer's count from 1", counted_from(1), false, false, true},
        {"the EEG's count from 1", counted_from(0, 1), false, false, true},
        {"two stalls, 0.02 s apart, the accelerometer's count from 5",
         [&] {
             auto s = two_stalls(0.02, 0.0005);
             s.acc_first_index = 5;
             return s;
         }()},
    };
    const double start_s = static_cast<double>(StallCaptureSetup{}.start_ms) / 1000.0;
    constexpr double kPrinted = 1e-6;  // the table's microseconds
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same stream without what its first seconds brought.
        StallCaptureSetup plain;
        plain.seconds = c.setup.seconds;
        const auto reference = tables(stall_capture(plain), "reference" + std::to_string(n));
        ASSERT_EQ(reference.size(), 2u);
        const StallCapture capture = stall_capture(c.setup);
        std::vector<std::string> notes;
        const auto got = tables(capture, "shape" + std::to_string(n++), &notes);
        ASSERT_EQ(got.size(), 2u);
        const bool said = std::any_of(notes.begin(), notes.end(),
                                      [](const std::string& note) { return note.find("may be late") != std::string::npos; });
        EXPECT_EQ(said, c.unsettled);
        int checked = 0;
        std::map<int, double> first_late;
        for (const StalledPackage& p : capture.packages) {
            if (p.lost) continue;
            SCOPED_TRACE(fmt::format("{} package {}", p.kind->name, p.index));
            const auto found = real_stamp(got, p);
            ASSERT_TRUE(found) << "no real row for the package's first sample";
            const double stamp = *found;
            EXPECT_GE(stamp, start_s + p.made_s - kPrinted);
            // A count that did not start again puts its kind where a count from 0 would, or late,
            // never earlier than its sensor made it, and no other kind anywhere else.
            const int first = p.kind == &kStallAcc ? c.setup.acc_first_index : c.setup.eeg_first_index;
            if (first != 0 && !c.recounted) continue;
            const std::int64_t unmoved = static_cast<std::int64_t>(p.index - first) * p.kind->rows;
            ++checked;
            // Beyond the hold, every sample is late alike, by what the held backlog could not tell.
            if (c.beyond_hold) {
                const double late = stamp - reference.at(p.kind->name).at(unmoved).time;
                EXPECT_NEAR(late, first_late.try_emplace(0, late).first->second, kPrinted);
                continue;
            }
            EXPECT_LE(stamp, static_cast<double>(p.came_ms) / 1000.0 + kPrinted);
            EXPECT_NEAR(stamp, reference.at(p.kind->name).at(unmoved).time, kPrinted);
        }
        EXPECT_GT(checked, 150);
    }
}

}  // namespace
