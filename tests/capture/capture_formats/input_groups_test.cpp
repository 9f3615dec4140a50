// Which inputs of a conversion make one output: captures that would write files of one
// name are refused before anything is written, and a capture listed with its
// continuations (the files a recording went on in after the worker ended) becomes one
// recording, the worker's end a lost link in it.
#include <gtest/gtest.h>

#include <edflib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "tests/support/capture_builder.h"

namespace input_groups_test {

namespace fs = std::filesystem;
using capture_fixture::CaptureBuilder;
using sensor::CaptureFormat;

constexpr std::uint64_t kStart = 1700000000000;
constexpr int kRowsPerPackage = 5;  // 250 Hz: a package every 20 ms

// `packages` EEG packages from `first_ts` on, after a stream start; `stop` ends the stream
// (a recording whose worker was killed has none).
CaptureBuilder eeg_recording(std::uint64_t first_ts, int packages, bool stop, const std::string& mac = "C0:4B:10:00:00:01") {
    auto config = capture_fixture::replay_config(mac);
    config["is_new_emg"] = true;
    CaptureBuilder c;
    c.header(first_ts - 10).config(first_ts - 9, config).event(first_ts - 8, "connect").event(first_ts, "stream_start");
    for (int p = 0; p < packages; ++p) {
        std::vector<std::vector<std::uint8_t>> rows(kRowsPerPackage, {std::uint8_t(p), std::uint8_t(p + 1)});
        c.data(first_ts + 20 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    }
    if (stop) c.event(first_ts + 20 + std::uint64_t(packages) * 20, "stream_stop");
    return c;
}

class InputGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        dir_ = fs::temp_directory_path() / ("kelvana_input_groups_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        fs::create_directories(dir_ / "out");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> files_in(const std::string& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_ / folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

// Into one folder, two captures of one file name would overwrite each other's files; the
// same capture twice (under another path too) would be converted twice into one. Each is
// refused saying which inputs, and nothing is written, in every format.
TEST_F(InputGroupsTest, InputsThatWouldWriteOneFileNameAreRefusedBeforeAnythingIsWritten) {
    eeg_recording(kStart, 10, true).write(path("a/rec.bin"));
    eeg_recording(kStart + 100, 10, true).write(path("b/rec.bin"));
    struct Case {
        std::vector<std::string> inputs;
        std::string said;
    };
    const Case cases[] = {
        {{path("a/rec.bin"), path("b/rec.bin")},
         path("a/rec.bin") + " and " + path("b/rec.bin") + " would both be converted to " + path("out/rec")},
        {{path("a/rec.bin"), path("b/../a/rec.bin")}, path("b/../a/rec.bin") + " is listed twice"},
    };
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Samples, CaptureFormat::Records}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(sensor::captureFormatName(format) + ": " + c.said);
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.out = path("out");
            try {
                sensor::convertCaptures(c.inputs, options);
                ADD_FAILURE() << "converted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            }
            EXPECT_TRUE(files_in("out").empty());
        }
    }
}

// A recording cut by the worker's end and its continuation: one output, its samples from
// both files, the stretch between them a lost link and its restoration.
TEST_F(InputGroupsTest, ACaptureAndItsContinuationsConvertAsOneRecording) {
    eeg_recording(kStart, 20, false).write(path("a/rec.bin"));
    eeg_recording(kStart + 3000, 10, false).write(path("a/rec-cont2.bin"));
    eeg_recording(kStart + 2000, 10, true).write(path("a/rec-cont1.bin"));  // listed out of order below
    const std::vector<std::string> inputs = {path("a/rec-cont2.bin"), path("a/rec.bin"), path("a/rec-cont1.bin")};

    sensor::CaptureConversionOptions options;
    options.format = CaptureFormat::Samples;
    options.out = path("out");
    const auto tables = sensor::convertCaptures(inputs, options);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].capture, path("a/rec.bin"));
    EXPECT_EQ(tables[0].files, std::vector<std::string>{path("out/rec_EEG.csv")});
    std::ifstream csv(path("out/rec_EEG.csv"));
    std::string line;
    std::getline(csv, line);  // the header
    long rows = 0, lost = 0;
    for (; std::getline(csv, line); ++rows) lost += line.find(",1,nan,nan") != std::string::npos;
    // Between the first file's last sample (0.416 s) and the next one's first (2.02 s), less a
    // period, the worker's end lost 1.6 s of 250 Hz; the second file's stop lost nothing.
    EXPECT_EQ(lost, 400);
    EXPECT_EQ(rows, (20 + 10 + 10) * kRowsPerPackage + lost);

    options.format = CaptureFormat::Bdf;
    const auto bdf = sensor::convertCaptures(inputs, options);
    ASSERT_EQ(bdf.size(), 1u);
    EXPECT_EQ(bdf[0].files, std::vector<std::string>{path("out/rec.bdf")});
    EXPECT_EQ(files_in("out"), (std::vector<std::string>{"rec.bdf", "rec_EEG.csv"}));
    edf_hdr_struct hdr{};
    ASSERT_EQ(edfopen_file_readonly(path("out/rec.bdf").c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
    std::vector<std::pair<double, std::string>> annotations;
    for (long long i = 0; i < hdr.annotations_in_file; ++i) {
        edf_annotation_struct a{};
        edf_get_annotation(hdr.handle, int(i), &a);
        annotations.emplace_back(double(a.onset) / EDFLIB_TIME_DIMENSION, a.annotation);
    }
    edfclose_file(hdr.handle);
    const auto at = [&](const std::string& text) {
        std::vector<double> onsets;
        for (const auto& [onset, t] : annotations)
            if (t.find(text) != std::string::npos) onsets.push_back(onset);
        return onsets;
    };
    // Lost where each file's data ended without a stop (its last package, recorded at 0.4 s,
    // holds samples up to 0.42 s, which the bad span leaves out), restored at the next file's start.
    ASSERT_EQ(at("link lost").size(), 1u);
    EXPECT_NEAR(at("link lost")[0], 0.020 + 20 * 0.020, 1e-6);
    ASSERT_EQ(at("link restored").size(), 1u);
    EXPECT_NEAR(at("link restored")[0], 2.0, 0.005);
    EXPECT_GE(hdr.file_duration / EDFLIB_TIME_DIMENSION, 3);  // runs into the last continuation
}

// A name says "continuation" of whatever is named so: a capture of another device, or
// another recording of the device (dated before the capture it would continue ends), is
// refused naming it and why, with nothing written.
TEST_F(InputGroupsTest, AFileNamedAsAContinuationThatIsNoneIsRefused) {
    eeg_recording(kStart, 20, false).write(path("a/rec.bin"));  // its last record at 0.4 s
    struct Case {
        CaptureBuilder continuation;
        std::string said;
    };
    const Case cases[] = {
        {eeg_recording(kStart + 2000, 10, true, "C0:4B:30:00:00:01"),
         path("a/rec-cont1.bin") + ": record 1 at byte 29: a capture of C0:4B:30:00:00:01, while " + path("a/rec.bin") +
             " is of C0:4B:10:00:00:01: another device's capture is no continuation of it"},
        {eeg_recording(kStart - 3000, 10, true),
         path("a/rec-cont1.bin") + ": record 0 at byte 0: dated 3.410 s before the last record of " + path("a/rec.bin") +
             ": a capture of another recording is no continuation of it"},
    };
    for (const auto& c : cases) {
        c.continuation.write(path("a/rec-cont1.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Samples}) {
            SCOPED_TRACE(sensor::captureFormatName(format) + ": " + c.said);
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.out = path("out");
            try {
                sensor::convertCaptures({path("a/rec.bin"), path("a/rec-cont1.bin")}, options);
                ADD_FAILURE() << "converted";
            } catch (const sensor::CaptureExportError& e) {
                EXPECT_EQ(std::string(e.what()), c.said);
            }
            EXPECT_TRUE(files_in("out").empty());
        }
    }
}

}  // namespace input_groups_test
