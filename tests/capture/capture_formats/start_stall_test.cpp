// Captures whose link stalled at the stream's start, or later, converted to the sample table: each
// package is stamped no later than it arrived and no earlier than its sensor made it, the packages
// that did not wait for the stall within a package of their arrival, and every sample where the
// same stream without the stall has it (docs/time_base.md).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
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

class StartStallTable : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kelvana_start_stall_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The sample tables of a capture, by the kind's name.
    std::map<std::string, Table> tables(const StallCapture& c, const std::string& name) {
        const std::string path = (dir_ / (name + ".bin")).string();
        c.capture.write(path);
        sensor::CaptureConversionOptions options;
        options.format = sensor::CaptureFormat::Samples;
        options.replace = true;
        std::map<std::string, Table> out;
        for (const auto& result : sensor::convertCaptures({path}, options)) {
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
            const Table& table = got.at(p.kind->name);
            const auto row = table.find(static_cast<std::int64_t>(p.index) * p.kind->rows);
            ASSERT_NE(row, table.end());
            ASSERT_FALSE(row->second.lost);
            const double stamp = row->second.time;
            const double arrival = static_cast<double>(p.arrival_ms) / 1000.0;
            EXPECT_LE(stamp, arrival + kPrinted);
            EXPECT_GE(stamp, start_s + p.made_s - kPrinted);
            if (!p.stalled) EXPECT_GE(stamp, arrival - p.kind->package_s() - kPrinted);
            // The stall moves no sample: each is where the stream without it has it.
            EXPECT_NEAR(stamp, reference.at(p.kind->name).at(row->first).time, kPrinted);
            ++checked;
        }
        EXPECT_GT(checked, 350);
    }
}

}  // namespace
