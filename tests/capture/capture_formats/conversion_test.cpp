// Conversions of hand-built captures, read back with EDFlib's own reader.
#include <gtest/gtest.h>

#include <edflib.h>
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_formats/edf_recording.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/capture/capture_formats/edf_read.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using capture_fixture::Bytes;
using capture_fixture::CaptureBuilder;
using sensor::CaptureFormat;
using capture_formats_test::EdfRead;

constexpr std::uint64_t T0 = 1700000000000;  // a whole second
constexpr int kPackages = 40;
constexpr int kRows = 5;           // samples per package
constexpr std::uint16_t kLost = 7;  // the package never sent

std::uint8_t value_of(int package, int row, int channel) { return static_cast<std::uint8_t>((package * kRows + row) * 3 + channel * 100); }

// An EEG stream of two channels at 250 Hz, 8-bit samples scaled by 0.1 uV, one package
// lost, with its start and stop. The device is of the family whose lost packages the kit
// fills with placeholders (older ones' streams just go on).
CaptureBuilder eeg_capture(std::uint64_t start = T0, std::uint8_t (*value)(int, int, int) = value_of, double k = 0.1) {
    capture_fixture::SlotConfig slot;
    slot.k = k;
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {slot});
    config["is_new_emg"] = true;
    CaptureBuilder c;
    c.header(start - 5).config(start - 4, config);
    c.event(start, "stream_start");
    for (int p = 0; p < kPackages; ++p) {
        if (p == kLost) continue;
        std::vector<std::vector<std::uint8_t>> rows;
        for (int r = 0; r < kRows; ++r) rows.push_back({value(p, r, 0), value(p, r, 1)});
        // The first package arrives with the start, so that sample times count from the start.
        c.data(start + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    }
    c.event(start + 20 + kPackages * 20, "stream_stop");
    return c;
}

// The EEG stream of eeg_capture and an accelerometer's (three 16-bit channels at 50 Hz, a
// package each 20 ms) scaled by `acc_k`.
CaptureBuilder motion_capture(double acc_k) {
    capture_fixture::SlotConfig eeg;
    capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, acc_k};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    for (int p = 0; p < kPackages; ++p) {
        std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
        c.data(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        // About 1 g down, as a resting sensor measures.
        c.data(T0 + std::uint64_t(p) * 20 + 1, capture_fixture::acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}}));
    }
    c.event(T0 + 20 + kPackages * 20, "stream_stop");
    return c;
}

void append_f32(Bytes& out, float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    capture_fixture::append_le(out, u, 4);
}

Bytes index_bytes(std::uint8_t kind, int index) {
    return {kind, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
}

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        dir_ = fs::temp_directory_path() /
               ("kelvana_formats_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { if (!std::getenv("KEEP")) fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string text_of(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

// Every sample in place (within one digital step), the lost package filled with 0.0 and
// annotated, the stream's start and stop annotated, in both the 24- and 16-bit forms.
TEST_F(ConversionTest, EegStreamReadsBackSampleForSampleInBdfAndEdf) {
    eeg_capture().write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.replace = true;
        const auto results = sensor::convertCaptures({path("cap.bin")}, options);
        const std::string file = path(format == CaptureFormat::Bdf ? "cap.bdf" : "cap.edf");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].files, std::vector<std::string>{file});

        EdfRead edf(file);
        ASSERT_EQ(edf.hdr.edfsignals, 2);
        EXPECT_EQ(edf.hdr.filetype, format == CaptureFormat::Bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS);
        EXPECT_EQ(edf.hdr.startdate_year, 2023);
        EXPECT_EQ(edf.hdr.starttime_hour, 22);  // 1700000000 s is 2023-11-14 22:13:20 UTC
        EXPECT_EQ(edf.hdr.starttime_second, 20);
        EXPECT_NE(std::string(edf.hdr.recording_additional).find("C0:4B:10:00:00:01"), std::string::npos);
        EXPECT_NE(std::string(edf.hdr.equipment).find("Headband-01"), std::string::npos);
        for (int s = 0; s < 2; ++s) {
            EXPECT_EQ(edf.label(s), "EEG EEG " + std::to_string(s + 1));  // the type, then the kit's label
            EXPECT_EQ(std::string(edf.hdr.signalparam[s].physdimension).substr(0, 2), "uV");
            const double rate = double(edf.hdr.signalparam[s].smp_in_datarecord) * EDFLIB_TIME_DIMENSION /
                                double(edf.hdr.datarecord_duration);
            EXPECT_DOUBLE_EQ(rate, 250.0);
            const auto& p = edf.hdr.signalparam[s];
            const double step = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
            const auto digital = edf.digital(s);
            ASSERT_GE(digital.size(), std::size_t(kPackages * kRows));
            for (int pkg = 0; pkg < kPackages; ++pkg) {
                for (int r = 0; r < kRows; ++r) {
                    // The kit carries samples in single precision, as its batches do.
                    const double expected = pkg == kLost ? 0.0 : double(float(value_of(pkg, r, s) * 0.1));
                    const double read = (digital[std::size_t(pkg * kRows + r)] - p.dig_min) * step + p.phys_min;
                    ASSERT_NEAR(read, expected, step) << "signal " << s << " package " << pkg << " row " << r;
                }
            }
        }
        const auto annotations = edf.annotations();
        const std::vector<std::string> texts = [&] {
            std::vector<std::string> t;
            for (const auto& a : annotations) t.push_back(a.second);
            return t;
        }();
        // The datarecord's fill after the last sample (0.8 s to 1 s) holds no data either.
        EXPECT_EQ(texts, (std::vector<std::string>{"stream start", "BAD_lost 5 EEG samples", "BAD_no data", "stream stop"}));
        ASSERT_EQ(annotations.size(), 4u);
        EXPECT_NEAR(annotations[0].first, 0.0, 1.0 / 250);
        EXPECT_NEAR(annotations[1].first, kLost * kRows / 250.0, 1.0 / 250);
        EXPECT_NEAR(annotations[2].first, kPackages * kRows / 250.0, 1e-6);
        EXPECT_NEAR(annotations[3].first, (20 + kPackages * 20) / 1000.0, 1.0 / 250);
    }
}

TEST_F(ConversionTest, SampleTableHasOneRowPerSampleWithTheLostFlag) {
    eeg_capture().write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    const auto results = sensor::convertCaptures({path("cap.bin")}, options);
    ASSERT_EQ(results[0].files, std::vector<std::string>{path("cap_EEG.csv")});
    const std::string text = text_of(path("cap_EEG.csv"));
    EXPECT_TRUE(text.starts_with("time_s,abs_time_s,sample_index,lost,EEG 1 [uV],EEG 2 [uV]\r\n")) << text.substr(0, 200);
    // Values with two decimals more than one step of the sample code (0.1 uV) needs.
    EXPECT_NE(text.find("\r\n0.000000,1700000000.000000,0,0,0.000,10.000\r\n"
                        "0.004000,1700000000.004000,1,0,0.300,10.300\r\n"),
              std::string::npos)
        << text.substr(0, 300);
    // The lost package's first sample: index 35, time 0.14 s, flagged, no values.
    EXPECT_NE(text.find("\r\n0.140000,1700000000.140000,35,1,nan,nan\r\n"), std::string::npos);
}

// A demo capture whose configuration record came after the first package of several kinds:
// each table holds every sample once, numbered on and in time order.
TEST_F(ConversionTest, SampleTablesOfAConfigurationWithinTheStreamHoldEverySampleOnce) {
    const std::string capture = std::string(KELVANA_DECODING_FIXTURES) + "/configuration_after_first_packages.bin";
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    options.out = dir_.string();
    const auto results = sensor::convertCaptures({capture}, options);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].notes.empty());
    for (const auto& file : results[0].files) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the header
        double previous = -1.0;
        std::optional<long> expected_index;
        while (std::getline(in, line)) {
            const std::size_t comma = line.find(',');
            const double time = std::stod(line.substr(0, comma));
            const long index = std::stol(line.substr(line.find(',', comma + 1) + 1));
            EXPECT_GT(time, previous) << file << ": " << line;
            EXPECT_EQ(index, expected_index.value_or(index)) << file << ": " << line;
            expected_index = index + 1;
            previous = time;
        }
    }
}

TEST_F(ConversionTest, DamagedCaptureConvertsUpToTheDamageThenFailsNamingIt) {
    auto c = eeg_capture();
    const auto whole = c.bytes().size();
    c.truncated(capture_fixture::REC_DATA, T0 + 5000, Bytes(13, 1), 9);
    c.write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    try {
        sensor::convertCaptures({path("cap.bin")}, options);
        FAIL() << "no error";
    } catch (const sensor::CaptureExportError& e) {
        EXPECT_EQ(e.byte_offset(), whole);
        EXPECT_EQ(e.record_index(), std::uint64_t(2 + 1 + (kPackages - 1) + 1));  // header, config, start, data, stop
        EXPECT_NE(std::string(e.what()).find("converted into " + path("cap.bdf")), std::string::npos) << e.what();
    }
    EdfRead edf(path("cap.bdf"));  // complete and readable up to the damage
    EXPECT_EQ(edf.hdr.edfsignals, 2);
}

TEST_F(ConversionTest, RefusalsLeaveNothingBehindAndExistingFilesAsTheyWere) {
    eeg_capture().write(path("cap.bin"));
    { std::ofstream(path("empty.bin")); }
    sensor::CaptureConversionOptions options;
    EXPECT_THROW(sensor::convertCaptures({path("none.bin")}, options), sensor::FileNotFoundError);
    EXPECT_THROW(sensor::convertCaptures({path("empty.bin")}, options), sensor::CaptureExportError);

    // An existing file stays unless replacing is asked for.
    { std::ofstream(path("cap.bdf")) << "earlier"; }
    EXPECT_THROW(sensor::convertCaptures({path("cap.bin")}, options), std::invalid_argument);
    EXPECT_EQ(text_of(path("cap.bdf")), "earlier");

    // A folder that is no folder is refused before any work.
    options.out = path("cap.bin") + "/";
    EXPECT_THROW(sensor::convertCaptures({path("cap.bin")}, options), std::system_error);
    options.out = path("missing") + "/";
    EXPECT_THROW(sensor::convertCaptures({path("cap.bin")}, options), std::system_error);

    // A conversion that fails part way (here cancelled by its progress callback) leaves no
    // partial file.
    options.out = path("out.bdf");
    options.on_progress = [](const sensor::CaptureExportProgress& p) {
        if (p.bytes_read > 0) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(sensor::convertCaptures({path("cap.bin")}, options), std::runtime_error);
    EXPECT_EQ(names(), (std::vector<std::string>{"cap.bdf", "cap.bin", "empty.bin"}));

    options.on_progress = {};
    options.out = std::nullopt;
    options.replace = true;
    sensor::convertCaptures({path("cap.bin")}, options);
    EXPECT_NE(text_of(path("cap.bdf")), "earlier");
    EXPECT_EQ(names(), (std::vector<std::string>{"cap.bdf", "cap.bin", "empty.bin"}));
}

// Two devices of one aligned start: one time origin, the later stream placed after it.
TEST_F(ConversionTest, CapturesOfOneAlignedStartShareOneTimeOrigin) {
    eeg_capture(T0 + 300).write(path("a.bin"));
    eeg_capture(T0 + 1700).write(path("b.bin"));
    sensor::CaptureConversionOptions options;
    sensor::convertCaptures({path("a.bin"), path("b.bin")}, options);
    EdfRead a(path("a.bdf")), b(path("b.bdf"));
    EXPECT_EQ(a.hdr.starttime_second, b.hdr.starttime_second);
    EXPECT_EQ(a.hdr.starttime_subsecond, b.hdr.starttime_subsecond);
    const auto start_of = [](EdfRead& edf) {
        for (const auto& [onset, text] : edf.annotations())
            if (text == "stream start") return onset;
        return -1.0;
    };
    EXPECT_NEAR(start_of(a), 0.3, 1.0 / 250);
    EXPECT_NEAR(start_of(b), 1.7, 1.0 / 250);
}

// Samples a batch places as one run and those it places one by one (a gap within a batch, a
// sample going back in time, a stream started again, values out of range), on the file's
// time line: read back by EDFlib.
TEST_F(ConversionTest, RecordingPlacesRunsGapsLateSamplesAndRestarts) {
    using namespace sensor::capture_formats;
    constexpr double kOrigin = 1700000000.0, kRate = 10.0, kNan = std::numeric_limits<double>::quiet_NaN();
    EdfRecordingSetup setup;
    setup.header.kind = EdfKind::Bdf;
    setup.header.record_units = 100000;  // 1 s: 10 samples
    setup.header.annotation_signals = 2;
    setup.kinds.push_back({sensor::SignalKind::NTF_EEG, kRate, {{"EEG 1", "uV", -100, 100, 0.1}, {"EEG 2", "uV", -100, 100, 0.1}}});
    setup.origin_s = kOrigin;
    // Per sample: its index, its time from the origin, both channels' values, lost.
    struct In {
        std::int64_t index;
        double at_s, v0, v1;
        bool lost = false;
    };
    const std::vector<std::vector<In>> batches = {
        // A lost sample's placeholder may hold a value (a quaternion's W of 1): the file holds the fill.
        {{0, 0.0, 1, -1}, {1, 0.1, 2, -2}, {2, 0.2, 1, 0, true}, {3, 0.3, 0, 0, true}, {4, 0.4, 5, -5}},
        {{5, 0.5, 6, -6}, {6, 0.6, 150, 7}, {9, 0.9, 10, -10}, {7, 0.7, 99, 99}, {8, 0.8, 99, 99}, {10, 1.0, kNan, kNan}, {11, 1.1, 12, -12}},
        {{0, 1.5, 20, -20}, {1, 1.6, 21, -21}, {2, 1.7, 22, -22}},  // the stream started again
    };
    std::vector<std::string> notes;
    {
        EdfRecording recording(path("r.bdf"), setup);
        for (const auto& rows : batches) {
            sensor::SignalBatch batch;
            batch._signalKind = sensor::SignalKind::NTF_EEG;
            batch._channelSamples.resize(2);
            for (const In& in : rows)
                for (int c = 0; c < 2; ++c) {
                    sensor::Sample s;
                    s._sampleIndex = in.index;
                    s._absTimeStampInSec = kOrigin + in.at_s;
                    s._data = c == 0 ? in.v0 : in.v1;
                    s._isLost = in.lost;
                    batch._channelSamples[std::size_t(c)].push_back(s);
                }
            recording.add_batch(batch);
        }
        notes = recording.finish();
    }
    EdfRead read(path("r.bdf"));
    // Each sample lies at its index's time: the indices a stream skips without placeholders (7
    // and 8) are filled, and the samples back in time (7 and 8 after 9) are left out. The gap
    // before the restart (positions 12 to 14) and the padding after 17 hold 0.0; 150 is held at
    // the limit; NaN is 0.0.
    const std::vector<double> expected0 = {1, 2, 0, 0, 5, 6, 100, 0, 0, 10, 0, 12, 0, 0, 0, 20, 21, 22, 0, 0};
    const std::vector<double> expected1 = {-1, -2, 0, 0, -5, -6, 7, 0, 0, -10, 0, -12, 0, 0, 0, -20, -21, -22, 0, 0};
    for (int s = 0; s < 2; ++s) {
        const auto got = read.physical(s);
        const auto& expected = s == 0 ? expected0 : expected1;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 2e-5) << "signal " << s << " at " << i;
    }
    bool lost_run = false;
    for (const auto& [onset, text] : read.annotations()) lost_run = lost_run || (text == "BAD_lost 2 EEG samples" && std::abs(onset - 0.2) < 1e-6);
    EXPECT_TRUE(lost_run);
    const auto noted = [&](const std::string& text) { return std::find(notes.begin(), notes.end(), text) != notes.end(); };
    EXPECT_TRUE(noted("EEG 1: 2 values outside -100 to 100 uV were written as the nearest limit"));
    EXPECT_TRUE(noted("EEG 2: 1 values outside -100 to 100 uV were written as the nearest limit"));
    EXPECT_TRUE(noted("EEG: 4 samples that came before samples already written were left out"));
}

// EDF's 16 bits span the values the capture holds (here 10 to 11 uV of a 0 to 25.5 uV code),
// each signal's range and step said in the notes; BDF keeps the full scale.
TEST_F(ConversionTest, EdfRangesFollowTheDataAndTheNotesSayThem) {
    const auto narrow = [](int package, int row, int channel) {
        return static_cast<std::uint8_t>(100 + (package * kRows + row + channel) % 11);
    };
    eeg_capture(T0, narrow).write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Edf, CaptureFormat::Bdf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto results = sensor::convertCaptures({path("cap.bin")}, options);
        EdfRead edf(results[0].files.at(0));
        const auto& p = edf.hdr.signalparam[0];
        const double step = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
        if (format == CaptureFormat::Bdf) {
            EXPECT_LE(p.phys_min, 0.0);
            EXPECT_GE(p.phys_max, 25.5);
            continue;
        }
        EXPECT_GE(p.phys_min, 9.9);
        EXPECT_LE(p.phys_max, 11.1);
        EXPECT_LT(step, 1.2 / 65535);
        const auto physical = edf.physical(0);
        for (int pkg = 0; pkg < kPackages; ++pkg)
            for (int r = 0; r < kRows; ++r)
                if (pkg != kLost)
                    ASSERT_NEAR(physical[std::size_t(pkg * kRows + r)], double(float(narrow(pkg, r, 0) * 0.1)), step);
        const auto said = std::find_if(results[0].notes.begin(), results[0].notes.end(),
                                       [](const std::string& n) { return n.starts_with("EEG 1: 10 uV to 11 uV in steps of "); });
        EXPECT_NE(said, results[0].notes.end()) << ::testing::PrintToString(results[0].notes);
    }
}

// BDF's 24 bits hold a sensor's own step: a 24-bit EEG code's full scale fits them, and the
// armband's compressed EMG code, whose full scale spans 2^27 of its steps, gets 2^24 of them
// around zero (+-667 mV) rather than steps eight times its own. Small and large values come
// back within half a step; one beyond the range is written as its limit and said.
TEST_F(ConversionTest, BdfStepIsTheSensorsOwn) {
    using namespace sensor::capture_formats;
    constexpr double kOrigin = 1700000000.0;
    struct Case {
        sensor::SignalKind kind;
        int bits;
        double k;
        std::vector<double> codes;  // of the values written
        std::uint64_t beyond;       // values outside the range
    } cases[] = {
        {sensor::SignalKind::NTF_EEG, 24, 0.02235174, {0, 1, -1, 1234, -8388608, 8388607}, 0},
        {sensor::SignalKind::NTF_EMG, 0, 0.47683721504655063 / 6, {0, 1, -1, 1234, -5000, 1 << 20, -(1 << 23), 1 << 26}, 1},
    };
    for (const auto& c : cases) {
        sensor::SignalBatch batch;
        batch._signalKind = c.kind;
        batch._sampleRate = 500;
        batch._channelCount = 1;
        batch._resolutionBits = c.bits;
        batch._resolutionSigned = 1;
        batch.K_ = c.k;
        EdfRecordingSetup setup;
        setup.header.kind = EdfKind::Bdf;
        setup.kinds.push_back(kind_layout(batch, {}));
        setup.origin_s = kOrigin;
        batch._channelSamples.resize(1);
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            sensor::Sample s;
            s._sampleIndex = std::int64_t(i);
            s._absTimeStampInSec = kOrigin + double(i) / 500;
            s._data = c.codes[i] * c.k;
            batch._channelSamples[0].push_back(s);
        }
        const std::string file = path("steps.bdf");
        std::vector<std::string> notes;
        {
            EdfRecording recording(file, setup);
            recording.add_batch(batch);
            notes = recording.finish();
        }
        EdfRead edf(file);
        const double step = edf.step(0);
        EXPECT_GE(step, c.k * (1 - 1e-9)) << edf.label(0);
        EXPECT_LE(step, c.k * (1 + 1e-5)) << edf.label(0);
        const auto& p = edf.hdr.signalparam[0];
        const auto read = edf.physical(0);
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            const double value = std::clamp(c.codes[i] * c.k, p.phys_min, p.phys_max);
            EXPECT_NEAR(read[i], value, step / 2 + 1e-9) << edf.label(0) << " code " << c.codes[i];
        }
        const std::string beyond = fmt::format("{}: {} values outside", setup.kinds[0].channels[0].label, c.beyond);
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(beyond); }),
                  c.beyond ? 1 : 0)
            << ::testing::PrintToString(notes);
        fs::remove(file);
    }
}

// Gesture codes 0 to 7, one a package: every code comes back exactly, in both formats.
TEST_F(ConversionTest, GestureCodesReadBackExactly) {
    capture_fixture::SlotConfig gesture{13, 7, 10.0, 1, 1, 1, 2, 0, 0, 1, 1.0};
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, capture_fixture::replay_config("C0:4B:10:00:00:02", {gesture}));
    c.event(T0, "stream_start");
    constexpr int kCodes = 24;
    for (int p = 0; p < kCodes; ++p) {
        Bytes package = index_bytes(7, p);
        const auto code = static_cast<std::uint8_t>(p % 8);
        package.insert(package.end(), {code, code, 0, 0});
        c.data(T0 + 50 + std::uint64_t(p) * 100, package);
    }
    c.event(T0 + 50 + kCodes * 100, "stream_stop");
    c.write(path("gest.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto results = sensor::convertCaptures({path("gest.bin")}, options);
        EdfRead edf(results[0].files.at(0));
        ASSERT_EQ(edf.hdr.edfsignals, 1);
        const auto physical = edf.physical(0);
        ASSERT_GE(physical.size(), std::size_t(kCodes));
        // The kit numbers each code one package ahead of the package that carried it (the
        // first arrived 50 ms into the stream, numbered 1): each in the period that holds the
        // time it is stamped with, 0.1 s after its package.
        ASSERT_GE(physical.size(), std::size_t(kCodes + 1));
        for (int p = 0; p < kCodes; ++p) EXPECT_EQ(physical[std::size_t(p + 1)], double(p % 8)) << "package " << p;
    }
}

// Lines of a sample table after its header: time_s, sample_index, lost of each row.
struct TableRow {
    double time_s;
    long index;
    bool lost;
};
std::vector<TableRow> table_rows(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<TableRow> rows;
    while (std::getline(in, line)) {
        const std::size_t index_at = line.find(',', line.find(',') + 1) + 1;
        const std::size_t lost_at = line.find(',', index_at) + 1;
        rows.push_back({std::stod(line), std::stol(line.substr(index_at)), line[lost_at] == '1'});
    }
    return rows;
}

// The gesture and impedance readers deliver nothing for the packages lost before the one they
// read, and 0 is a gesture code and a perfect contact: each lost value is a lost row in the
// sample table, and a fill under a "BAD_lost" span in BDF+ and EDF+, at the time the kit stamps it with.
TEST_F(ConversionTest, LostGesturesAndImpedanceValuesAreLostInEveryFormat) {
    capture_fixture::SlotConfig gesture{13, 7, 10.0, 1, 1, 1, 2, 0, 0, 1, 1.0};
    capture_fixture::SlotConfig impedance{12, 18, 1.0, 2, 1, 1, 2, 0, 0, 2, 1.0};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:02", {gesture, impedance});
    config["is_new_emg"] = true;  // the family whose lost packages the kit counts
    config["device_info"]["EegChannelCount"] = 2;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    for (int p = 0; p < 50; ++p) {
        if (p == 4 || p == 5) continue;
        Bytes package = index_bytes(7, p);
        package.insert(package.end(), {0, 0, 0, 0});  // gesture 0 throughout
        c.data(T0 + 50 + std::uint64_t(p) * 100, package);
        if (p % 10 != 7 || p / 10 == 2) continue;
        Bytes values = index_bytes(18, p / 10);
        for (const float v : {0.0f, 0.0f, 1.0f, 1.0f}) append_f32(values, v);
        c.data(T0 + 60 + std::uint64_t(p) * 100, values);
    }
    c.event(T0 + 5000, "stream_stop");
    c.write(path("cap.bin"));

    // Numbered one package ahead and stamped so (the first package arrives 50 ms into the
    // stream): gestures 4 and 5 are indices 5 and 6, at 0.55 s and 0.65 s; impedance value 2
    // index 3, at 3.05 s.
    struct Lost {
        std::string table, annotation;
        std::vector<long> indices;
        double first_s, period_s;
    };
    const std::vector<Lost> lost = {{"cap_GEST.csv", "BAD_lost 2 GEST samples", {5, 6}, 0.55, 0.1},
                                    {"cap_Imp.csv", "BAD_lost 1 Imp samples", {3}, 3.05, 1.0}};
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    sensor::convertCaptures({path("cap.bin")}, options);
    for (const auto& l : lost) {
        std::vector<long> indices;
        for (const auto& row : table_rows(path(l.table))) {
            if (!row.lost) continue;
            EXPECT_NEAR(row.time_s, l.first_s + double(indices.size()) * l.period_s, 1e-6) << l.table;
            indices.push_back(row.index);
        }
        EXPECT_EQ(indices, l.indices) << l.table;
    }
    EXPECT_NE(text_of(path("cap_Imp.csv")).find("\r\n3.050000,1700000003.050000,3,1,nan,nan\r\n"), std::string::npos);

    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        options.format = format;
        const auto results = sensor::convertCaptures({path("cap.bin")}, options);
        const auto annotations = EdfRead(results[0].files.at(0)).annotations();
        for (const auto& l : lost) {
            const auto at = std::find_if(annotations.begin(), annotations.end(),
                                         [&](const auto& a) { return a.second == l.annotation; });
            ASSERT_NE(at, annotations.end()) << l.annotation << " in " << ::testing::PrintToString(annotations);
            EXPECT_NEAR(at->first, l.first_s, l.period_s) << l.annotation;
        }
    }
}

// A lost link's gap in the sample table is rows of lost samples at the stream's rate, numbered
// on from the last sample before it, as a lost package's are; a stream stopped and started
// again lost nothing, and only jumps in time.
TEST_F(ConversionTest, SampleTableMarksALostLinksGapAsLostRows) {
    struct Case {
        const char* interruption;
        long lost_rows;
    };
    for (const Case& each : {Case{"disconnect", 200}, Case{"stream_stop", 0}}) {
        auto config = capture_fixture::replay_config("C0:4B:10:00:00:01");
        config["is_new_emg"] = true;
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        const std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
        // 100 samples from 0.02 s, 0.8 s without any, 100 more from 1.22 s.
        for (const std::uint64_t start : {T0, T0 + 1200}) {
            c.event(start, "stream_start");
            for (int p = 0; p < 20; ++p)
                c.data(start + 20 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
            c.event(start + 500, start == T0 ? each.interruption : "stream_stop");
        }
        c.write(path("cap.bin"));
        sensor::CaptureConversionOptions options;
        options.format = CaptureFormat::Samples;
        options.replace = true;
        sensor::convertCaptures({path("cap.bin")}, options);
        const auto table = table_rows(path("cap_EEG.csv"));
        ASSERT_EQ(table.size(), std::size_t(200 + each.lost_rows)) << each.interruption;
        for (std::size_t i = 1; i < table.size(); ++i) {
            const bool restart = table[i].index == 0;
            EXPECT_EQ(table[i].lost, !restart && table[i].index >= 100) << each.interruption << " row " << i;
            EXPECT_EQ(table[i].index, restart ? 0 : table[i - 1].index + 1) << each.interruption << " row " << i;
            const double step = restart && each.lost_rows == 0 ? 0.804 : 0.004;
            EXPECT_NEAR(table[i].time_s - table[i - 1].time_s, step, 1e-6) << each.interruption << " row " << i;
        }
    }
}

// The last packages of a stream wait behind a lost one (package 37 of 40): however the stream
// ends, by its stop, its link's loss or the capture's end, the sample table holds them after the
// lost package's rows, and BDF+ and EDF+ hold their values, the lost package annotated and no
// span without data over them.
TEST_F(ConversionTest, TheLastPackagesBehindALostOneAreInEveryFormat) {
    constexpr int kLastLost = kPackages - 3;
    for (const char* ending : {"stream_stop", "disconnect", ""}) {
        SCOPED_TRACE(*ending ? ending : "the capture's end");
        auto config = capture_fixture::replay_config("C0:4B:10:00:00:01");
        config["is_new_emg"] = true;
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        c.event(T0, "stream_start");
        for (int p = 0; p < kPackages; ++p) {
            if (p == kLastLost) continue;
            std::vector<std::vector<std::uint8_t>> rows;
            for (int r = 0; r < kRows; ++r) rows.push_back({value_of(p, r, 0), value_of(p, r, 1)});
            c.data(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        }
        if (*ending) c.event(T0 + 20 + kPackages * 20, ending);
        c.write(path("cap.bin"));

        sensor::CaptureConversionOptions options;
        options.format = CaptureFormat::Samples;
        options.replace = true;
        sensor::convertCaptures({path("cap.bin")}, options);
        const auto table = table_rows(path("cap_EEG.csv"));
        ASSERT_EQ(table.size(), std::size_t(kPackages * kRows));
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].index, long(i));
            EXPECT_EQ(table[i].lost, int(i) / kRows == kLastLost) << i;
        }

        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            options.format = format;
            sensor::convertCaptures({path("cap.bin")}, options);
            EdfRead edf(path(format == CaptureFormat::Bdf ? "cap.bdf" : "cap.edf"));
            for (int s = 0; s < 2; ++s) {
                const auto& p = edf.hdr.signalparam[s];
                const double step = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
                const auto digital = edf.digital(s);
                ASSERT_GE(digital.size(), std::size_t(kPackages * kRows));
                for (int pkg = kLastLost - 1; pkg < kPackages; ++pkg)
                    for (int r = 0; r < kRows; ++r) {
                        const double expected = pkg == kLastLost ? 0.0 : double(float(value_of(pkg, r, s) * 0.1));
                        const double read = (digital[std::size_t(pkg * kRows + r)] - p.dig_min) * step + p.phys_min;
                        EXPECT_NEAR(read, expected, step) << "signal " << s << " package " << pkg << " row " << r;
                    }
            }
            std::vector<std::pair<double, std::string>> spans;
            for (const auto& a : edf.annotations())
                if (a.second.starts_with("BAD_")) spans.push_back(a);
            ASSERT_EQ(spans.size(), 2u);
            EXPECT_EQ(spans[0].second, "BAD_lost 5 EEG samples");
            EXPECT_NEAR(spans[0].first, kLastLost * kRows / 250.0, 1.0 / 250);
            // From the last package's end on (a lost link's span names the loss).
            EXPECT_EQ(spans[1].second, std::string(ending) == "disconnect" ? "BAD_link lost" : "BAD_no data");
            EXPECT_NEAR(spans[1].first, kPackages * kRows / 250.0, 1e-6);
        }
    }
}

// An EEG stream with impedance once a second, started 0.6 s into the file's first second,
// its device's clock a fifth fast (4 s of samples in 3.2 s, each kind's count ahead of the arrivals,
// so that each is held at the start): the file ends with the
// datarecord that holds the last samples, stamped past the stop at 3.82 s, and each
// impedance value in the second that holds the time it is stamped with, a second after its
// package (the kit numbers it one package ahead): the last one at 4.6 s.
TEST_F(ConversionTest, FileEndsWithTheDatarecordThatHoldsTheStreamStop) {
    capture_fixture::SlotConfig eeg;
    capture_fixture::SlotConfig impedance{12, 18, 1.0, 2, 1, 1, 2, 0, 0, 2, 1.0};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, impedance});
    config["is_new_emg"] = true;
    config["device_info"]["EegChannelCount"] = 2;
    constexpr std::uint64_t kStart = T0 + 600;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(kStart, "stream_start");
    constexpr int kEegPackages = 200;  // 4 s of 250 Hz
    for (int p = 0; p < kEegPackages; ++p) {
        if (p % 50 == 3) {
            Bytes package = index_bytes(18, p / 50);
            for (const float v : {5.0f + float(p / 50), 50.0f, 1.0f, 1.0f}) append_f32(package, v);
            c.data(kStart + std::uint64_t(p) * 16, package);
        }
        std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
        c.data(kStart + 16 + std::uint64_t(p) * 16, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    }
    c.event(kStart + 3220, "stream_stop");
    c.write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.replace = true;
        const auto results = sensor::convertCaptures({path("cap.bin")}, options);
        EdfRead edf(results[0].files.at(0));
        ASSERT_EQ(edf.hdr.edfsignals, 4);
        // The stop at 3.82 s is in the fourth datarecord, but the EEG, stamped at its nominal rate,
        // runs to 4.6 s, as does the last impedance value: the fifth holds their last samples,
        // which are data all the same. Starts rounded up ran the file to six.
        EXPECT_EQ(edf.hdr.datarecords_in_file, 5);
        // Every one of the 1000 EEG samples (all of one value, the rest of the file filled).
        const auto first_eeg = edf.physical(0);
        ASSERT_EQ(first_eeg.size(), 1250u);
        const double eeg_value = *std::max_element(first_eeg.begin(), first_eeg.end());
        EXPECT_EQ(std::count(first_eeg.begin(), first_eeg.end(), eeg_value), 1000);
        EXPECT_EQ(edf.label(2), "MISC Imp 1");
        const auto& p = edf.hdr.signalparam[2];
        const double step = (p.phys_max - p.phys_min) / double(p.dig_max - p.dig_min);
        const auto impedance = edf.physical(2);
        ASSERT_EQ(impedance.size(), 5u);
        for (int value = 0; value < 4; ++value) EXPECT_NEAR(impedance[std::size_t(value + 1)], 5.0 + value, step);
    }
}

// A lost link is a bad span over its fill, from the last sample before the loss to the
// first after the restart; the header keeps the device's MAC and firmware whole, its name
// cut to what the recording field has room for, and says so.
TEST_F(ConversionTest, LinkGapIsABadSpanAndTheFirmwareFits) {
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01");
    config["is_new_emg"] = true;
    config["device_name"] = "Kelvana Headband H1";
    config["device_info"]["FirmwareVersion"] = "F1.0.0";
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
    c.event(T0, "stream_start");
    for (int p = 0; p < 20; ++p) c.data(T0 + 20 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    c.event(T0 + 500, "disconnect");
    c.event(T0 + 1200, "stream_start");
    for (int p = 0; p < 20; ++p) c.data(T0 + 1220 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    c.event(T0 + 1700, "stream_stop");
    c.write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto results = sensor::convertCaptures({path("cap.bin")}, options);
        EdfRead edf(results[0].files.at(0));
        EXPECT_NE(std::string(edf.hdr.recording_additional).find("C0:4B:10:00:00:01 fw F1.0.0"), std::string::npos)
            << edf.hdr.recording_additional;
        EXPECT_EQ(std::string(edf.hdr.equipment).substr(0, 12), "Kelvana Head");  // the reader gives spaces back
        EXPECT_NE(std::find_if(results[0].notes.begin(), results[0].notes.end(),
                               [](const std::string& n) { return n.find("was cut to") != std::string::npos; }),
                  results[0].notes.end());
        std::vector<std::string> texts;
        bool gap = false;
        for (const auto& a : edf.spans()) {
            texts.push_back(a.text);
            if (a.text == "BAD_link lost") {
                // The samples end at 0.42 s, before the loss at 0.5 s, and start again at 1.22 s,
                // after the restart at 1.2 s.
                gap = true;
                EXPECT_NEAR(a.onset_s, 0.42, 1e-6);
                EXPECT_NEAR(a.duration_s, 0.8, 1e-6);
            }
        }
        EXPECT_TRUE(gap) << ::testing::PrintToString(texts);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "link restored, stream start"), texts.end());
    }
}

// A scale factor that is no number gives values no file can range: refused, naming the
// signal, with nothing written. The decoder takes no samples of a kind whose own factor is
// NaN: the refusal names that kind. The motion parts of the IMU kind are scaled by their own
// slots' factors, which the decoder does not check.
TEST_F(ConversionTest, ScaleFactorWithoutAUsableRangeIsRefusedNamingTheSignal) {
    using namespace sensor::capture_formats;
    eeg_capture(T0, value_of, std::numeric_limits<double>::quiet_NaN()).write(path("nan.bin"));
    try {
        sensor::convertCaptures({path("nan.bin")}, {});
        ADD_FAILURE() << "converted with a scale factor of NaN";
    } catch (const sensor::CaptureExportError& e) {
        EXPECT_NE(std::string(e.what()).find("EEG: the capture's configuration gives it a scale factor of nan"),
                  std::string::npos) << e.what();
    }
    fs::remove(path("nan.bin"));

    auto acc = std::make_shared<sensor::SignalBatch>();
    acc->_resolutionBits = 16;
    acc->_resolutionSigned = 1;
    acc->K_ = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::shared_ptr<sensor::SignalBatch>> slots(sensor::SIGNAL_KIND_COUNT);
    slots[sensor::SIGNAL_KIND_ACC] = acc;
    sensor::SignalBatch imu;
    imu._signalKind = sensor::SignalKind::NTF_IMU;
    imu._sampleRate = 50;
    imu._channelCount = 6;
    EdfRecordingSetup setup;
    setup.kinds.push_back(kind_layout(imu, slots));
    try {
        EdfRecording recording(path("imu.bdf"), setup);
        ADD_FAILURE() << "made a file of a scale factor that is no number";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("ACC X: ")) << e.what();
    }
    EXPECT_TRUE(names().empty());

    // A factor the decoder takes but whose values no file, nor the kit's single-precision
    // samples, can carry (a batch of such values is refused whole, which left the kind out
    // without a word): the capture is refused in every format, naming its configuration record.
    struct Case {
        CaptureBuilder capture;
        std::string says;
    };
    const Case cases[] = {
        {eeg_capture(T0, value_of, std::numeric_limits<double>::infinity()),
         "EEG: the capture's configuration gives it a scale factor of inf, so its values have no physical range"},
        {motion_capture(1e36),
         "ACC: the capture's configuration gives it a scale factor of 1e+36, so its values leave the single-precision "
         "range"},
    };
    for (const auto& c : cases) {
        c.capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf, CaptureFormat::Samples}) {
            sensor::CaptureConversionOptions options;
            options.format = format;
            try {
                sensor::convertCaptures({path("cap.bin")}, options);
                ADD_FAILURE() << "converted: " << c.says;
            } catch (const sensor::CaptureExportError& e) {
                EXPECT_NE(std::string(e.what()).find(path("cap.bin") + ": record 1 at byte 29: " + c.says), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(names(), std::vector<std::string>{"cap.bin"});
        }
    }
    // The same device with a factor in range delivers both kinds.
    motion_capture(1.0 / 16384).write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    sensor::convertCaptures({path("cap.bin")}, options);
    EXPECT_EQ(names(), (std::vector<std::string>{"cap.bin", "cap_ACC.csv", "cap_EEG.csv"}));
}

// A device records its configuration again once its stream's start is answered: a factor
// that configuration gives, or one given past the conversion's first look at the capture (its
// first 10 s), is held to the rule the first configuration's is, naming its own record. (They
// went unchecked: 1e36 and above left the accelerometer out of every format, without a word.)
TEST_F(ConversionTest, EveryConfigurationsScaleFactorIsHeldToTheFirstsRule) {
    const auto motion_config = [](double acc_k) {
        capture_fixture::SlotConfig eeg;
        capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, acc_k};
        auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
        config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
        return config;
    };
    // The first configuration's factor is in range; the second, recorded at the stream's start
    // or past the first look, gives `acc_k`. Says where the second is.
    struct Second {
        std::size_t index = 0;
        std::size_t offset = 0;
    };
    const auto reconfigured = [&](double acc_k, bool past_first_look, Second& second) {
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, motion_config(1.0 / 16384)).event(T0, "stream_start");
        std::size_t records = 3;
        const auto second_config = [&](std::uint64_t at) {
            second = {records++, c.bytes().size()};
            c.config(at, motion_config(acc_k));
        };
        if (!past_first_look) second_config(T0 + 1);
        for (int p = 0; p < 2 * kPackages; ++p) {
            std::uint64_t at = T0 + 2 + std::uint64_t(p) * 20;
            if (p >= kPackages) at += 11000;  // past the first look
            if (past_first_look && p == kPackages + 1) second_config(at - 1);
            std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
            c.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
            c.data(at + 1, capture_fixture::acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}}));
            records += 2;
        }
        return c;
    };
    struct Case {
        double k;
        std::string says;  // of a refused capture; "" for one converted
    };
    const std::string beyond = "so its values leave the single-precision range the kit carries samples in";
    const Case cases[] = {
        {1e35, "ACC: the capture's configuration gives it a scale factor of 1e+35, " + beyond},
        {1e36, "ACC: the capture's configuration gives it a scale factor of 1e+36, " + beyond},
        {1e300, "ACC: the capture's configuration gives it a scale factor of 1e+300, " + beyond},
        {std::numeric_limits<double>::infinity(),
         "ACC: the capture's configuration gives it a scale factor of inf, so its values have no physical range"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {1.0 / 8192, ""},
    };
    for (const bool past_first_look : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", c.k, past_first_look ? "past the first look" : "at the start"));
            Second second;
            reconfigured(c.k, past_first_look, second).write(path("cap.bin"));
            const std::string at = fmt::format("{}: record {} at byte {}: ", path("cap.bin"), second.index, second.offset);
            for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Samples}) {
                sensor::CaptureConversionOptions options;
                options.format = format;
                options.replace = true;
                try {
                    const auto results = sensor::convertCaptures({path("cap.bin")}, options);
                    EXPECT_EQ(c.says, "") << "converted";
                    if (!std::isnan(c.k)) continue;
                    // A factor the decoder refuses leaves the kind's samples undecoded from there: said.
                    const auto& notes = results.at(0).notes;
                    EXPECT_NE(std::find(notes.begin(), notes.end(),
                                        "ACC: the capture's configuration gives it a scale factor of nan, so none of "
                                        "its samples decode"),
                              notes.end());
                } catch (const sensor::CaptureExportError& e) {
                    EXPECT_NE(c.says, "") << e.what();
                    EXPECT_NE(std::string(e.what()).find(at + c.says), std::string::npos) << e.what();
                }
            }
            const auto written = names();
            if (!c.says.empty()) {
                EXPECT_EQ(written, std::vector<std::string>{"cap.bin"});
            } else if (!std::isnan(c.k)) {
                EXPECT_EQ(written, (std::vector<std::string>{"cap.bdf", "cap.bin", "cap_ACC.csv", "cap_EEG.csv"}));
            }
            for (const auto& name : written)
                if (name != "cap.bin") fs::remove(path(name));
        }
    }
}

// A file that cannot be written is named as the user named it, never by the temporary name
// it is written under (here a name that fits where the temporary one, longer, does not).
TEST_F(ConversionTest, WriteFailureNamesTheOutputNotItsTemporaryFile) {
    eeg_capture().write(path("cap.bin"));
    const struct {
        CaptureFormat format;
        const char* extension;
    } cases[] = {{CaptureFormat::Bdf, ".bdf"}, {CaptureFormat::Samples, ".csv"}, {CaptureFormat::Records, ".csv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sensor::captureFormatName(c.format));
        sensor::CaptureConversionOptions options;
        options.format = c.format;
        options.out = path(std::string(245 - std::string(c.extension).size(), 'n') + c.extension);
        try {
            sensor::convertCaptures({path("cap.bin")}, options);
            ADD_FAILURE() << "converted into " << *options.out;
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(*options.out), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(".partial"), std::string::npos) << e.what();
        }
        EXPECT_EQ(names(), std::vector<std::string>{"cap.bin"});
    }
}

// A kind switched on 12 s into a 25 s stream (an accelerometer beside EEG) is in every format,
// each of its samples at the time the kit's decoding gives it; before it its signal is fill
// under a span that names it, which is no bad span (the EEG holds data up to the stop). No note
// says it is missing, or that its samples were not filled.
TEST_F(ConversionTest, AKindThatStartsLateIsInEveryFormatAtItsTimes) {
    constexpr double kAccK = 1.0 / 16384.0;
    capture_fixture::SlotConfig eeg;
    capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, kAccK};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    constexpr int kEegPackages = 1250, kAccFrom = 600, kAccPackages = 650;  // 25 s; from 12 s at 50 Hz
    for (int p = 0; p < kEegPackages; ++p) {
        c.data(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), std::vector(kRows, std::vector<std::uint8_t>{10, 20})));
        if (p >= kAccFrom)
            c.data(T0 + std::uint64_t(p) * 20 + 1,
                   capture_fixture::acc_package_16bit(std::uint16_t(p - kAccFrom), {{std::int16_t(p), -200, 16384}}));
    }
    c.event(T0 + kEegPackages * 20, "stream_stop");
    c.write(path("cap.bin"));

    // The decoder's accelerometer samples: time and X.
    std::vector<std::pair<double, double>> decoded;
    sensor::capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<sensor::SignalBatchPtr>& batches) {
        for (const auto& b : batches)
            if (b->_signalKind == sensor::SignalKind::NTF_ACC)
                for (const auto& sample : b->_channelSamples.at(0)) decoded.emplace_back(sample._absTimeStampInSec, sample._data);
    };
    sensor::capture_decoding::decode_capture(path("cap.bin"), callbacks);
    ASSERT_EQ(decoded.size(), std::size_t(kAccPackages));
    const double origin_s = double(T0) / 1000.0;

    for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
        for (const auto& note : result.notes) {
            EXPECT_EQ(note.find("not in the output"), std::string::npos) << note;
            EXPECT_EQ(note.find("not filled"), std::string::npos) << note;
        }
        if (format == CaptureFormat::Samples) {
            const auto rows = table_rows(path("cap_ACC.csv"));
            ASSERT_EQ(rows.size(), decoded.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_NEAR(origin_s + rows[i].time_s, decoded[i].first, 1e-6) << i;
                EXPECT_FALSE(rows[i].lost) << i;
            }
            continue;
        }
        EdfRead edf(result.files.at(0));
        int x = -1;
        for (int s = 0; s < edf.hdr.edfsignals; ++s)
            if (edf.label(s) == "MISC ACC X") x = s;
        ASSERT_GE(x, 0) << result.files.at(0);
        const auto values = edf.physical(x);
        const double step = edf.step(x);
        std::vector<bool> placed(values.size(), false);
        for (const auto& [time_s, value] : decoded) {
            const auto at = static_cast<std::size_t>(std::floor((time_s - origin_s) * 50.0 + 1e-4));
            ASSERT_LT(at, values.size());
            EXPECT_NEAR(values[at], value, step) << time_s;
            placed[at] = true;
        }
        // Everything else of the signal is fill (0.0, or the value of EDF+'s range nearest it),
        // spanned as the accelerometer's.
        const auto spans = edf.spans();
        const double fill = std::clamp(0.0, edf.hdr.signalparam[x].phys_min, edf.hdr.signalparam[x].phys_max);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (placed[i]) continue;
            EXPECT_NEAR(values[i], fill, step) << i;
            const double from = double(i) / 50.0;
            EXPECT_TRUE(std::any_of(spans.begin(), spans.end(), [&](const auto& a) {
                return a.text == "no ACC data" && a.onset_s <= from + 1e-6 && a.onset_s + a.duration_s >= from + 0.02 - 1e-6;
            })) << i;
        }
        // The EEG holds data up to the stop: a bad span only after it, to the datarecord's end.
        for (const auto& a : spans)
            if (a.text.starts_with("BAD_")) EXPECT_GE(a.onset_s, kEegPackages * 0.02 - 1e-6) << a.text;
    }
}

// A kind first delivered in a continuation is in the recording's one output as well.
TEST_F(ConversionTest, AKindFirstInAContinuationIsInTheOutput) {
    capture_fixture::SlotConfig eeg;
    capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, 1.0 / 16384.0};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
    constexpr int kAccPackages = 24;
    for (const bool continuation : {false, true}) {
        const std::uint64_t start = continuation ? T0 + 2000 : T0;
        CaptureBuilder c;
        c.header(start - 5).config(start - 3, config).event(start, "stream_start");
        for (int p = 0; p < 50; ++p) {
            c.data(start + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
            if (continuation && p >= 10 && p < 10 + kAccPackages)
                c.data(start + std::uint64_t(p) * 20 + 1,
                       capture_fixture::acc_package_16bit(std::uint16_t(p - 10), {{100, -200, 16384}}));
        }
        c.write(path(continuation ? "cap-cont1.bin" : "cap.bin"));
    }
    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    sensor::convertCaptures({path("cap.bin"), path("cap-cont1.bin")}, options);
    EXPECT_EQ(table_rows(path("cap_ACC.csv")).size(), std::size_t(kAccPackages));
    options.format = CaptureFormat::Bdf;
    const auto result = sensor::convertCaptures({path("cap.bin"), path("cap-cont1.bin")}, options).at(0);
    EdfRead edf(result.files.at(0));
    int x = -1;
    for (int s = 0; s < edf.hdr.edfsignals; ++s)
        if (edf.label(s) == "MISC ACC X") x = s;
    ASSERT_GE(x, 0);
    const auto values = edf.physical(x);
    EXPECT_EQ(std::count_if(values.begin(), values.end(), [&](double v) { return std::abs(v - 100.0 / 16384.0) < edf.step(x); }),
              kAccPackages) << ::testing::PrintToString(result.notes);
}

std::string refusal_of(const std::vector<std::string>& captures, CaptureFormat format) {
    sensor::CaptureConversionOptions options;
    options.format = format;
    try {
        sensor::convertCaptures(captures, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "converted";
}

// Refusals say what is wrong where, in the capture's terms: the capture (one of several
// converted together), the record and byte where that is a place in it (a capture without a
// configuration, or without data, at its end), the mark and its time where a time is the
// fault. None reads as a fault of the disk or names an output file.
TEST_F(ConversionTest, RefusalsNameTheCaptureAndWhatInItIsRefused) {
    const std::vector<std::vector<std::uint8_t>> rows(kRows, {10, 20});
    eeg_capture().write(path("good.bin"));
    {
        CaptureBuilder c;  // data without any configuration: header, start, three packages
        c.header(T0 - 5).event(T0, "stream_start");
        for (int p = 0; p < 3; ++p) c.data(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        c.write(path("unconfigured.bin"));
    }
    {
        CaptureBuilder c;  // a configuration and a stream without data
        c.header(T0 - 5).config(T0 - 4, capture_fixture::replay_config("C0:4B:10:00:00:01"));
        c.event(T0, "stream_start").event(T0 + 1000, "stream_stop");
        c.write(path("no_data.bin"));
    }
    {
        // Gestures at a billion Hz beside a second of EEG would fill gigabytes beside the data.
        capture_fixture::SlotConfig eeg{0, 16, 1000.0, 1, kRows, 10, 2, 8, 0, 0x1, 0.1};
        capture_fixture::SlotConfig gesture{13, 7, 1e9, 1, 1, 1, 2, 0, 0, 1, 1.0};
        auto config = capture_fixture::replay_config("C0:4B:10:00:00:02", {eeg, gesture});
        config["is_new_emg"] = true;
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        c.event(T0, "stream_start");
        for (int p = 0; p < 200; ++p)
            c.data(T0 + std::uint64_t(p) * 5, capture_fixture::eeg_package_8bit(std::uint16_t(p), std::vector(kRows, std::vector<std::uint8_t>{10})));
        for (int p = 0; p < 3; ++p) c.data(T0 + 64 + std::uint64_t(p) * 64, Bytes{7, static_cast<std::uint8_t>(p), 0, 1, 1, 0, 0});
        c.event(T0 + 1020, "stream_stop");
        c.write(path("fast.bin"));
    }
    {
        // A link reported lost 2e15 s (some 60 million years) after the data, never restored: the
        // file would go on in a next one, which no EDF+ header can date.
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, capture_fixture::replay_config("C0:4B:10:00:00:03"));
        c.event(T0, "stream_start");
        for (int p = 0; p < 50; ++p) c.data(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        c.event(T0 + 2000000000000000000ULL, "disconnect");
        c.write(path("far.bin"));
    }
    const auto size = [&](const char* name) { return std::to_string(fs::file_size(path(name))); };
    struct Case {
        std::vector<std::string> captures;
        CaptureFormat format;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{path("unconfigured.bin")}, CaptureFormat::Bdf,
         path("unconfigured.bin") + ": record 5 at byte " + size("unconfigured.bin") +
             ": the capture ends without a device configuration record, which decoding needs, so its 3 data records "
             "hold no samples to convert"},
        {{path("unconfigured.bin")}, CaptureFormat::Samples, "the capture ends without a device configuration record"},
        {{path("no_data.bin")}, CaptureFormat::Edf,
         path("no_data.bin") + ": record 4 at byte " + size("no_data.bin") +
             ": the capture ends without data records: it holds no samples to convert"},
        {{path("good.bin"), path("fast.bin")}, CaptureFormat::Bdf,
         path("fast.bin") + ": GEST at 1000000000 Hz: the file would fill more than"},
        {{path("far.bin"), path("good.bin")}, CaptureFormat::Edf,
         path("far.bin") + ": the recording goes on in " + path("far-part2.edf") + " at 2000001700000000 s after 1970 "
             "(UTC), a start EDF+ cannot date"},
    };
    for (const auto& c : cases) {
        const std::string refusal = refusal_of(c.captures, c.format);
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("Input/output"), std::string::npos) << refusal;
        EXPECT_EQ(names(), (std::vector<std::string>{"far.bin", "fast.bin", "good.bin", "no_data.bin", "unconfigured.bin"}))
            << refusal;
    }
}

}  // namespace
