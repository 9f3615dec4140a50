// The recorder over the capture writer: what each seam call puts in the file, where
// finalize leaves the capture, and what happens when the disk does not cooperate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tests/capture/capture_recording/recording_test_support.h"
#include "tests/capture/capture_writer/capture_test_support.h"

namespace {

using namespace recording_test;
namespace cr = sensor::capture_recording;
namespace cw = sensor::capture_writer;
using Json = nlohmann::ordered_json;

constexpr const char* kMac = "C0:FF:EE:00:00:01";

cr::CaptureRecordingOptions in(const TempDir& dir) {
    cr::CaptureRecordingOptions options;
    options.temp_root = dir / "tmp";
    return options;
}

TEST(ResponseRecordPayload, PutsTheResponseCodeBeforeTheCommand) {
    struct Case {
        Bytes body, payload;
    };
    const Case cases[] = {
        {{0x10, 0x00}, {0x00, 0x10}},
        {{0x07, 0x00, 0x57}, {0x00, 0x07, 0x57}},
        {{0x21, 0x03, 0x01, 0x02}, {0x03, 0x21, 0x01, 0x02}},
        {{0x10}, {0x10}},  // malformed bodies are kept as they came
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(cr::response_record_payload(c.body), c.payload);
}

TEST(BinCaptureRecorder, EverySeamCallBecomesItsRecordWithTheClientsTime) {
    TempDir dir("seam");
    const Json config = {{"device_mac", kMac}, {"chip_type", 0}, {"notify_data_flag", 196608}};
    const std::string out = dir / "out/capture.bin";
    {
        cr::BinCaptureRecorder rec(kMac, std::nullopt, false, in(dir));
        rec.record_config(900, config);
        rec.record_command_sent(1000, Bytes{0x10, 0x00, 0x00, 0x03, 0x00});
        rec.record_command_received(1001, Bytes{0x10, 0x00});
        rec.record_event(1002, "stream_start");
        rec.record_data(1500, Bytes{0x10, 0x00, 0x01});
        rec.record_data(2500, Bytes{0x10, 0x01, 0x02});
        rec.record_event(2600, "stream_stop");
        rec.finalize(out);
        rec.record_data(3000, Bytes{0xEE});  // after finalize: goes nowhere
    }
    const auto records = read_records(out);
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[0].record_type, cw::BIN_RECORD_HEADER);
    const auto span = cw::unpack_header_payload(std::span<const uint8_t, 16>(records[0].payload.data(), 16));
    EXPECT_EQ(span.first_ts, 1500u);
    EXPECT_EQ(span.last_ts, 2500u);

    const auto encoded = cw::encode_bin_config(config);
    const std::vector<TypedPayload> expected = {
        {cw::BIN_RECORD_CONFIG, Bytes(encoded.begin(), encoded.end())},
        {cw::BIN_RECORD_CMD_SEND, {0x10, 0x00, 0x00, 0x03, 0x00}},
        {cw::BIN_RECORD_CMD_RECV, {0x00, 0x10}},
        {cw::BIN_RECORD_EVENT, text_bytes("stream_start")},
        {cw::BIN_RECORD_DATA, {0x10, 0x00, 0x01}},
        {cw::BIN_RECORD_DATA, {0x10, 0x01, 0x02}},
        {cw::BIN_RECORD_EVENT, text_bytes("stream_stop")},
    };
    const auto all = typed(records);
    EXPECT_EQ(std::vector<TypedPayload>(all.begin() + 1, all.end()), expected);
    const std::vector<uint64_t> times = {900, 1000, 1001, 1002, 1500, 2500, 2600};
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(records[i + 1].ts_ms, times[i]) << i;
    EXPECT_EQ(cw::read_bin_config(out)->at("device_mac"), kMac);
}

TEST(BinCaptureRecorder, UniversalStreamResponsesAreNotRepeatedAsResponseRecords) {
    TempDir dir("universal");
    const std::string out = dir / "capture.bin";
    {
        cr::BinCaptureRecorder rec(kMac, out, true, in(dir));
        rec.record_command_sent(10, Bytes{0x10, 0x01, 0x00, 0x00, 0x00});
        rec.record_data(11, Bytes{0xAA, 0x02, 0x10, 0x00, 0x12, 0x34});
        rec.record_command_received(12, Bytes{0x10, 0x00});
        rec.finalize(std::nullopt);
    }
    const auto records = typed(read_records(out));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, cw::BIN_RECORD_CMD_SEND);
    EXPECT_EQ(records[2].first, cw::BIN_RECORD_DATA);
}

TEST(BinCaptureRecorder, EncoderRefusalReachesTheCallerAndTheRecordingGoesOn) {
    TempDir dir("refusal");
    const std::string out = dir / "capture.bin";
    cr::BinCaptureRecorder rec(kMac, out, false, in(dir));
    EXPECT_THROW(rec.record_config(1, Json::array()), std::invalid_argument);
    rec.record_data(2, Bytes{0x01});
    rec.finalize(std::nullopt);
    const auto records = typed(read_records(out));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (TypedPayload{cw::BIN_RECORD_DATA, {0x01}}));
}

// Where the capture ends up: finalize's path wins, else the export path (the hint,
// as switch_export last set it); with neither it is dropped. The temporary copy is
// always gone afterwards.
TEST(BinCaptureRecorder, FinalizeExportsToItsPathOrTheCurrentExportPath) {
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> hint;
        std::optional<std::optional<std::string>> switched;  // unset: switch_export not called
        std::vector<std::optional<std::string>> finalize_calls;  // empty: dropped without finalize
        std::optional<std::string> expected;                  // the only file written, if any
    };
    const std::vector<Case> cases = {
        {"hint", "a/x.bin", {}, {none}, "a/x.bin"},
        {"path", none, {}, {"b/y.bin"}, "b/y.bin"},
        {"path over hint", "a/x.bin", {}, {"b/y.bin"}, "b/y.bin"},
        {"switched off", "a/x.bin", std::optional<std::string>(none), {none}, none},
        {"switched on", none, std::optional<std::string>("c/z.bin"), {none}, "c/z.bin"},
        {"empty texts are none", "", {}, {""}, none},
        {"only the first finalize counts", none, {}, {"b/y.bin", "d/w.bin"}, "b/y.bin"},
        {"dropped without finalize", "a/x.bin", {}, {}, "a/x.bin"},
        {"nothing anywhere", none, {}, {none}, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("finalize");
        const auto at = [&](const std::optional<std::string>& rel) -> std::optional<std::string> {
            if (!rel || rel->empty()) return rel;
            return dir / ("out/" + *rel);
        };
        {
            cr::BinCaptureRecorder rec(kMac, at(c.hint), false, in(dir));
            rec.record_data(5, Bytes{0x42});
            if (c.switched) rec.switch_export(at(*c.switched));
            for (const auto& p : c.finalize_calls) rec.finalize(at(p));
        }
        EXPECT_EQ(dir.entries("tmp"), 0u) << "temporary capture left behind";
        size_t files = 0;
        if (fs::exists(dir.path / "out"))
            for (const auto& e : fs::recursive_directory_iterator(dir.path / "out")) files += e.is_regular_file();
        EXPECT_EQ(files, c.expected ? 1u : 0u);
        if (c.expected) {
            const auto records = typed(read_records(*at(c.expected)));
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1], (TypedPayload{cw::BIN_RECORD_DATA, {0x42}}));
        }
    }
}

// A reconnect records into a new recorder with the same export path: the second
// connection's capture follows the first instead of replacing it.
TEST(BinCaptureRecorder, ASecondConnectionToTheSamePathIsAppended) {
    TempDir dir("reconnect");
    const std::string out = dir / "out/capture.bin";
    for (uint64_t ts : {1000, 5000}) {
        cr::BinCaptureRecorder rec(kMac, out, false, in(dir));
        rec.record_data(static_cast<int64_t>(ts), Bytes{static_cast<uint8_t>(ts / 1000)});
        rec.finalize(std::nullopt);
    }
    const auto records = read_records(out);
    const std::vector<int> types = {cw::BIN_RECORD_HEADER, cw::BIN_RECORD_DATA, cw::BIN_RECORD_HEADER, cw::BIN_RECORD_DATA};
    ASSERT_EQ(records.size(), types.size());
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(records[i].record_type, types[i]) << i;
    EXPECT_EQ(records[1].payload, Bytes{1});
    EXPECT_EQ(records[3].payload, Bytes{5});
    const auto span = cw::unpack_header_payload(std::span<const uint8_t, 16>(records[0].payload.data(), 16));
    EXPECT_EQ(span.first_ts, 1000u);
    EXPECT_EQ(span.last_ts, 5000u);
}

TEST(BinCaptureRecorder, ExportThatFailsKeepsTheTemporaryCapture) {
    TempDir dir("export_fails");
    std::ofstream(dir / "blocker") << "a file where a directory should be";
    std::string temp;
    {
        cr::BinCaptureRecorder rec(kMac, std::nullopt, false, in(dir));
        temp = rec.temp_path();
        rec.record_data(7, Bytes{0x01, 0x02});
        rec.finalize(dir / "blocker/capture.bin");
    }
    ASSERT_TRUE(fs::exists(temp));
    const auto records = typed(read_records(temp));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (TypedPayload{cw::BIN_RECORD_DATA, {0x01, 0x02}}));
}

TEST(BinCaptureRecorder, EachRecordingGetsItsOwnPrivateDirectory) {
    TempDir dir("private");
    cr::BinCaptureRecorder first(kMac, std::nullopt, false, in(dir));
    cr::BinCaptureRecorder second(kMac, std::nullopt, false, in(dir));
    EXPECT_NE(first.temp_path(), second.temp_path());
    for (const auto* rec : {&first, &second}) {
        const fs::path file(rec->temp_path());
        EXPECT_EQ(file.parent_path().parent_path(), dir.path / "tmp");
        // Named after the device, with the MAC's separators gone.
        EXPECT_EQ(file.filename().string().rfind("C0FFEE000001_data_", 0), 0u) << file;
        struct stat st {};
        ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A device name that tries to leave the directory stays inside it.
    cr::BinCaptureRecorder odd("../../evil/x", std::nullopt, false, in(dir));
    EXPECT_EQ(fs::path(odd.temp_path()).parent_path().parent_path(), dir.path / "tmp");
}

TEST(CaptureRecorderFactory, UnusableTemporaryRootMeansNoRecorderRatherThanAFailure) {
    TempDir dir("no_root");
    std::ofstream(dir / "tmp") << "not a directory";
    cr::CaptureRecordingOptions options = in(dir);
    EXPECT_THROW(cr::BinCaptureRecorder(kMac, std::nullopt, false, options), std::exception);
    const auto factory = cr::make_capture_recorder_factory(false, options);
    std::shared_ptr<sensor::vorlix::CaptureRecorder> rec;
    EXPECT_NO_THROW(rec = factory(kMac, std::nullopt));
    EXPECT_EQ(rec, nullptr);
}

// Each way a capture fails is told to whoever set up the recording (the worker passes it
// on to the application), not only logged: set-up, the first failed write, the copy.
TEST(BinCaptureRecorder, EveryCaptureFailureIsToldBesidesTheLog) {
    TempDir dir("told");
    std::vector<std::pair<std::string, std::string>> told;  // MAC, message
    cr::CaptureRecordingOptions options = in(dir);
    options.on_failure = [&](const std::string& mac, const std::string& message) { told.emplace_back(mac, message); };

    // A write that fails stops the recording: told once, however many writes follow.
    auto plan = std::make_shared<capture_test::FaultPlan>();
    plan->fail_write_at = 3;  // the header record is writes 1 and 2
    plan->error = ENOSPC;
    cr::CaptureRecordingOptions failing = options;
    failing.writer.open_file = capture_test::faulty_opener(plan);
    {
        cr::BinCaptureRecorder rec(kMac, std::nullopt, false, failing);
        EXPECT_TRUE(told.empty()) << "nothing failed yet";
        rec.record_data(7, Bytes{0x01});
        rec.record_data(8, Bytes{0x02});
        rec.finalize(std::nullopt);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, kMac);
    EXPECT_EQ(told[0].second.rfind("capture failed: writing stopped (", 0), 0u) << told[0].second;
    EXPECT_NE(told[0].second.find("No space left on device"), std::string::npos) << told[0].second;
    EXPECT_NE(told[0].second.find("the capture keeps what came before"), std::string::npos) << told[0].second;

    // A write that fails within a record (the disk filled under its payload, its header
    // written) leaves the capture as said: what came before, whole, ending at its last
    // whole record, which `info` and `export` read without finding damage.
    told.clear();
    plan = std::make_shared<capture_test::FaultPlan>();
    plan->fail_write_at = 6;  // the second data record's payload
    plan->error = ENOSPC;
    failing.writer.open_file = capture_test::faulty_opener(plan);
    {
        cr::BinCaptureRecorder rec(kMac, std::nullopt, false, failing);
        rec.record_data(7, Bytes{0x01, 0x02});
        rec.record_data(8, Bytes{0x03, 0x04});
        rec.record_data(9, Bytes{0x05, 0x06});
        rec.finalize(dir / "kept.bin");
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].second.find("the capture keeps what came before"), std::string::npos) << told[0].second;
    const auto kept = typed(read_records(dir / "kept.bin"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1], (TypedPayload{cw::BIN_RECORD_DATA, {0x01, 0x02}}));
    EXPECT_EQ(fs::file_size(dir / "kept.bin"), 2 * cw::HEADER_SIZE + cw::HEADER_PAYLOAD_SIZE + 2);
    EXPECT_FALSE(cw::capture_damage(dir / "kept.bin"));

    // The copy to its path fails: told with the place the recording was kept.
    told.clear();
    std::ofstream(dir / "blocker") << "a file where a directory should be";
    {
        cr::BinCaptureRecorder rec(kMac, std::nullopt, false, options);
        rec.record_data(7, Bytes{0x01});
        rec.finalize(dir / "blocker/capture.bin");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].second.rfind("capture failed: not copied to " + (dir / "blocker/capture.bin"), 0), 0u)
            << told[0].second;
        EXPECT_NE(told[0].second.find("the recording is kept at " + rec.temp_path()), std::string::npos) << told[0].second;
    }

    // No recording at all: the factory tells it, and the connection streams unrecorded.
    told.clear();
    std::ofstream(dir / "tmp-file") << "not a directory";
    options.temp_root = dir / "tmp-file";
    EXPECT_EQ(cr::make_capture_recorder_factory(false, options)(kMac, std::nullopt), nullptr);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second.rfind("capture failed: not recorded (", 0), 0u) << told[0].second;
}

}  // namespace
