/*
 * Builds small capture files record by record, writes them to a temporary directory and checks
 * what three readers make of them: the info object with its duration, the first and last data
 * times, and the gaps between streams. Each case is a chain of builder calls whose order is the
 * order of records in the file, which the expected results depend on. Timestamps are in
 * milliseconds and durations in seconds, so data at 1000 and 4500 lasts 3.5. The readers report an
 * unusable file as an empty optional, not by throwing.
 */
#include "sensor/capture/capture_info/capture_info.h"

#include "tests/support/capture_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = capture_fixture::Bytes;

// A capture with the shared builder's framing, plus the few shapes these cases need.
class CaptureBytes {
public:
    // Takes any type and payload unchecked, which is how the cases make malformed records such as
    // a 15-byte header. Like the other builder calls it returns a reference to the object, so a
    // chain begun on a temporary is copied into its Case before the temporary goes.
    CaptureBytes& record(uint8_t type, uint64_t ts, const Bytes& payload) {
        _b.record(type, ts, payload);
        return *this;
    }
    CaptureBytes& header(uint64_t first, uint64_t last) {
        _b.header(0, first, last);
        return *this;
    }
    // The address must stay the one duration_of expects.
    CaptureBytes& config(uint64_t ts = 0) {
        _b.config(ts, capture_fixture::replay_config("AA:BB:CC:DD:EE:01"));
        return *this;
    }
    CaptureBytes& data(uint64_t ts) {
        _b.data(ts, Bytes{0x01, 0x02});
        return *this;
    }
    CaptureBytes& event(uint64_t ts, std::string_view name) {
        _b.event(ts, name);
        return *this;
    }
    // A data record whose header is cut short.
    CaptureBytes& cut_data_record() {
        _b.truncated(capture_fixture::REC_DATA, 0, Bytes{1, 2, 3}, 4);
        return *this;
    }
    std::string write(const std::string& name) const {
        // Being static, the directory is made and its removal registered once per process, on the
        // first write; the process id keeps parallel runs apart. The exit handler builds the path
        // again because std::atexit takes a plain function, which cannot capture it.
        static const fs::path dir = [] {
            auto d = fs::temp_directory_path() / ("capture_info_" + std::to_string(::getpid()));
            fs::create_directories(d);
            std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("capture_info_" + std::to_string(::getpid()))); });
            return d;
        }();
        auto path = (dir / name).string();
        _b.write(path);
        return path;
    }

private:
    capture_fixture::CaptureBuilder _b;
};

// Empty when the reader gives no info. The checks inside are EXPECTs, so a mismatch marks the test
// failed but the duration still reaches the caller.
std::optional<sensor::RecordingDuration> duration_of(const CaptureBytes& file, const std::string& name) {
    sensor::RecordingDuration duration;
    auto info = sensor::get_bin_file_info(file.write(name), &duration);
    if (!info) return std::nullopt;
    EXPECT_EQ((*info)["device_mac"], "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(std::prev(info->end()).key(), "replay_duration");  // the one key added, last
    EXPECT_EQ((*info)["replay_duration"].get<double>(), duration.seconds);
    return duration;
}

// The header's span counts only where the data records agree with it: a damaged one (a
// timestamp overwritten) claimed 18446744073709552 s.
TEST(BinFileInfo, DurationFromAHeaderTheDataRecordsAgreeWithElseFromThem) {
    constexpr bool kDisagrees = true;
    // An all-zero, inverted or short header falls back to the data records without counting as a
    // disagreement; only a plausible span that the data contradicts sets the flag, as 63.5 s
    // claimed over 3.5 s of data. Data running backwards gives 0, not a negative duration. In
    // bad_config_first the zeroed configuration is passed over for the next one, which duration_of
    // confirms by its address.
    struct Case {
        const char* name;
        CaptureBytes file;
        double duration;
        bool header_disagrees = false;
    } cases[] = {
        {"closed", CaptureBytes().header(1000, 4500).config().data(1000).data(4500), 3.5},
        {"zero_header", CaptureBytes().header(0, 0).config().data(2000).data(2250), 0.25},
        {"inverted_header", CaptureBytes().header(5000, 4000).config().data(100).data(600), 0.5},
        {"short_header", CaptureBytes().record(3, 0, Bytes(15, 0xff)).config().data(0).data(1000), 1.0},
        {"no_header", CaptureBytes().config().data(10).data(20), 0.01},
        {"no_data", CaptureBytes().config(), 0.0},
        {"decreasing", CaptureBytes().config().data(9000).data(1000), 0.0},
        {"truncated_tail", CaptureBytes().header(0, 0).config().data(100).data(400).cut_data_record(), 0.3},
        {"bad_config_first", CaptureBytes().record(1, 0, Bytes(1024, 0)).config().data(0).data(2000), 2.0},
        {"damaged_last", CaptureBytes().header(1000, ~std::uint64_t{0}).config().data(1000).data(4500), 3.5, kDisagrees},
        {"damaged_first", CaptureBytes().header(0, 4500).config().data(1000).data(4500), 3.5, kDisagrees},
        {"longer_than_data", CaptureBytes().header(1000, 64500).config().data(1000).data(4500), 3.5, kDisagrees},
        {"header_without_data", CaptureBytes().header(1000, 4500).config(), 0.0, kDisagrees},
    };
    for (const auto& c : cases) {
        auto d = duration_of(c.file, c.name);
        // Stops the test here, since the lines below dereference the optional.
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_DOUBLE_EQ(d->seconds, c.duration) << c.name;
        EXPECT_EQ(d->header_disagrees, c.header_disagrees) << c.name;
    }
}

TEST(BinFileInfo, AbsentWithoutAConfigurationOrAFile) {
    EXPECT_FALSE(sensor::get_bin_file_info(""));
    // A directory exists and on Linux can even be opened for reading, so checking either would not
    // be enough to refuse it.
    EXPECT_FALSE(sensor::get_bin_file_info(fs::temp_directory_path().string()));
    EXPECT_FALSE(sensor::get_bin_file_info("/nonexistent/capture.bin"));
    EXPECT_FALSE(sensor::get_bin_file_info(CaptureBytes().write("empty")));
    // A header and data do not make up for a missing configuration.
    EXPECT_FALSE(sensor::get_bin_file_info(CaptureBytes().header(1, 2).data(1).write("no_config")));
}

TEST(BinDataSpan, FirstAndLastDataRecordsInFileOrder) {
    using sensor::BinDataSpan;
    EXPECT_EQ(sensor::scan_bin_data_span(CaptureBytes().config().data(7).write("one")), (BinDataSpan{7, 7}));
    // File order decides, not size: 50 comes first and 30 last although 30 is smaller. The
    // header's 1 to 99 and the type 6 record at 60 have no say.
    EXPECT_EQ(sensor::scan_bin_data_span(
                  CaptureBytes().header(1, 99).data(50).record(6, 60, {'x'}).data(30).write("unsorted")),
              (BinDataSpan{50, 30}));
    EXPECT_EQ(sensor::scan_bin_data_span(CaptureBytes().config().record(6, 5, {'x'}).write("no_data")), std::nullopt);
    EXPECT_EQ(sensor::scan_bin_data_span("/nonexistent/capture.bin"), std::nullopt);
}

// Where a recording began and where its data stopped for a while: a stream that started
// again after data had come.
TEST(BinDataTimeline, TheFirstDataRecordAndEachGapBeforeAStreamThatStartedAgain) {
    using sensor::BinGap;
    // A gap runs from the last data of one stream to the first data of the next, so "restored
    // twice" gives 20 to 2010 and 2020 to 4100, the second without any stop event. A pause alone,
    // 10 to 900 with no new start, is no gap. Data after a stop or disconnect is left out, so the
    // gap after the tail at 31 and 900 still begins at 20. Data before a start yields to the
    // stream's own, 10 rather than 3, but stands when none follows the start.
    struct Case {
        const char* name;
        CaptureBytes file;
        std::uint64_t first_ts;
        std::vector<BinGap> gaps;
    } cases[] = {
        {"one stream", CaptureBytes().config().event(5, "stream_start").data(10).data(20).event(30, "stream_stop"), 10, {}},
        {"restored twice",
         CaptureBytes().config().event(5, "stream_start").data(10).data(20)
             .event(25, "stream_stop").event(2000, "stream_start").data(2010).data(2020)
             .header(0, 0).config(4001).event(4005, "stream_start").data(4100),
         10, {{20, 2010}, {2020, 4100}}},
        {"started before any data", CaptureBytes().event(1, "stream_start").event(2, "stream_start").data(10), 10, {}},
        {"a stop without a new start", CaptureBytes().data(10).event(11, "stream_stop").data(900), 10, {}},
        {"cut short after the start", CaptureBytes().data(10).event(20, "stream_start").cut_data_record(), 10, {}},
        // A universal-stream device answers its battery query in a data record, before the
        // start, and sends a little after the stop: neither is the stream's.
        {"answers before the start, a tail after the stop",
         CaptureBytes().config().data(3).event(5, "stream_start").data(10).data(20).event(30, "stream_stop").data(31)
             .data(900).event(1000, "stream_start").data(1010),
         10, {{20, 1010}}},
        {"a link lost", CaptureBytes().event(5, "stream_start").data(10).event(40, "disconnect").data(41)
             .event(3000, "stream_start").data(3010), 10, {{10, 3010}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one file name, so each must be scanned before the next is written.
        const auto timeline = sensor::scan_bin_data_timeline(c.file.write("timeline"));
        ASSERT_TRUE(timeline.has_value());
        EXPECT_EQ(timeline->first_ts, c.first_ts);
        EXPECT_EQ(timeline->gaps, c.gaps);
    }
    // Without data there is no first timestamp to give, so the result is empty rather than a
    // timeline with no gaps.
    EXPECT_FALSE(sensor::scan_bin_data_timeline(CaptureBytes().config().write("no data")));
    EXPECT_FALSE(sensor::scan_bin_data_timeline("/nonexistent/capture.bin"));
}

}  // namespace
