// What a conversion fills where a capture holds no data: every filled sample of a BDF+/EDF+
// file inside a "BAD_" span, memory that stays flat however long the fill, and in every format
// no more fill than the time that passed holds, nor than an hour a file in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/edf_recording.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "tests/capture/capture_formats/edf_read.h"
#include "tests/support/capture_builder.h"

// Named: the test files of this folder are compiled as one.
namespace capture_fill_test {

namespace fs = std::filesystem;
using capture_fixture::Bytes;
using capture_fixture::CaptureBuilder;
using capture_formats_test::EdfRead;
using sensor::CaptureFormat;

constexpr std::uint64_t T0 = 1700000000000;  // a whole second
constexpr std::uint64_t kDayMs = 86400000;
constexpr int kRows = 5;  // samples per EEG package

// A device whose EEG (8-bit codes of 0.1 uV) never reads 0: a sample of 0.0 is fill. It may
// have a second kind.
nlohmann::ordered_json eeg_config(int channels = 2, double rate = 250.0,
                                  std::optional<capture_fixture::SlotConfig> also = std::nullopt) {
    capture_fixture::SlotConfig eeg;
    eeg.channel_count = channels;
    eeg.sample_rate = rate;
    eeg.channel_mask = (std::uint64_t{1} << channels) - 1;
    return also ? capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, *also})
                : capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg});
}

// `count` EEG packages of `channels` values of `rate` from `first_ms`, their indices from 0.
void eeg_run(CaptureBuilder& c, std::uint64_t first_ms, int count, int channels = 2, double rate = 250.0) {
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(std::size_t(channels), 10));
    const double period_ms = kRows * 1000.0 / rate;
    for (int p = 0; p < count; ++p)
        c.data(first_ms + std::uint64_t(p * period_ms), capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
}

class FillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        dir_ = fs::temp_directory_path() / ("kelvana_fill_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { if (!std::getenv("KEEP")) fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// Each filled sample (here every sample of 0.0) of every signal, as "label at index", that no
// span for it holds whole: a "BAD_" span for a main signal's (EEG, ECG, EMG, or any kind's in a
// file of none of them), which MNE-Python's reject_by_annotation leaves out; for another kind's,
// a span that names it ("no GEST data", "lost 2 GEST samples"), which it keeps. And each data
// sample of a main signal that a "BAD_" span holds, as "label at index: data".
std::vector<std::string> fill_outside_its_spans(EdfRead& edf) {
    const auto kind_of = [&](int s) {  // "EEG EEG 1" -> "EEG", "MISC GEST" -> "GEST"
        std::string label = edf.label(s);
        label = label.substr(label.find(' ') + 1);
        return label.substr(0, label.find(' '));
    };
    bool any_main = false;
    for (int s = 0; s < edf.hdr.edfsignals; ++s) {
        const std::string kind = kind_of(s);
        any_main = any_main || kind == "EEG" || kind == "ECG" || kind == "EMG";
    }
    const auto spans = edf.spans();
    std::vector<std::string> outside;
    for (int s = 0; s < edf.hdr.edfsignals; ++s) {
        const std::string kind = kind_of(s);
        const bool main = !any_main || kind == "EEG" || kind == "ECG" || kind == "EMG";
        const auto names_it = [&](const std::string& text) {
            return main ? text.starts_with("BAD_")
                        : !text.starts_with("BAD_") && (text == "no " + kind + " data" ||
                                                        (text.starts_with("lost ") && text.find(" " + kind + " ") != std::string::npos));
        };
        const double rate = edf.rate(s), step = edf.step(s);
        const auto values = edf.physical(s);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double from = double(i) / rate, to = double(i + 1) / rate;
            const bool filled = std::abs(values[i]) < step / 2;
            const bool held = std::ranges::any_of(spans, [&](const auto& a) {
                return a.duration_s > 0 && names_it(a.text) && a.onset_s <= from + 1e-6 && a.onset_s + a.duration_s >= to - 1e-6;
            });
            if (filled && !held) outside.push_back(edf.label(s) + " at " + std::to_string(i));
            const bool in_bad = std::ranges::any_of(spans, [&](const auto& a) {
                return a.text.starts_with("BAD_") && a.onset_s < to - 1e-6 && a.onset_s + a.duration_s > from + 1e-6;
            });
            if (main && !filled && in_bad) outside.push_back(edf.label(s) + " at " + std::to_string(i) + ": data");
        }
    }
    return outside;
}

std::string spans_text(EdfRead& edf) {
    std::string out;
    for (const auto& a : edf.spans()) out += "\n" + a.text + " at " + std::to_string(a.onset_s) + " for " + std::to_string(a.duration_s);
    return out;
}

// The times of the first and past the last sample of the first run of fill after data, of
// signal `s`.
std::pair<double, double> fill_after_data(EdfRead& edf, int s) {
    const auto values = edf.physical(s);
    const auto filled = [&](std::size_t i) { return std::abs(values[i]) < edf.step(s) / 2; };
    std::size_t i = 0;
    while (i < values.size() && filled(i)) ++i;
    while (i < values.size() && !filled(i)) ++i;
    const std::size_t first = i;
    while (i < values.size() && filled(i)) ++i;
    return {double(first) / edf.rate(s), double(i) / edf.rate(s)};
}

// A capture's link lost between two runs of samples, a stream of an 8 s datarecord (its
// 15.625 Hz gesture codes need one) ending long before its end, and a capture converted with
// one that started 1.7 s before it: the fill before, between and after the data lies in
// "BAD_" spans, which the lost link's span is widened to, or, for the gestures beside EEG, in
// spans of their own, and no EEG sample in a "BAD_" span.
TEST_F(FillTest, EveryFilledSampleLiesInABadSpan) {
    {
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, eeg_config());
        c.event(T0, "stream_start");
        eeg_run(c, T0 + 20, 20);  // samples from 0.02 s to 0.42 s; the link is reported lost at 0.5 s
        c.event(T0 + 500, "disconnect");
        c.event(T0 + 1200, "stream_start");
        eeg_run(c, T0 + 1220, 20);  // and again from 1.22 s
        c.event(T0 + 1700, "stream_stop");
        c.write(path("link.bin"));
    }
    {
        capture_fixture::SlotConfig gesture{13, 7, 15.625, 1, 1, 1, 2, 0, 0, 1, 1.0};
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, eeg_config(2, 250.0, gesture));
        c.event(T0, "stream_start");
        eeg_run(c, T0, 150);  // 3 s
        for (int p = 0; p < 47; ++p) {
            Bytes package{7, static_cast<std::uint8_t>(p), 0};
            const auto code = static_cast<std::uint8_t>(1 + p % 7);
            package.insert(package.end(), {code, code, 0, 0});
            c.data(T0 + 64 + std::uint64_t(p) * 64, package);
        }
        c.event(T0 + 3020, "stream_stop");
        c.write(path("armband.bin"));
    }
    for (const char* name : {"early.bin", "late.bin"}) {
        const std::uint64_t start = std::string(name) == "early.bin" ? T0 + 300 : T0 + 2000;
        CaptureBuilder c;
        c.header(start - 5).config(start - 4, eeg_config());
        c.event(start, "stream_start");
        eeg_run(c, start + 20, 50);
        c.event(start + 1020, "stream_stop");
        c.write(path(name));
    }
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        const std::string ext = format == CaptureFormat::Bdf ? ".bdf" : ".edf";
        sensor::CaptureConversionOptions options;
        options.format = format;
        sensor::convertCaptures({path("link.bin")}, options);
        sensor::convertCaptures({path("armband.bin")}, options);
        sensor::convertCaptures({path("early.bin"), path("late.bin")}, options);
        for (const char* file : {"link", "armband", "early", "late"}) {
            EdfRead edf(path(file + ext));
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << file << ext << spans_text(edf);
        }
        // The lost link's span is its fill exactly: from the end of the last sample before it to
        // the first after the restart, not the loss's report (0.5 s) to the restart (1.2 s).
        EdfRead link(path("link" + ext));
        const auto [from, to] = fill_after_data(link, 0);
        EXPECT_NEAR(from, 0.42, 1e-9);
        EXPECT_NEAR(to, 1.22, 1e-9);
        const auto spans = link.spans();
        const auto lost = std::find_if(spans.begin(), spans.end(), [](const auto& a) { return a.text == "BAD_link lost"; });
        ASSERT_NE(lost, spans.end());
        EXPECT_NEAR(lost->onset_s, from, 1e-6);
        EXPECT_NEAR(lost->onset_s + lost->duration_s, to, 1e-6);
        // The 8 s datarecord holds 3 s of data, the rest of it one span after them.
        EdfRead armband(path("armband" + ext));
        EXPECT_EQ(armband.hdr.datarecord_duration, 8 * EDFLIB_TIME_DIMENSION);
        bool after = false;
        for (const auto& a : armband.spans())
            after = after || (a.text == "BAD_no data" && std::abs(a.onset_s + a.duration_s - 8.0) < 1e-6 && a.onset_s <= 3.0);
        EXPECT_TRUE(after);
    }
}

// Peak resident memory added while `work` runs, in kB: the kernel's high-water mark is
// brought down to what is resident first.
long peak_growth_kb(const std::function<void()>& work) {
    const auto status_kb = [](const std::string& key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(key)) return std::stol(line.substr(key.size()));
        return -1L;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kb("VmRSS:");
    work();
    return status_kb("VmHWM:") - before;
}

constexpr long kFlatKb = 40 * 1024;

// Fill is made as its datarecords are written: 50 minutes of a lost link of 8 channels at
// 1000 Hz (24 million filled samples, 96 MB as the integers they were held in) take no
// memory of their own.
TEST_F(FillTest, AnHourOfFillTakesNoMemory) {
    constexpr std::uint64_t kGapMs = 3000 * 1000;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(8, 1000.0));
    c.event(T0, "stream_start");
    eeg_run(c, T0 + 5, 100, 8, 1000.0);  // samples from 0.005 s to 0.505 s
    c.event(T0 + 600, "disconnect");
    c.event(T0 + kGapMs, "stream_start");
    eeg_run(c, T0 + kGapMs + 5, 100, 8, 1000.0);
    c.event(T0 + kGapMs + 600, "stream_stop");
    c.write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    const long growth = peak_growth_kb([&] { sensor::convertCaptures({path("cap.bin")}, options); });
    EXPECT_LT(growth, kFlatKb);
    EdfRead edf(path("cap.bdf"));
    EXPECT_EQ(edf.hdr.datarecords_in_file, 3001);
    const auto spans = edf.spans();
    const auto lost = std::find_if(spans.begin(), spans.end(), [](const auto& a) { return a.text == "BAD_link lost"; });
    ASSERT_NE(lost, spans.end());
    EXPECT_NEAR(lost->onset_s, 0.505, 1e-6);
    EXPECT_NEAR(lost->onset_s + lost->duration_s, 3000.005, 1e-6);
}

// The lost flags of a sample table's rows (its fourth column).
std::vector<bool> lost_flags(const std::string& table) {
    std::ifstream in(table);
    std::string line;
    std::vector<bool> lost;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::size_t at = 0;
        for (int column = 0; column < 3; ++column) at = line.find(',', at) + 1;
        lost.push_back(line[at] == '1');
    }
    return lost;
}

std::size_t lost_rows(const std::string& table) {
    const auto lost = lost_flags(table);
    return std::size_t(std::count(lost.begin(), lost.end(), true));
}

// The samples of a conversion's file that are real (not fill): the sample table's rows without
// the lost flag, the BDF+/EDF+ first signal's samples of the value eeg_run writes.
std::size_t real_samples(sensor::CaptureFormat format, const std::string& file) {
    if (format == CaptureFormat::Samples) {
        const auto lost = lost_flags(file);
        return std::size_t(std::count(lost.begin(), lost.end(), false));
    }
    EdfRead edf(file);
    const auto values = edf.physical(0);
    return std::size_t(std::count_if(values.begin(), values.end(), [&](double v) { return std::abs(v - 1.0) < edf.step(0); }));
}

bool noted(const std::vector<std::string>& notes, const std::string& part) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

constexpr double kSlowRate = 10.0;  // an hour's fill of it is small enough to write in a test
constexpr std::uint64_t kMinuteMs = 60000;

// A link restored a day later, ten restored 59 minutes after each loss, a stop a day after the
// data, first data a day after the start: every format fills at most an hour in all (the
// sample table's lost rows, BDF+/EDF+ time without data), never leaves a real sample out for
// it, cuts the rest from a BDF+/EDF+ time line where it was (annotated), says so in a note,
// and neither memory nor the files grow with the day. First data further from the start than
// the hour leave a BDF+/EDF+ nothing to write: refused, naming the record that holds them.
TEST_F(FillTest, ADayWithoutDataFillsAnHourAtMostAndKeepsEverySample) {
    struct Case {
        const char* name;
        std::function<void(CaptureBuilder&)> records;
        std::size_t real;            // samples
        double data_s;               // the time they span, in a file
        std::size_t cuts;            // of a BDF+/EDF+ time line
        const char* table_says;      // in a note of the sample table ("": none)
        const char* edf_says;        // in a note of BDF+/EDF+, or the refusal's text
    };
    const Case cases[] = {
        {"stop a day later",
         [](CaptureBuilder& c) {
             eeg_run(c, T0, 40, 2, kSlowRate);
             c.event(T0 + kDayMs, "stream_stop");
         },
         200, 20.0, 0, "",
         "the stream's stop is dated 86380 s after its last data, more than the 3600 s left of the 3600 s a file fills "
         "without data in all, so it ends with the data, without the stop"},
        {"link restored a day later",
         [](CaptureBuilder& c) {
             eeg_run(c, T0, 40, 2, kSlowRate);
             c.event(T0 + 20500, "disconnect");
             c.event(T0 + kDayMs, "stream_start");
             eeg_run(c, T0 + kDayMs, 20, 2, kSlowRate);
             c.event(T0 + kDayMs + 10500, "stream_stop");
         },
         300, 30.0, 1,
         "EEG: 827800 lost samples in 1 gap were not filled in, past the 3600 s a file fills in all; the samples "
         "after each gap follow at once",
         "82780 s without any data in 1 gap were cut from the file's time line, past the 3600 s a file fills in all"},
        {"ten links restored 59 minutes later",
         [](CaptureBuilder& c) {
             for (std::uint64_t g = 0; g < 10; ++g) {
                 const std::uint64_t start = T0 + g * 59 * kMinuteMs;
                 if (g > 0) c.event(start, "stream_start");
                 eeg_run(c, start, 4, 2, kSlowRate);
                 c.event(start + 2500, g == 9 ? "stream_stop" : "disconnect");
             }
         },
         200, 20.0, 8, "lost samples in 8 gaps were not filled in, past the 3600 s a file fills in all",
         "without any data in 8 gaps were cut from the file's time line, past the 3600 s a file fills in all"},
        {"first data a day later",
         [](CaptureBuilder& c) {
             eeg_run(c, T0 + kDayMs, 40, 2, kSlowRate);
             c.event(T0 + kDayMs + 20500, "stream_stop");
         },
         200, 20.0, 0, "", "the first samples come 86400 s after the stream's start: a file fills at most 3600 s without data"},
    };
    for (const auto& c : cases) {
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, eeg_config(2, kSlowRate));
        capture.event(T0, "stream_start");
        const auto first_data_at = capture.bytes().size();  // the fourth record
        c.records(capture);
        capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
            const std::string file = path(format == CaptureFormat::Samples ? "cap_EEG.csv"
                                          : format == CaptureFormat::Bdf   ? "cap.bdf"
                                                                           : "cap.edf");
            const std::string says = format == CaptureFormat::Samples ? c.table_says : c.edf_says;
            const bool refused = format != CaptureFormat::Samples && std::string(c.name) == "first data a day later";
            sensor::CaptureConversionOptions options;
            options.format = format;
            fs::remove(file);
            std::vector<std::string> notes;
            std::string refusal;
            const long growth = peak_growth_kb([&] {
                try {
                    notes = sensor::convertCaptures({path("cap.bin")}, options).at(0).notes;
                } catch (const sensor::CaptureExportError& e) {
                    refusal = e.what();
                    EXPECT_EQ(e.record_index(), 3u) << c.name;
                    EXPECT_EQ(e.byte_offset(), first_data_at) << c.name;
                }
            });
            EXPECT_LT(growth, kFlatKb) << c.name;
            if (refused) {
                EXPECT_NE(refusal.find(says), std::string::npos) << c.name << ": " << refusal;
                EXPECT_FALSE(fs::exists(file)) << c.name;
                continue;
            }
            ASSERT_TRUE(refusal.empty()) << c.name << ": " << refusal;
            if (says.empty()) EXPECT_TRUE(notes.empty()) << c.name << ": " << ::testing::PrintToString(notes);
            else EXPECT_TRUE(noted(notes, says)) << c.name << ": " << ::testing::PrintToString(notes);
            EXPECT_EQ(real_samples(format, file), c.real) << c.name << " " << file;
            if (format == CaptureFormat::Samples) {
                EXPECT_LE(lost_rows(file), std::size_t(sensor::capture_formats::FILL_ALLOWANCE_S * kSlowRate)) << c.name;
                continue;
            }
            // Its data, the hour, the half second kept before each cut's data, the last datarecord.
            EdfRead edf(file);
            const double record_s = double(edf.hdr.datarecord_duration) / EDFLIB_TIME_DIMENSION;
            EXPECT_LE(double(edf.hdr.datarecords_in_file) * record_s,
                      c.data_s + sensor::capture_formats::FILL_ALLOWANCE_S +
                          double(c.cuts) * sensor::capture_formats::ARRIVAL_SLACK_S + record_s)
                << c.name << " " << file;
            std::size_t cuts = 0;
            for (const auto& a : edf.spans()) {
                cuts += a.text.find("s without data cut out") != std::string::npos;
                // Nothing from after the file's end is annotated in it.
                EXPECT_LE(a.onset_s + std::max(a.duration_s, 0.0), double(edf.hdr.datarecords_in_file) * record_s + 1e-6)
                    << c.name << ": " << a.text;
            }
            EXPECT_EQ(cuts, c.cuts) << c.name << spans_text(edf);
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << c.name << spans_text(edf);
        }
    }
}

// First data dated absurdly far after the stream's start (near 2^63 ms), their packages lost
// every other one within a millisecond: the rate of lost runs the first look saw, over that
// span, is no count of annotations a file could plan (it left 64 bits). The file is refused as
// any whose first data lie past the fill, naming the record that holds them.
TEST_F(FillTest, FirstDataAbsurdlyFarAfterTheStartAreRefused) {
    auto config = eeg_config(2, kSlowRate);
    config["is_new_emg"] = true;  // a device whose lost packages the kit counts
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    const auto first_data_at = c.bytes().size();
    constexpr std::uint64_t kFarMs = (std::uint64_t{1} << 63) - 1000;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (int p = 0; p < 20; ++p)
        c.data(kFarMs + (p == 19 ? 1 : 0), capture_fixture::eeg_package_8bit(std::uint16_t(2 * p), rows));
    c.write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        try {
            sensor::convertCaptures({path("cap.bin")}, options);
            ADD_FAILURE() << "converted";
        } catch (const sensor::CaptureExportError& e) {
            EXPECT_NE(std::string(e.what()).find("the first samples come"), std::string::npos) << e.what();
            EXPECT_EQ(e.record_index(), 3u);
            EXPECT_EQ(e.byte_offset(), first_data_at);
        }
    }
}

// A link restored a day later in BDF+: after the hour of fill (less the fill before it), the
// restored stream's annotation and its first samples follow at once, where the time line goes on.
TEST_F(FillTest, DataAfterACutFollowTheFillWithTheirAnnotations) {
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(2, kSlowRate));
    c.event(T0, "stream_start");
    eeg_run(c, T0, 40, 2, kSlowRate);  // 0 s to 20 s
    c.event(T0 + 20500, "disconnect");
    c.event(T0 + kDayMs - 300, "stream_start");
    eeg_run(c, T0 + kDayMs, 20, 2, kSlowRate);
    c.event(T0 + kDayMs + 10500, "stream_stop");
    c.write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    sensor::convertCaptures({path("cap.bin")}, options);
    EdfRead edf(path("cap.bdf"));
    const auto [from, to] = fill_after_data(edf, 0);
    EXPECT_NEAR(from, 20.0, 1e-9);
    EXPECT_NEAR(to, 20.0 + sensor::capture_formats::FILL_ALLOWANCE_S, 1e-9);
    std::map<std::string, sensor::capture_formats::TimeSpan> at;
    for (const auto& a : edf.spans()) at[a.text] = {a.onset_s, a.onset_s + std::max(a.duration_s, 0.0)};
    EXPECT_NEAR(at["82780 s without data cut out"].start_s, to, 1e-6) << spans_text(edf);
    EXPECT_NEAR(at["link restored, stream start"].start_s, to - 0.3, 1e-6) << spans_text(edf);
    EXPECT_NEAR(at["BAD_link lost"].start_s, from, 1e-6) << spans_text(edf);
    EXPECT_NEAR(at["BAD_link lost"].end_s, to, 1e-6) << spans_text(edf);
    EXPECT_NEAR(at["stream stop"].start_s, to + 10.5, 1e-6) << spans_text(edf);
}

// A stream started again at a time absurdly far from the file's, after it or before it (a
// record's date near 2^63 ms, or one that wrapped past it), at a rate whose places there no
// 64-bit count holds, with the file's fill used up: the later stream's samples follow the half
// second kept after the data, a cut annotated before them; the earlier one's are left out as
// late. Either way the file holds the data and no more.
TEST_F(FillTest, AStreamDatedAbsurdlyFarIsCutToTheDataOrLeftOut) {
    using namespace sensor::capture_formats;
    constexpr double kOrigin = 1700000000.0, kRate = 5000.0, kFar = 9223372036854775.807;
    constexpr int kBefore = 5000, kAfter = 100;  // samples before the restart, and of the restarted stream
    const auto batch_of = [&](double start_s, int count) {
        sensor::SignalBatch batch;
        batch._signalKind = sensor::SignalKind::NTF_EEG;
        batch._sampleRate = kRate;
        batch._channelSamples.resize(1);
        for (int i = 0; i < count; ++i) {
            sensor::Sample s;
            s._sampleIndex = i;
            s._absTimeStampInSec = start_s + double(i) / kRate;
            s._data = 1.0;
            batch._channelSamples[0].push_back(s);
        }
        return batch;
    };
    for (const double restart_s : {kOrigin + kFar, kOrigin - kFar}) {
        const bool later = restart_s > kOrigin;
        FillBudget budget(kOrigin);
        EdfRecordingSetup setup;
        setup.header.kind = EdfKind::Bdf;
        setup.header.record_units = RECORD_UNITS_PER_SECOND;
        setup.header.annotation_signals = 2;
        setup.kinds.push_back({sensor::SignalKind::NTF_EEG, kRate, {{"EEG 1", "uV", -100, 100, 0.1}}});
        setup.origin_s = kOrigin;
        setup.budget = &budget;
        budget.allowance(sensor::SignalKind::NTF_EEG).take(FILL_ALLOWANCE_S, FILL_ALLOWANCE_VALUES);
        const std::string file = path("far.bdf");
        std::vector<std::string> notes;
        {
            EdfRecording recording(file, setup);
            recording.add_batch(batch_of(kOrigin, kBefore));
            recording.add_capture_event(restart_s - kOrigin, "stream_start");
            recording.add_batch(batch_of(restart_s, kAfter));
            notes = recording.finish();
        }
        EdfRead edf(file);
        const auto values = edf.physical(0);
        const auto real = std::count_if(values.begin(), values.end(), [](double v) { return std::abs(v - 1.0) < 0.1; });
        const std::string late = left_out_note(sensor::SignalKind::NTF_EEG, kAfter);
        EXPECT_EQ(std::count(notes.begin(), notes.end(), late), later ? 0 : 1) << ::testing::PrintToString(notes);
        EXPECT_EQ(real, later ? kBefore + kAfter : kBefore) << restart_s;
        // The data, the half second kept before the later stream's, the last datarecord's padding.
        EXPECT_EQ(edf.hdr.datarecords_in_file, later ? 2 : 1) << restart_s;
        if (!later) continue;
        EXPECT_NEAR(values.at(kBefore + std::size_t(ARRIVAL_SLACK_S * kRate)), 1.0, 0.1);
        std::map<std::string, double> at;
        for (const auto& a : edf.spans()) at[a.text.find("s without data cut out") != std::string::npos ? "cut" : a.text] = a.onset_s;
        EXPECT_NEAR(at["cut"], 1.0 + ARRIVAL_SLACK_S, 1e-6) << spans_text(edf);
        EXPECT_NEAR(at["stream start"], 1.0 + ARRIVAL_SLACK_S, 1e-6) << spans_text(edf);
    }
}

// A package counter that jumps by 65000 every four notifications (a device of the family
// whose lost packages the kit counts): a jump holds no more lost samples than the time between
// its packages does, so every format keeps every real sample, in BDF+/EDF+ at the time it
// came, and fills a few seconds in all.
TEST_F(FillTest, PackageIndexJumpsFillOnlyWhatTheTimeBetweenTheirPackagesHolds) {
    auto config = eeg_config(2, kSlowRate);
    config["is_new_emg"] = true;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    constexpr int kJumps = 3, kPackages = 4 * (kJumps + 1);
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (int p = 0; p < kPackages; ++p)
        c.data(T0 + std::uint64_t(p) * 500, capture_fixture::eeg_package_8bit(std::uint16_t(p + p / 4 * 65000), rows));
    c.event(T0 + kPackages * 500, "stream_stop");
    c.write(path("cap.bin"));
    // A jump's packages wait until three follow each other: what their arrivals a second and a
    // half apart, the slack and a period hold.
    const auto per_jump = std::size_t((1.5 + sensor::capture_formats::ARRIVAL_SLACK_S) * kSlowRate) + 1;
    for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
        const std::string& file = result.files.at(0);
        EXPECT_EQ(real_samples(format, file), std::size_t(kPackages * kRows)) << file;
        EXPECT_TRUE(noted(result.notes, "more than the time that passed there by the capture's records holds"))
            << ::testing::PrintToString(result.notes);
        if (format == CaptureFormat::Samples) {
            EXPECT_LE(lost_rows(file), kJumps * per_jump) << file;
            continue;
        }
        EdfRead edf(file);
        EXPECT_LE(double(edf.hdr.datarecords_in_file), kPackages * kRows / kSlowRate + kJumps * per_jump / kSlowRate + 1)
            << file;
        EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << file << spans_text(edf);
    }
}

// The hour a file fills is also a number of values, since the rate and channels that turn it
// into output are the capture's word: a legitimate device's hour fits it, a hostile rate or
// channel count gets what the values hold (a table's row costing at least eight), the kinds
// of one file share them, and the note names the values as the bound.
TEST_F(FillTest, AFilesFillIsHeldToAFixedNumberOfValuesWhateverTheRate) {
    using namespace sensor::capture_formats;
    struct Case {
        const char* name;
        double rate, values_per_sample;
        std::int64_t granted;  // of an hour's samples
    };
    const Case cases[] = {
        {"headband EEG, 8 channels at 250 Hz", 250, 8, 900000},
        {"8 channels at 2 kHz", 2000, 8, 7200000},
        {"a table's row of one channel at a billion Hz", 1e9, TABLE_ROW_MIN_VALUES,
         std::int64_t(FILL_ALLOWANCE_VALUES / TABLE_ROW_MIN_VALUES)},
        {"64 channels at 100 kHz", 1e5, 64, std::int64_t(FILL_ALLOWANCE_VALUES / 64)},
    };
    for (const auto& c : cases) {
        FillBudget budget(1700000000.0);
        budget.share(sensor::SignalKind::NTF_EEG, std::make_shared<FillAllowance>(), {c.rate, c.values_per_sample});
        const auto hour = std::int64_t(FILL_ALLOWANCE_S * c.rate);
        EXPECT_EQ(budget.grant_samples(sensor::SignalKind::NTF_EEG, c.rate, hour), c.granted) << c.name;
        const bool held = c.granted < hour;
        EXPECT_EQ(noted(budget.notes(), "past the 67108864 values a file fills in all"), held)
            << c.name << ": " << ::testing::PrintToString(budget.notes());
    }
    // Two kinds of one BDF+ file: a second of its time line costs what a second of each does,
    // and what one takes the other has not.
    FillBudget budget(1700000000.0);
    const auto allowance = std::make_shared<FillAllowance>();
    budget.share(sensor::SignalKind::NTF_EEG, allowance, {1e6, 8});
    budget.share(sensor::SignalKind::NTF_ECG, allowance, {250, 1});
    const double line_s = FILL_ALLOWANCE_VALUES / (1e6 * 8 + 250);
    EXPECT_NEAR(budget.grant_seconds(sensor::SignalKind::NTF_ECG, FILL_ALLOWANCE_S), line_s, 1e-9);
    EXPECT_EQ(budget.grant_samples(sensor::SignalKind::NTF_EEG, 1e6, 1000), 0);
    EXPECT_TRUE(noted(budget.notes(), "were cut from the file's time line, past the 67108864 values a file fills in all"))
        << ::testing::PrintToString(budget.notes());
}

// A rate whose shortest datarecord of whole samples holds more than a million of them: BDF+
// and EDF+ leave the kind out, saying why, where its datarecords would have taken gigabytes
// of memory; the sample table keeps its rows.
TEST_F(FillTest, AKindNoDatarecordOfBoundedSizeHoldsIsLeftOutOfBdfAndEdf) {
    constexpr double kRate = 1e9;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(2, kRate));
    c.event(T0, "stream_start");
    eeg_run(c, T0, 4, 2, kRate);
    c.event(T0 + 100, "stream_stop");
    c.write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
        if (format == CaptureFormat::Samples) {
            EXPECT_EQ(real_samples(format, result.files.at(0)), std::size_t(4 * kRows));
            continue;
        }
        EXPECT_TRUE(result.files.empty()) << ::testing::PrintToString(result.files);
        EXPECT_TRUE(noted(result.notes, "EEG at 1000000000 Hz: its shortest datarecord with whole samples, 0.001 s, "
                                        "holds 2000000 samples over its channels, more than the 1048576 a datarecord "
                                        "holds, so it was left out"))
            << ::testing::PrintToString(result.notes);
    }
}

// A kind of a rate far above another's beside it (gestures at a billion Hz, a few of them,
// next to a second of EEG): each datarecord the EEG's samples open would be mostly fill of
// it, gigabytes from a few KB. BDF+/EDF+ fill beside a file's data no more than its allowance
// of values and refuse the capture, naming the kind, leaving nothing; the sample tables hold
// what was delivered. The files may not grow past 64 MB here, so that a file writing on
// fails the test at once.
TEST_F(FillTest, AKindFarAboveAnotherBesideItsDataIsRefusedRatherThanFilled) {
    capture_fixture::SlotConfig gesture{13, 7, 1e9, 1, 1, 1, 2, 0, 0, 1, 1.0};
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(1, 1000.0, gesture));
    c.event(T0, "stream_start");
    eeg_run(c, T0, 200, 1, 1000.0);
    for (int p = 0; p < 3; ++p) {
        Bytes package{7, static_cast<std::uint8_t>(p), 0};
        package.insert(package.end(), {1, 1, 0, 0});
        c.data(T0 + 64 + std::uint64_t(p) * 64, package);
    }
    c.event(T0 + 1020, "stream_stop");
    c.write(path("cap.bin"));
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct Restore {
        rlimit limit;
        void (*xfsz)(int) = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, xfsz);
        }
    } restore{old_limit};
    rlimit small = old_limit;
    small.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 64 << 20);
    ::setrlimit(RLIMIT_FSIZE, &small);
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf, CaptureFormat::Samples}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        if (format == CaptureFormat::Samples) {
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            EXPECT_EQ(real_samples(format, path("cap_EEG.csv")), std::size_t(200 * kRows));
            EXPECT_EQ(real_samples(format, path("cap_GEST.csv")), 3u);
            continue;
        }
        std::string refusal;
        try {
            sensor::convertCaptures({path("cap.bin")}, options);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_NE(refusal.find("GEST at 1000000000 Hz: the file would fill more than the 67108864 values a file fills "
                               "beside its kinds' data"),
                  std::string::npos)
            << refusal;
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_TRUE(entry.path().extension() == ".bin" || entry.path().extension() == ".csv") << entry.path();
    }
}

}  // namespace capture_fill_test
