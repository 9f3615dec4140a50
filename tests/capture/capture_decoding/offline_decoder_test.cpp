#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_decoding/held_notifications.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "tests/support/capture_builder.h"
#include "tests/support/stall_capture.h"

namespace sensor::capture_decoding {
namespace {

namespace cw = capture_writer;

// A demo capture whose second configuration record (written once the stream's start was
// answered) came after the first package of several kinds, with every kind's layout as
// the first one had it.
const std::string kFixture = std::string(KELVANA_DECODING_FIXTURES) + "/configuration_after_first_packages.bin";

using Bytes = std::vector<char>;

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The capture without its configuration records after the first.
Bytes with_first_configuration_only(const Bytes& capture) {
    Bytes out;
    bool config_seen = false;
    for (std::size_t at = 0; at + cw::HEADER_SIZE <= capture.size();) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        const std::size_t length = cw::HEADER_SIZE + cw::le::get<std::uint32_t>(header + 9);
        const bool config = header[0] == cw::BIN_RECORD_CONFIG;
        if (!config || !config_seen) out.insert(out.end(), capture.begin() + at, capture.begin() + at + length);
        config_seen = config_seen || config;
        at += length;
    }
    return out;
}

// Channel 0 of each kind as delivered: (index, time, raw value) per sample.
using Decoded = std::map<SignalKind, std::vector<std::tuple<std::int64_t, double, std::int64_t>>>;

Decoded decode(const std::string& path) {
    Decoded decoded;
    CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches)
            for (const Sample& s : b->_channelSamples.at(0))
                decoded[b->_signalKind].emplace_back(s._sampleIndex, s._absTimeStampInSec, s._rawData);
    };
    decode_capture(path, callbacks);
    return decoded;
}

TEST(OfflineDecoder, AConfigurationWithinTheStreamLeavesItsKindsDecodingOn) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "offline_decoder_test";
    std::filesystem::create_directories(dir);
    const std::string reference = (dir / "first_configuration_only.bin").string();
    {
        const Bytes bytes = with_first_configuration_only(file_bytes(kFixture));
        std::ofstream(reference, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const Decoded decoded = decode(kFixture);
    EXPECT_EQ(decoded, decode(reference));  // as if the configuration had not come again
    ASSERT_GE(decoded.size(), 4u);
    for (const auto& [kind, samples] : decoded) {
        SCOPED_TRACE(static_cast<int>(kind));
        for (std::size_t i = 1; i < samples.size(); ++i) {
            ASSERT_EQ(std::get<0>(samples[i]), std::get<0>(samples[i - 1]) + 1);
            ASSERT_GT(std::get<1>(samples[i]), std::get<1>(samples[i - 1]));
        }
    }
}

// The capture's records, each as its bytes.
std::vector<Bytes> records_of(const Bytes& capture) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at + cw::HEADER_SIZE <= capture.size();) {
        const auto* header = reinterpret_cast<const std::uint8_t*>(capture.data() + at);
        const std::size_t length = cw::HEADER_SIZE + cw::le::get<std::uint32_t>(header + 9);
        out.emplace_back(capture.begin() + at, capture.begin() + at + length);
        at += length;
    }
    return out;
}

Bytes event_record(const std::string& name, const Bytes& after) {
    // Sized whole at once: GCC 12 at -O2 took an insert at the end for a write past it.
    Bytes out(cw::HEADER_SIZE + name.size());
    out[0] = static_cast<char>(cw::BIN_RECORD_EVENT);
    std::copy(after.begin() + 1, after.begin() + 9, out.begin() + 1);  // the time of the record before
    const auto length = static_cast<std::uint32_t>(name.size());
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::copy(name.begin(), name.end(), out.begin() + cw::HEADER_SIZE);
    return out;
}

std::string written(const std::filesystem::path& path, const std::vector<Bytes>& records) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& r : records) out.write(r.data(), static_cast<std::streamsize>(r.size()));
    return path.string();
}

std::size_t sample_count(const Decoded& decoded) {
    std::size_t n = 0;
    for (const auto& [kind, samples] : decoded) n += samples.size();
    return n;
}

// Notifications recorded after a stream's stop record reached the live kit once the stop was
// on its way to the device, and were not decoded there: nor are they offline, until the
// next stream starts.
TEST(OfflineDecoder, AStreamsSamplesEndAtItsStopRecord) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "offline_decoder_stop_test";
    std::filesystem::create_directories(dir);
    const auto records = records_of(file_bytes(kFixture));
    std::vector<std::size_t> data_at;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i][0] == static_cast<char>(cw::BIN_RECORD_DATA)) data_at.push_back(i);
    ASSERT_GE(data_at.size(), 40u);
    const std::size_t stop_after = data_at[data_at.size() / 2];
    const std::size_t restart_before = data_at[data_at.size() * 3 / 4];

    std::vector<Bytes> stopped, cut, restarted;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool data = records[i][0] == static_cast<char>(cw::BIN_RECORD_DATA);
        if (i == restart_before) restarted.push_back(event_record("stream_start", records[i - 1]));
        stopped.push_back(records[i]);
        restarted.push_back(records[i]);
        if (i <= stop_after || !data) cut.push_back(records[i]);
        if (i == stop_after) {
            stopped.push_back(event_record("stream_stop", records[i]));
            restarted.push_back(event_record("stream_stop", records[i]));
        }
    }
    const Decoded whole = decode(kFixture);
    const Decoded until_stop = decode(written(dir / "stopped.bin", stopped));
    EXPECT_EQ(until_stop, decode(written(dir / "cut.bin", cut)));
    EXPECT_LT(sample_count(until_stop), sample_count(whole));

    // A later start decodes again, as a stream of its own: each kind's indices from where a
    // stream's first start has them.
    const Decoded with_restart = decode(written(dir / "restarted.bin", restarted));
    EXPECT_GT(sample_count(with_restart), sample_count(until_stop));
    for (const auto& [kind, samples] : with_restart) {
        const std::size_t before = until_stop.contains(kind) ? until_stop.at(kind).size() : 0;
        ASSERT_GT(samples.size(), before) << "kind " << int(kind);
        EXPECT_EQ(std::get<0>(samples[before]), std::get<0>(whole.at(kind).front())) << "kind " << int(kind);
    }
}

// A device whose capture opened at its stream's start may record its configuration only once
// the start is answered, after the first packages: they are decoded all the same, as live.
TEST(OfflineDecoder, PackagesRecordedBeforeTheFirstConfigurationAreDecoded) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "offline_decoder_late_config_test";
    std::filesystem::create_directories(dir);
    const auto is = [](const Bytes& r, int type) { return r[0] == static_cast<char>(type); };
    std::vector<Bytes> late = records_of(file_bytes(kFixture));
    late.erase(std::find_if(late.begin(), late.end(), [&](const Bytes& r) { return is(r, cw::BIN_RECORD_CONFIG); }));
    const auto config = std::find_if(late.begin(), late.end(), [&](const Bytes& r) { return is(r, cw::BIN_RECORD_CONFIG); });
    ASSERT_GE(std::count_if(late.begin(), config, [&](const Bytes& r) { return is(r, cw::BIN_RECORD_DATA); }), 1)
        << "the fixture's second configuration follows packages";
    EXPECT_EQ(decode(written(dir / "late_configuration.bin", late)), decode(kFixture));
}

// A device may record its configuration only after its first packages. However many came
// before it (more than the decoder's queue holds, more than may wait for it), the outputs
// learn of the configuration before any batch, and what finds no room to wait is dropped and
// counted.
TEST(CapturePass, TheConfigurationReachesTheOutputsBeforeTheNotificationsHeldForIt) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "capture_pass_held_test";
    std::filesystem::create_directories(dir);
    constexpr int kRows = 5;
    capture_fixture::SlotConfig eeg;
    eeg.min_package_sample_count = kRows;  // each package delivered as it comes
    const auto package = [](std::uint16_t index) {
        return capture_fixture::eeg_package_8bit(index, std::vector<std::vector<std::uint8_t>>(kRows, {1, 2}));
    };
    const std::size_t room = HeldNotifications::kMaxBytes / (package(0).size() + HeldNotifications::kOverheadBytes);
    const struct {
        std::size_t before_config;
        std::uint64_t dropped;
    } cases[] = {{2001, 0}, {room + 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before_config);
        const std::uint64_t t0 = 1'700'000'000'000;
        capture_fixture::CaptureBuilder capture;
        capture.event(t0, "stream_start");
        for (std::size_t i = 0; i < c.before_config; ++i) capture.data(t0 + 1 + i / 50, package(std::uint16_t(i)));
        capture.config(t0 + 1 + c.before_config / 50, capture_fixture::replay_config("C4:64:E3:D8:E3:2B", {eeg}));
        const std::string path = (dir / "held.bin").string();
        capture.write(path);

        bool configured = false;
        std::size_t samples = 0, batches_before_config = 0;
        CapturePassCallbacks callbacks;
        callbacks.on_config = [&](const nlohmann::ordered_json&, DeviceSessionDataCtx&) { configured = true; };
        callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
            if (!configured) ++batches_before_config;
            for (const auto& b : batches) samples += b->_channelSamples.at(0).size();
        };
        const auto summary = decode_capture(path, callbacks);
        EXPECT_TRUE(configured);
        EXPECT_EQ(batches_before_config, 0u);
        EXPECT_EQ(summary.dropped_before_config, c.dropped);
        EXPECT_EQ(samples, kRows * (c.before_config - c.dropped));
    }
}

// A file of notifications and no configuration holds no more than the bound, whatever their sizes.
TEST(HeldNotifications, HoldUpToTheirBoundInBytesAndGiveBackInOrder) {
    HeldNotifications held;
    const std::size_t each = 1000 + HeldNotifications::kOverheadBytes;
    const std::size_t fit = HeldNotifications::kMaxBytes / each;
    for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(held.hold(i, std::vector<std::uint8_t>(1000, std::uint8_t(i))));
    EXPECT_FALSE(held.hold(fit, std::vector<std::uint8_t>(1000)));
    EXPECT_FALSE(held.hold(fit, std::vector<std::uint8_t>(std::size_t(64) << 20)));  // a record's largest payload
    const auto taken = held.take();
    ASSERT_EQ(taken.size(), fit);
    EXPECT_EQ(taken[7].ts_ms, 7u);
    EXPECT_EQ(taken[7].bytes, std::vector<std::uint8_t>(1000, 7));
    EXPECT_EQ(held.size(), 0u);
    EXPECT_TRUE(held.hold(0, std::vector<std::uint8_t>(1000)));  // taking them frees the bound
}

// An output that cannot write what it was given (a full disk under a sample table) ends the
// pass with its error once the decoder's turn is over, and is handed nothing more: the
// context, which logs a data callback's failure and goes on, would leave a file short of
// rows and the conversion reported as a success.
TEST(CapturePass, AnOutputsFailedWriteEndsThePass) {
    int deliveries = 0;
    CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>&) {
        ++deliveries;
        throw std::system_error(ENOSPC, std::generic_category(), "write table.csv");
    };
    try {
        decode_capture(kFixture, callbacks);
        FAIL() << "the pass ended as if the output had written everything";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_NE(std::string(e.what()).find("table.csv"), std::string::npos);
    }
    EXPECT_EQ(deliveries, 1);
}

// A universal-stream device answers a query before its stream starts in a data record: the
// capture's start is still its stream start record (an export's time origin).
TEST(CapturePass, ADataRecordBeforeTheStreamStartIsNoStart) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "capture_pass_start_test";
    std::filesystem::create_directories(dir);
    const auto records = records_of(file_bytes(kFixture));
    const auto kind_of = [](const Bytes& r) { return static_cast<int>(static_cast<std::uint8_t>(r[0])); };
    const auto ts_of = [](const Bytes& r) { return cw::le::get<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(r.data()) + 1); };
    const auto config = std::find_if(records.begin(), records.end(), [&](const Bytes& r) { return kind_of(r) == cw::BIN_RECORD_CONFIG; });
    const auto data = std::find_if(records.begin(), records.end(), [&](const Bytes& r) { return kind_of(r) == cw::BIN_RECORD_DATA; });
    ASSERT_TRUE(config != records.end() && data != records.end());
    const std::uint64_t start = ts_of(*data) - 5;
    Bytes answer = *data;
    for (int i = 0; i < 8; ++i) answer[std::size_t(1 + i)] = static_cast<char>(((start - 1000) >> (8 * i)) & 0xFF);
    std::vector<Bytes> capture{*config, answer, event_record("stream_start", *data)};
    for (int i = 0; i < 8; ++i) capture.back()[std::size_t(1 + i)] = static_cast<char>((start >> (8 * i)) & 0xFF);
    for (const auto& r : records)
        if (kind_of(r) == cw::BIN_RECORD_DATA) capture.push_back(r);
    const auto summary = decode_capture(written(dir / "answer_first.bin", capture), {});
    ASSERT_TRUE(summary.first_stream_start_ts.has_value());
    EXPECT_EQ(*summary.first_stream_start_ts, start);
    EXPECT_EQ(summary.first_data_ts, start - 1000);
}

// As live and in a replay, the stream's samples count from the earliest moment its first packages'
// arrivals allow, not from the start record: the fixture's first package arrived 9 ms later, against
// the packages after it, than a package's length says; every kind's sample 0 lies there, every EEG
// package is stamped no later than it was recorded, and one within the millisecond the records hold.
TEST(OfflineDecoder, SampleTimesCountFromTheEarliestArrivalTheFirstPackagesAllow) {
    std::optional<std::uint64_t> start_ms, first_data_ms;
    std::map<std::int64_t, std::uint64_t> eeg_arrivals;  // the fixture's EEG packages: 10 samples, 40 ms
    CaptureExportProgress progress;
    walk_records(kFixture, progress, [&](const cw::BinRecord& r) {
        const bool start = r.record_type == cw::BIN_RECORD_EVENT &&
                           std::string(r.payload.begin(), r.payload.end()) == "stream_start";
        if (start && !start_ms) start_ms = r.ts_ms;
        if (r.record_type != cw::BIN_RECORD_DATA || !start_ms) return true;
        if (!first_data_ms) first_data_ms = r.ts_ms;
        if (r.payload.size() > 3 && r.payload[0] == 0x10) eeg_arrivals.emplace((r.payload[1] | (r.payload[2] << 8)) * 10, r.ts_ms);
        return true;
    });
    ASSERT_TRUE(start_ms && first_data_ms);
    ASSERT_GT(*first_data_ms, *start_ms) << "the fixture's first package comes after its start";
    const Decoded decoded = decode(kFixture);
    ASSERT_FALSE(decoded.empty());
    std::optional<double> origin;
    for (const auto& [kind, samples] : decoded) {
        const auto first = std::find_if(samples.begin(), samples.end(), [](const auto& s) { return std::get<0>(s) == 0; });
        if (first == samples.end()) continue;  // a kind whose count starts at 1 (impedance)
        if (!origin) origin = std::get<1>(*first);
        EXPECT_DOUBLE_EQ(std::get<1>(*first), *origin) << "kind " << int(kind);
    }
    ASSERT_TRUE(origin);
    EXPECT_GE(*origin, static_cast<double>(*start_ms) / 1000.0);
    EXPECT_LT(*origin, static_cast<double>(*first_data_ms) / 1000.0 - 0.005);
    double least = 1.0;
    for (const auto& [index, time, raw] : decoded.at(SignalKind::NTF_EEG)) {
        const auto arrival = eeg_arrivals.find(index);
        if (arrival == eeg_arrivals.end()) continue;
        const double early = static_cast<double>(arrival->second) / 1000.0 - time;
        EXPECT_GE(early, -1e-6) << index;
        least = std::min(least, early);
    }
    EXPECT_LT(least, 0.001);
}

// Every batch as delivered: its kind, and each channel's samples as (channel, index, time,
// lost); and how many samples of each kind carry a raw value other than 0.
struct Delivered {
    std::vector<std::tuple<SignalKind, std::vector<std::vector<std::tuple<int, std::int64_t, double, bool>>>>> batches;
    std::map<SignalKind, std::size_t> valued;
};

Delivered delivered(const std::string& path, bool values_unwanted) {
    Delivered out;
    CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) {
            auto& [kind, channels] = out.batches.emplace_back();
            kind = b->_signalKind;
            for (const auto& list : b->_channelSamples) {
                auto& samples = channels.emplace_back();
                for (const Sample& s : list) {
                    samples.emplace_back(s._channelIndex, s._sampleIndex, s._absTimeStampInSec, s._isLost);
                    out.valued[kind] += s._rawData != 0;
                }
            }
        }
    };
    CapturePassOptions options;
    options.values_unwanted = values_unwanted;
    decode_capture(path, callbacks, options);
    return out;
}

// A read that wants no values (an export's plan) is given the same batches, with the same
// samples at the same indices and times, lost ones where they were, as a read of everything:
// of a capture of several kinds whose configuration came after its first packages, and of one
// whose link stalled (packages lost in the stall, others never sent).
TEST(CapturePass, AReadWithoutValuesGivesTheSameBatchesIndicesAndTimes) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "offline_decoder_values_test";
    std::filesystem::create_directories(dir);
    capture_fixture::StallCaptureSetup setup;
    setup.seconds = 30.0;
    setup.stalls = {{5.0, 2.0, 20}, {15.0, 4.0, -1}};
    setup.dropped_eeg = {40, 41, 300};
    const std::string stalled = (dir / "stalled.bin").string();
    capture_fixture::stall_capture(setup).capture.write(stalled);
    for (const std::string& path : {kFixture, stalled}) {
        SCOPED_TRACE(path);
        const Delivered all = delivered(path, false);
        const Delivered planned = delivered(path, true);
        ASSERT_GT(all.batches.size(), 10u);
        EXPECT_EQ(planned.batches, all.batches);
        // The EEG's values were left out: the read of everything has them.
        EXPECT_GT(all.valued.at(SignalKind::NTF_EEG), 0u);
        EXPECT_EQ(planned.valued.at(SignalKind::NTF_EEG), 0u);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sensor::capture_decoding
