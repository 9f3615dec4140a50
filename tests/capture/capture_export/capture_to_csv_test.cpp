// Whole conversions of hand-built capture files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_export/capture_to_csv.h"
#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/crc.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/capture/capture_export/export_test_support.h"
#include "tests/support/capture_builder.h"

namespace {

namespace ce = sensor::capture_export;
namespace fs = std::filesystem;
using capture_fixture::Bytes;
using capture_fixture::CaptureBuilder;
using capture_fixture::SlotConfig;
using export_test::ExportTest;

constexpr std::uint64_t T0 = 1700000000000;  // 2023-11-14T22:13:20 UTC
constexpr const char* MAC = "AA:BB:CC:DD:EE:01";

class ConversionTest : public ExportTest {
protected:
    sensor::CaptureExportResult convert(const CaptureBuilder& capture, ce::ExportOptions options = {}) {
        capture.write(bin());
        return ce::capture_export(bin(), csv(), options);
    }
    std::vector<std::string> rows() { return rows_of(read_text(csv())); }
    std::string bin() const { return path("data_1.bin"); }
    std::string csv() const { return path("out.csv"); }

    // The rows after the header as runs of one type: {"raw", 3}, {"parsed", 2}, ...
    using TypeRuns = std::vector<std::pair<std::string, int>>;
    static TypeRuns type_runs(const std::vector<std::string>& rows) {
        TypeRuns runs;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto type = field(rows[i], 2);
            if (runs.empty() || runs.back().first != type) runs.emplace_back(type, 0);
            ++runs.back().second;
        }
        return runs;
    }
};

// One package of the test slot (two channels, five rows): row r carries r+1 on
// channel 0 and 10*(r+1) on channel 1, plus `bump` on both.
Bytes package(std::uint16_t index, std::uint8_t bump = 0) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::uint8_t r = 0; r < 5; ++r) rows.push_back({std::uint8_t(r + 1 + bump), std::uint8_t(10 * (r + 1) + bump)});
    return capture_fixture::eeg_package_8bit(index, rows);
}

const char* kHeaderRow =
    "timestamp,mac,type,raw_hex,signal_kind,sample_rate,channel_count,lost_count,samples_info,first_sample";

// One frame of a universal stream: header, length, payload, CRC-16 low byte first.
Bytes frame(std::uint8_t header, const Bytes& payload) {
    Bytes f{header, std::uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = sensor::crc16_cal(payload, long(payload.size()));
    f.push_back(std::uint8_t(crc & 0xFF));
    f.push_back(std::uint8_t(crc >> 8));
    return f;
}

TEST_F(ConversionTest, CaptureWithoutConfigurationGivesExactBytes) {
    write_text(csv(), std::string(10000, 'z'));  // overwritten
    CaptureBuilder c;
    c.header(T0)
        .event(T0, "connect")
        .cmd_send(T0 + 5, {0x10, 0x01, 0x00, 0x00, 0x00})
        .cmd_recv(T0 + 6, {0x00, 0x10})
        .precise_ts(T0 + 7, 123456789)
        .data(T0 + 123, {0x55, 0xAA, 0x01})
        .record(0x09, T0 + 124, {0x01})
        .cmd_send(T0 + 200, {})
        .event(T0 + 1000, "stream_start")
        .event(T0 + 1001, "x,\"y\"\xff");
    const auto result = convert(c);
    EXPECT_EQ(result.csv_path, csv());
    EXPECT_EQ(result.rows_written, 7);
    EXPECT_EQ(read_text(csv()),
              std::string(kHeaderRow) + "\r\n" +
                  "2023-11-14T22:13:20,,event,636f6e6e656374,connect,,,,,\r\n"
                  "2023-11-14T22:13:20.005000,,cmd_send,1001000000,SET_DATA_NOTIF_SWITCH,,,,,\r\n"
                  "2023-11-14T22:13:20.006000,,cmd_recv,0010,SET_DATA_NOTIF_SWITCH:SUCCESS,,,,,\r\n"
                  "2023-11-14T22:13:20.123000,,raw,55aa01,,,,,,\r\n"
                  "2023-11-14T22:13:20.200000,,cmd_send,,,,,,,\r\n"
                  "2023-11-14T22:13:21,,event,73747265616d5f7374617274,stream_start,,,,,\r\n"
                  "2023-11-14T22:13:21.001000,,event,782c227922ff,\"x,\"\"y\"\"\xEF\xBF\xBD\",,,,,\r\n");
}

TEST_F(ConversionTest, EmptyCaptureGivesTheHeaderOnly) {
    const auto result = convert(CaptureBuilder{});
    EXPECT_EQ(result.rows_written, 0);
    EXPECT_EQ(read_text(csv()), std::string(kHeaderRow) + "\r\n");
}

TEST_F(ConversionTest, ParsedRowsCarryDecodedBatchesAfterTheirRawRows) {
    CaptureBuilder c;
    c.header(T0)
        .data(T0 + 1, package(0))  // before any configuration: a raw row, decoded once one comes
        .config(T0 + 2, capture_fixture::replay_config(MAC))
        .event(T0 + 3, "stream_start");
    for (std::uint16_t i = 0; i < 4; ++i) c.data(T0 + 10 + i, package(i, std::uint8_t(i)));
    c.cmd_send(T0 + 20, {0x07}).precise_ts(T0 + 30, 42);  // no row, but the latest time
    const auto result = convert(c);

    const auto r = rows();
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[1], "2023-11-14T22:13:20.001000,,raw,100000010a0214031e04280532,,,,,,");
    EXPECT_EQ(r[2], std::string("2023-11-14T22:13:20.003000,") + MAC + ",event,73747265616d5f7374617274,stream_start,,,,,");
    // The notification before any start is a stream of its own, which the start ends: its five
    // samples, short of a batch of ten, go out as one batch of fewer.
    EXPECT_EQ(r[3], std::string("2023-11-14T22:13:20.003000,") + MAC +
                        ",parsed,,NTF_EEG,250.0,2,0,\"[5, 5]\","
                        "data=0.10000000149011612|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(field(r[4 + i], 2), "raw");
        EXPECT_EQ(field(r[4 + i], 1), MAC);
    }
    EXPECT_EQ(field(r[8], 2), "cmd_send");
    // Two batches of ten samples (two packages each), stamped with the last record's time.
    EXPECT_EQ(field(r[8], 0), "2023-11-14T22:13:20.020000");
    // Values are float32 widened: 1 * 0.1 -> 0.10000000149011612, 3 * 0.1 -> 0.30000001192092896.
    EXPECT_EQ(r[9], std::string("2023-11-14T22:13:20.030000,") + MAC +
                        ",parsed,,NTF_EEG,250.0,2,0,\"[10, 10]\","
                        "data=0.10000000149011612|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
    EXPECT_EQ(r[10], std::string("2023-11-14T22:13:20.030000,") + MAC +
                         ",parsed,,NTF_EEG,250.0,2,0,\"[10, 10]\","
                         "data=0.30000001192092896|raw=3|imp=0.0|sat=0.0|idx=10|ts=40|ch=0|lost=False");
    EXPECT_EQ(result.rows_written, 10);
}

// The capture ends with two packages waiting behind a lost one: the end decodes them, the lost
// package's samples filled, and their parsed rows follow.
TEST_F(ConversionTest, TheCapturesEndDecodesThePackagesWaitingBehindALostOne) {
    auto config = capture_fixture::replay_config(MAC);
    config["is_new_emg"] = true;
    CaptureBuilder c;
    c.header(T0).config(T0 + 1, config).event(T0 + 2, "stream_start");
    for (std::uint16_t i : {0, 1, 3, 4}) c.data(T0 + 10 + i, package(i, std::uint8_t(i)));
    convert(c);
    std::vector<std::string> parsed;
    for (const auto& row : rows())
        if (field(row, 2) == "parsed") parsed.push_back(field(row, 9));
    ASSERT_EQ(parsed.size(), 3u);  // batches of ten samples, the last of five
    EXPECT_NE(parsed[0].find("|idx=0|"), std::string::npos) << parsed[0];
    EXPECT_NE(parsed[1].find("|idx=10|"), std::string::npos) << parsed[1];
    EXPECT_NE(parsed[1].find("lost=True"), std::string::npos) << parsed[1];
    EXPECT_NE(parsed[2].find("|idx=20|"), std::string::npos) << parsed[2];
}

TEST_F(ConversionTest, FirstBurstOfParsedRowsFollowsTheRecordThatFoundTheQueueFull) {
    // One batch per package, so each data record gives exactly one parsed row; a package a
    // millisecond, recorded as they come.
    SlotConfig slot;
    slot.sample_rate = 1000.0;
    slot.channel_count = 1;
    slot.channel_mask = 1;
    slot.package_sample_count = 1;
    slot.min_package_sample_count = 1;
    slot.k = 1.0;
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC, {slot}));
    constexpr int kRecords = 2500;
    for (int i = 0; i < kRecords; ++i)
        c.data(T0 + 1 + std::uint64_t(i), capture_fixture::eeg_package_8bit(std::uint16_t(i), {{std::uint8_t(i)}}));
    const auto result = convert(c);
    EXPECT_EQ(result.rows_written, 2 * kRecords);

    const auto r = rows();
    ASSERT_EQ(r.size(), 1u + 2 * kRecords);
    const TypeRuns expected = {{"raw", 2001}, {"parsed", 2000}, {"raw", 499}, {"parsed", 500}};
    EXPECT_EQ(type_runs(r), expected);
    // The first burst carries the time of record 2001, the last burst that of the last record.
    EXPECT_EQ(field(r[2002], 0), "2023-11-14T22:13:22.001000");
    EXPECT_EQ(field(r[2002], 9), "data=0.0|raw=0|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
    EXPECT_EQ(field(r[4001], 9), "data=207.0|raw=207|imp=0.0|sat=0.0|idx=1999|ts=1999|ch=0|lost=False");
    EXPECT_EQ(field(r.back(), 0), "2023-11-14T22:13:22.500000");
    EXPECT_EQ(field(r.back(), 9), "data=195.0|raw=195|imp=0.0|sat=0.0|idx=2499|ts=2499|ch=0|lost=False");
}

// Decoding runs beside the reading, a stretch of the capture at a time: every burst
// still lands where one thread would write it, across stretches, around other rows
// and before a later configuration.
TEST_F(ConversionTest, EveryBurstOfParsedRowsFollowsTheRecordThatRanItsDecoding) {
    SlotConfig slot;
    slot.channel_count = 1;
    slot.channel_mask = 1;
    slot.package_sample_count = 1;
    slot.min_package_sample_count = 1;  // a parsed row per data record
    slot.sample_rate = 1000.0;          // a package a millisecond, recorded as they come
    slot.k = 1.0;
    auto one_sample = [](int i) { return capture_fixture::eeg_package_8bit(std::uint16_t(i), {{std::uint8_t(i)}}); };
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC, {slot}));
    for (int i = 0; i < 5000; ++i) {
        c.data(T0 + 1 + std::uint64_t(i), one_sample(i));
        if (i == 3000) c.event(T0 + 1 + std::uint64_t(i), "mark");
    }
    c.config(T0 + 6000, capture_fixture::replay_config(MAC, {slot}));
    for (int i = 0; i < 500; ++i) c.data(T0 + 7000 + std::uint64_t(i), one_sample(i));
    const auto result = convert(c);

    const auto r = rows();
    ASSERT_EQ(r.size(), 1u + 2 * 5500 + 1);
    EXPECT_EQ(result.rows_written, std::int64_t(r.size()) - 1);
    // A full queue is decoded when the next notification comes (records 2000 and 4000),
    // the rest before the second configuration and at the end.
    const TypeRuns expected = {{"raw", 2001}, {"parsed", 2000}, {"raw", 1000}, {"event", 1},   {"raw", 1000},
                               {"parsed", 2000}, {"raw", 999}, {"parsed", 1000}, {"raw", 500}, {"parsed", 500}};
    ASSERT_EQ(type_runs(r), expected);
    const std::size_t second_burst = 1 + 2001 + 2000 + 1000 + 1 + 1000;
    EXPECT_EQ(field(r[second_burst], 0), "2023-11-14T22:13:24.001000");  // record 4000's time
    EXPECT_EQ(field(r[second_burst], 9), "data=208.0|raw=208|imp=0.0|sat=0.0|idx=2000|ts=2000|ch=0|lost=False");
    const std::size_t third_burst = second_burst + 2000 + 999;
    EXPECT_EQ(field(r[third_burst], 0), "2023-11-14T22:13:26");  // the configuration's time
    EXPECT_EQ(field(r[third_burst], 9), "data=160.0|raw=160|imp=0.0|sat=0.0|idx=4000|ts=4000|ch=0|lost=False");
}

// A file that refuses the rows ends the conversion with the system's error, whether
// the refusal comes from a write made while the rows are converted or at the close.
TEST_F(ConversionTest, AFullDiskEndsTheConversionWithItsError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const int events : {1, 3000}) {  // 0.1 kB of rows, or several MB
        SCOPED_TRACE(events);
        CaptureBuilder c;
        c.config(T0, capture_fixture::replay_config(MAC));
        for (int i = 0; i < events; ++i) {
            c.event(T0 + std::uint64_t(i), std::string(1000, 'e'));
            c.data(T0 + std::uint64_t(i), package(std::uint16_t(i)));
        }
        c.write(bin());
        try {
            ce::capture_export(bin(), "/dev/full");
            ADD_FAILURE() << "the conversion succeeded";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
            EXPECT_NE(std::string(e.what()).find(" /dev/full"), std::string::npos) << e.what();  // "write" or "close"
        }
    }
}

TEST_F(ConversionTest, LaterConfigurationReloadsTheSameContext) {
    SlotConfig slot;
    slot.min_package_sample_count = 5;  // a batch per package
    SlotConfig rescaled = slot;
    rescaled.k = 2.0;
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC, {slot}));
    for (std::uint16_t i = 0; i < 3; ++i) c.data(T0 + 1 + i, package(i));
    c.config(T0 + 50, capture_fixture::replay_config("11:22:33:44:55:66", {rescaled}));
    for (std::uint16_t i = 3; i < 5; ++i) c.data(T0 + 100 + i, package(i));
    convert(c);

    const auto r = rows();
    ASSERT_EQ(r.size(), 11u);
    std::string types;
    for (std::size_t i = 1; i < r.size(); ++i) types += field(r[i], 2) + " ";
    EXPECT_EQ(types, "raw raw raw parsed parsed parsed raw raw parsed parsed ");
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_EQ(field(r[i], 1), MAC) << i;  // the first MAC stays
    // Decoded before the second configuration was read, stamped with its time.
    EXPECT_EQ(field(r[4], 0), "2023-11-14T22:13:20.050000");
    EXPECT_EQ(field(r[4], 9), "data=0.10000000149011612|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
    // After it: the new scale, the stream counted afresh.
    EXPECT_EQ(field(r[9], 9), "data=2.0|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
}

// The decoder runs on the converting thread whenever the raw queue is full, before a
// later configuration and at the end: nothing sleeps, nothing waits for the decoder's
// pause, and the context has no watchdog thread that closing it would wait for.
TEST_F(ConversionTest, ConversionNeverWaits) {
    SlotConfig slot;
    slot.min_package_sample_count = 5;
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC, {slot}));
    for (int i = 0; i < 2100; ++i) c.data(T0 + 1 + std::uint64_t(i), package(std::uint16_t(i)));
    c.config(T0 + 5000, capture_fixture::replay_config(MAC, {slot}));
    for (int i = 0; i < 3; ++i) c.data(T0 + 5001 + std::uint64_t(i), package(std::uint16_t(i)));
    ce::ExportOptions options;
    int waits = 0;
    options.clock.sleep = [&waits](double) -> asio::awaitable<void> {
        ++waits;
        co_return;
    };
    options.clock.idle_wait = [&waits](sensor::AsyncDoorbell&, double) -> asio::awaitable<void> {
        ++waits;
        co_return;
    };
    bool watchdog = true;
    options.on_context_created = [&watchdog](sensor::DeviceSessionDataCtx& ctx) { watchdog = ctx.watchdog_running(); };
    const auto result = convert(c, options);
    EXPECT_EQ(waits, 0);
    EXPECT_FALSE(watchdog);
    EXPECT_EQ(result.rows_written, 2 * (2100 + 3));
}

TEST_F(ConversionTest, UnsupportedConfigurationLayoutIsPassedOver) {
    const auto encoded = sensor::capture_writer::encode_bin_config(capture_fixture::replay_config(MAC));
    Bytes payload(encoded.begin(), encoded.end());
    payload[4] = 9;  // layout version 9
    CaptureBuilder c;
    c.record(capture_fixture::REC_CONFIG, T0, payload).data(T0 + 1, package(0)).data(T0 + 2, package(1));
    const auto result = convert(c);
    EXPECT_EQ(result.rows_written, 2);
    const auto r = rows();
    for (std::size_t i = 1; i < r.size(); ++i) {
        EXPECT_EQ(field(r[i], 1), "");
        EXPECT_EQ(field(r[i], 2), "raw");
    }
}

TEST_F(ConversionTest, TruncatedLastRecordStillConverts) {
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC));
    for (std::uint16_t i = 0; i < 2; ++i) c.data(T0 + 1 + i, package(i));
    c.event(T0 + 5, "stream_stop").truncated(capture_fixture::REC_DATA, T0 + 6, package(2), 20);
    const auto result = convert(c);
    std::string types;
    for (const auto& row : rows()) types += field(row, 2) + " ";
    EXPECT_EQ(types, "type raw raw event parsed ");
    EXPECT_EQ(result.rows_written, 4);
}

TEST_F(ConversionTest, UniversalStreamIsDecodedAndResponseFramesPassedOver) {
    auto config = capture_fixture::replay_config(MAC);
    config["is_universal_stream"] = true;
    Bytes stream = frame(0x55, package(0));
    const Bytes response = frame(0xAA, {0x07, 0x00, 0x57});
    stream.insert(stream.end(), response.begin(), response.end());
    const Bytes second = frame(0x55, package(1));
    CaptureBuilder c;
    c.config(T0, config)
        .data(T0 + 1, Bytes(stream.begin(), stream.begin() + 10))  // frames split across notifications
        .data(T0 + 2, Bytes(stream.begin() + 10, stream.end()))
        .data(T0 + 3, second);
    convert(c);
    const auto r = rows();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(field(r[4], 2), "parsed");
    EXPECT_EQ(field(r[4], 9), "data=0.10000000149011612|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False");
}

// The kit's shut-down (DeviceHub::terminate) stops the live sessions' deliveries; a conversion
// after it must still decode every row. A context that stops with the kit (a live session's)
// still delivers nothing then.
TEST_F(ConversionTest, AfterTheKitsShutDownTheConversionIsWhole) {
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC));
    for (std::uint16_t i = 0; i < 4; ++i) c.data(T0 + 1 + i, package(i));
    for (const bool serialise : {false, true}) {
        ce::ExportOptions options;
        options.serialise_batches = serialise;
        const auto before = convert(c, options);
        const std::string whole = read_text(csv());
        struct ShutDown {
            ShutDown() { sensor::common_tools::_terminated.store(true); }
            ~ShutDown() { sensor::common_tools::_terminated.store(false); }
        } shut_down;
        const auto after = convert(c, options);
        EXPECT_EQ(after.rows_written, before.rows_written) << serialise;
        EXPECT_EQ(read_text(csv()), whole) << serialise;
        EXPECT_NE(whole.find(",parsed,"), std::string::npos);

        options.on_context_created = [](sensor::DeviceSessionDataCtx& ctx) { ctx._stops_with_kit.store(true); };
        EXPECT_EQ(convert(c, options).rows_written, 4) << serialise;  // the raw rows alone
        EXPECT_EQ(read_text(csv()).find(",parsed,"), std::string::npos) << serialise;
    }
}

// Batches handed to the rows as they are (fitted to the schema's value types) must give
// the very bytes that the serialised hand-over of a live stream gives, for captures
// with every kind of record: lost packages, a package that fails its checks, a full
// raw queue, a later configuration, a universal stream with a response frame.
TEST_F(ConversionTest, BatchesHandedOverAsTheyAreGiveTheBytesOfTheSerialisedPath) {
    SlotConfig straddling;  // batches of 7 samples: cut across package borders
    straddling.min_package_sample_count = 7;
    SlotConfig rescaled = straddling;
    rescaled.k = 0.3;

    auto config = capture_fixture::replay_config(MAC, {straddling});
    config["is_new_emg"] = true;  // a gap in the package indices is filled with lost samples
    CaptureBuilder plain;
    plain.header(T0).precise_ts(T0, 5).data(T0, package(0)).config(T0 + 1, config);
    plain.event(T0 + 2, "stream_start").record(0x09, T0 + 2, {0x01});
    std::uint16_t index = 0;
    for (int i = 0; i < 2300; ++i, ++index) {
        if (i == 40 || i == 2100) index += 4;                               // lost packages
        if (i == 700) plain.data(T0 + 3 + std::uint64_t(i), {0x10, 0x01});  // too short: a parse error
        if (i % 500 == 0) plain.cmd_send(T0 + 3 + std::uint64_t(i), {0x07}).cmd_recv(T0 + 3 + std::uint64_t(i), {0x00, 0x07});
        plain.data(T0 + 3 + std::uint64_t(i), package(index, std::uint8_t(i)));
    }
    plain.config(T0 + 3000, capture_fixture::replay_config("11:22:33:44:55:66", {rescaled}));
    for (int i = 0; i < 30; ++i, ++index) plain.data(T0 + 3001 + std::uint64_t(i), package(index, std::uint8_t(i)));
    plain.event(T0 + 3100, "stream_stop").truncated(capture_fixture::REC_DATA, T0 + 3101, package(index), 9);

    auto universal_config = config;
    universal_config["is_universal_stream"] = true;
    CaptureBuilder universal;
    universal.config(T0, universal_config);
    for (std::uint16_t i = 0; i < 60; ++i) {
        Bytes stream = frame(0x55, package(i < 30 ? i : i + 5, std::uint8_t(i)));
        const Bytes response = frame(0xAA, {0x07, 0x00, 0x57});
        if (i % 20 == 0) stream.insert(stream.end(), response.begin(), response.end());
        universal.data(T0 + 1 + i, Bytes(stream.begin(), stream.begin() + 6)).data(T0 + 1 + i, Bytes(stream.begin() + 6, stream.end()));
    }

    const std::pair<const char*, const CaptureBuilder*> captures[] = {{"plain", &plain}, {"universal", &universal}};
    for (const auto& [label, capture] : captures) {
        capture->write(bin());
        ce::ExportOptions serialised;
        serialised.serialise_batches = true;
        const auto through_buffers = ce::capture_export(bin(), path("serialised.csv"), serialised);
        const auto as_they_are = ce::capture_export(bin(), path("direct.csv"));
        const auto expected = read_text(path("serialised.csv"));
        EXPECT_EQ(as_they_are.rows_written, through_buffers.rows_written) << label;
        EXPECT_TRUE(read_text(path("direct.csv")) == expected) << label;
        // What the comparison covers: parsed rows, some of them after lost packages.
        int parsed = 0, after_loss = 0;
        for (const auto& row : rows_of(expected)) {
            if (field(row, 2) != "parsed") continue;
            ++parsed;
            after_loss += field(row, 7) != "0";
        }
        EXPECT_GT(parsed, 20) << label;
        EXPECT_GT(after_loss, 0) << label;
    }
}

// ---- paths and refusals ----------------------------------------------------------------------

TEST(DefaultCsvPath, ReplacesOrAppendsTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"dir/data_1.bin", "dir/data_1.csv"},
        {"data_1.bin", "data_1.csv"},
        {"/abs/a.b.bin", "/abs/a.b.csv"},
        {"dir/capture", "dir/capture.csv"},
        {"dir.d/capture", "dir.d/capture.csv"},
        {"dir/.bin", "dir/.bin.csv"},
        {"dir/..bin", "dir/..bin.csv"},
        {"dir/..a.bin", "dir/..a.csv"},
        {"dir/capture.", "dir/capture.csv"},
    };
    for (const auto& [bin, csv] : cases) EXPECT_EQ(ce::default_csv_path(bin), csv) << bin;
}

TEST_F(ConversionTest, WithoutACsvPathTheCsvGoesNextToTheCapture) {
    CaptureBuilder c;
    c.event(T0, "connect");
    c.write(bin());
    const auto expected = path("data_1.csv");
    EXPECT_EQ(ce::capture_export(bin(), std::nullopt).csv_path, expected);
    fs::remove(expected);
    EXPECT_EQ(ce::capture_export(bin(), std::string()).csv_path, expected);
    EXPECT_EQ(rows_of(read_text(expected)).size(), 2u);
}

TEST_F(ConversionTest, MissingCaptureRaisesFileNotFoundAndCreatesNothing) {
    fs::create_directories(path("a_dir.bin"));
    for (const std::string& missing : {path("nope.bin"), std::string(), path("a_dir.bin")}) {
        try {
            ce::capture_export(missing, std::nullopt);
            ADD_FAILURE() << "no error for '" << missing << "'";
        } catch (const sensor::FileNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "bin file not found: " + missing);
        }
    }
    EXPECT_FALSE(fs::exists(path("nope.csv")));
    EXPECT_FALSE(fs::exists(path("a_dir.csv")));
}

TEST_F(ConversionTest, OutputNamingTheCaptureIsRefusedBeforeItIsOpened) {
    CaptureBuilder c;
    c.event(T0, "connect").data(T0 + 1, {0x01, 0x02});
    c.write(bin());
    const auto original = read_text(bin());
    fs::create_symlink(bin(), path("link.csv"));
    for (const std::string& out : {bin(), path("./data_1.bin"), path("link.csv")})
        EXPECT_THROW(ce::capture_export(bin(), out), std::invalid_argument) << out;
    // A capture whose own name ends in .csv would be its own default output.
    const auto csv_named = path("capture.csv");
    c.write(csv_named);
    EXPECT_THROW(ce::capture_export(csv_named, std::nullopt), std::invalid_argument);
    EXPECT_EQ(read_text(bin()), original);
    EXPECT_EQ(read_text(csv_named), original);
}

TEST_F(ConversionTest, DecoderThatStoppedFailsTheFeedInsteadOfWaitingForEver) {
    // The context is closed as soon as it exists, so it decodes nothing and its raw
    // queue stays full.
    ce::ExportOptions options;
    options.on_context_created = [](sensor::DeviceSessionDataCtx& ctx) { ctx.close(); };
    SlotConfig slot;
    slot.min_package_sample_count = 5;
    CaptureBuilder c;
    c.config(T0, capture_fixture::replay_config(MAC, {slot}));
    for (int i = 0; i < 2100; ++i) c.data(T0 + 1 + std::uint64_t(i), package(std::uint16_t(i)));
    c.write(bin());
    try {
        ce::capture_export(bin(), csv(), options);
        ADD_FAILURE() << "the conversion succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the decoder stopped"), std::string::npos) << e.what();
    }
    // The rows written up to the failure stay: the header and 2001 raw rows.
    EXPECT_EQ(rows().size(), 2002u);
}

TEST_F(ConversionTest, RecordWhoseTimeTheCsvCannotHoldFailsWithItsPosition) {
    // Past the year 9999 in every time zone.
    constexpr std::uint64_t far = 253402300800000 + 2 * 86400000;
    struct Case {
        const char* kind;
        std::function<void(CaptureBuilder&)> add;
    };
    const std::vector<Case> cases = {
        {"event", [](CaptureBuilder& c) { c.event(far, "late"); }},
        {"cmd_send", [](CaptureBuilder& c) { c.cmd_send(far, {0x10, 0x01}); }},
        {"raw", [](CaptureBuilder& c) { c.data(UINT64_MAX, {0x55}); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.kind);
        CaptureBuilder c;
        c.header(T0).event(T0, "connect");  // 13 + 16 bytes, then 13 + 7 bytes
        k.add(c);
        c.event(T0 + 1, "never");
        c.write(bin());
        try {
            ce::capture_export(bin(), csv());
            ADD_FAILURE() << "the conversion succeeded";
        } catch (const sensor::CaptureExportError& e) {
            EXPECT_EQ(e.record_index(), 2u);
            EXPECT_EQ(e.byte_offset(), 13u + 16u + 13u + 7u);
            EXPECT_NE(std::string(e.what()).find(bin() + ": record 2 at byte 49: "), std::string::npos) << e.what();
        }
        EXPECT_EQ(rows().size(), 2u);  // the header row and the record before
    }
}

TEST_F(ConversionTest, UnwritableOutputFailsBeforeReading) {
    CaptureBuilder c;
    c.event(T0, "connect");
    c.write(bin());
    EXPECT_THROW(ce::capture_export(bin(), path("no_dir/out.csv")), std::system_error);
}

}  // namespace
