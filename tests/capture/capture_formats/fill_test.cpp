// What a conversion fills where a capture holds no data: every filled sample of a BDF+/EDF+
// file inside a "BAD_" span, every real sample at the sample table's time, memory that stays
// flat however long the fill or a kind's silence, and in every format no more fill (next files
// included) than the export's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVANA_TEST_ASAN 1
#endif
#ifdef KELVANA_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include "kelvana/capture_formats.h"
#include "sensor/capture/capture_formats/annotations.h"
#include "sensor/capture/capture_formats/edf_recording.h"
#include "sensor/capture/capture_formats/fill_bound.h"
#include "sensor/capture/capture_formats/record_plan.h"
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
        // The spans joined where they meet, swept once: hours of lost runs hold thousands.
        const auto joined = [&](auto&& keep) {
            std::vector<std::pair<double, double>> out;
            for (const auto& a : spans)
                if (a.duration_s > 0 && keep(a.text)) out.emplace_back(a.onset_s, a.onset_s + a.duration_s);
            std::ranges::sort(out);
            std::vector<std::pair<double, double>> merged;
            for (const auto& span : out) {
                if (!merged.empty() && span.first <= merged.back().second + 1e-6) merged.back().second = std::max(merged.back().second, span.second);
                else merged.push_back(span);
            }
            return merged;
        };
        const auto its = joined(names_it);
        const auto bad = joined([](const std::string& text) { return text.starts_with("BAD_"); });
        std::size_t at_its = 0, at_bad = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double from = double(i) / rate, to = double(i + 1) / rate;
            const bool filled = std::abs(values[i]) < step / 2;
            while (at_its < its.size() && its[at_its].second < to - 1e-6) ++at_its;
            const bool held = at_its < its.size() && its[at_its].first <= from + 1e-6;
            if (filled && !held) outside.push_back(edf.label(s) + " at " + std::to_string(i));
            while (at_bad < bad.size() && bad[at_bad].second <= from + 1e-6) ++at_bad;
            const bool in_bad = at_bad < bad.size() && bad[at_bad].first < to - 1e-6;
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

#ifdef KELVANA_TEST_ASAN
// The sanitizer keeps freed memory in quarantine, resident, so that resident memory grows with
// all that was ever allocated: the heap's live bytes are counted instead.
std::atomic<long long> heap_live{0}, heap_peak{0};
void heap_allocated(const volatile void*, std::size_t size) {
    const long long now = heap_live += static_cast<long long>(size);
    for (long long peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
    }
}
void heap_freed(const volatile void* ptr) {
    const void* p = const_cast<const void*>(ptr);
    if (p && __sanitizer_get_ownership(p)) heap_live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}
#endif

// The peak of memory added while `work` runs, in kB: resident memory, or under the address
// sanitizer the heap's live bytes.
long peak_memory_growth_kb(const std::function<void()>& work) {
#ifdef KELVANA_TEST_ASAN
    static const int installed = __sanitizer_install_malloc_and_free_hooks(heap_allocated, heap_freed);
    EXPECT_NE(installed, 0);
    const long long before = heap_live.load();
    heap_peak = before;
    work();
    return static_cast<long>((heap_peak.load() - before) / 1024);
#else
    return peak_growth_kb(work);
#endif
}

constexpr long kFlatKb = 40 * 1024;

// Fill is made as its datarecords are written: 2500 s of a lost link of 8 channels at 1000 Hz
// between two runs of 200 s (20 million filled samples, 80 MB as the integers they were held
// in) take no memory of their own.
TEST_F(FillTest, ALongFillTakesNoMemory) {
    constexpr std::uint64_t kRunMs = 200 * 1000, kRestartMs = kRunMs + 2500 * 1000;
    constexpr int kPackages = 200 * 1000 / kRows;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(8, 1000.0));
    c.event(T0, "stream_start");
    eeg_run(c, T0 + 5, kPackages, 8, 1000.0);  // samples from 0.005 s to 200.005 s
    c.event(T0 + kRunMs + 600, "disconnect");
    c.event(T0 + kRestartMs, "stream_start");
    eeg_run(c, T0 + kRestartMs + 5, kPackages, 8, 1000.0);
    c.event(T0 + kRestartMs + kRunMs + 600, "stream_stop");
    c.write(path("cap.bin"));
    sensor::CaptureConversionOptions options;
    std::vector<std::string> files;
    const long growth = peak_growth_kb([&] { files = sensor::convertCaptures({path("cap.bin")}, options).at(0).files; });
    EXPECT_LT(growth, kFlatKb);
    ASSERT_EQ(files.size(), 1u);
    EdfRead edf(path("cap.bdf"));
    EXPECT_EQ(edf.hdr.datarecords_in_file, 2901);
    const auto spans = edf.spans();
    const auto lost = std::find_if(spans.begin(), spans.end(), [](const auto& a) { return a.text == "BAD_link lost"; });
    ASSERT_NE(lost, spans.end());
    EXPECT_NEAR(lost->onset_s, 200.005, 1e-6);
    EXPECT_NEAR(lost->onset_s + lost->duration_s, 2700.005, 1e-6);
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

constexpr double kSlowRate = 10.0;  // long recordings of it are small enough to write in a test
constexpr std::uint64_t kMinuteMs = 60000;
constexpr std::uint64_t kHourMs = 60 * kMinuteMs;

const char* file_of(CaptureFormat format) {
    return format == CaptureFormat::Samples ? "cap_EEG.csv" : format == CaptureFormat::Bdf ? "cap.bdf" : "cap.edf";
}

// The places of signal `s` holding data (not fill), in order. The fill is the digital value
// nearest 0.0, which a range of 2^24 steps over +-2 g puts half a step off it.
std::vector<std::size_t> data_places(EdfRead& edf, int s) {
    const auto values = edf.physical(s);
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::abs(values[i]) > edf.step(s)) places.push_back(i);
    return places;
}

// The Unix second a file's header starts at (the tests' time zone is UTC).
double header_start_s(EdfRead& edf) {
    std::tm tm{};
    tm.tm_year = edf.hdr.startdate_year - 1900;
    tm.tm_mon = edf.hdr.startdate_month - 1;
    tm.tm_mday = edf.hdr.startdate_day;
    tm.tm_hour = edf.hdr.starttime_hour;
    tm.tm_min = edf.hdr.starttime_minute;
    tm.tm_sec = edf.hdr.starttime_second;
    return double(::timegm(&tm)) + double(edf.hdr.starttime_subsecond) / EDFLIB_TIME_DIMENSION;
}

// Recordings of hours as a headband gives them, in the shapes that met the hour a file once
// filled: packages lost for more than an hour in all (two of every five), a recording of 2 h 20
// min with two 40-minute link gaps, a link lost before any data and restored 61 minutes later.
// Every format keeps every sample at its time (BDF+/EDF+ in one file whose places are the
// samples' times, their lost samples and link gaps filled), annotates each loss where it was,
// refuses nothing and says nothing of a bound.
TEST_F(FillTest, OrdinaryLossesAndLinkGapsOfHoursKeepEverySampleAtItsTime) {
    struct Case {
        const char* name;
        std::function<void(CaptureBuilder&)> records;
        std::size_t real;                // samples of a channel
        std::size_t last_stream_first;   // the place of the last stream's first sample
        std::size_t last;                // the place of the last sample
        std::size_t lost_rows;           // of the sample table
        double stop_s;                   // from the start
    };
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    const auto stream = [&](CaptureBuilder& c, std::uint64_t start_ms, int packages, bool first) {
        if (!first) c.event(start_ms, "stream_start");
        for (int p = 0; p < packages; ++p)
            c.data(start_ms + 20 + std::uint64_t(p) * 500, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    };
    constexpr int kLossPackages = 3 * 7200;  // 3 h
    const Case cases[] = {
        {"two of every five packages lost for 3 h",
         [&](CaptureBuilder& c) {
             for (int p = 0; p < kLossPackages; ++p)
                 if (p % 5 == 0 || p % 5 > 2)
                     c.data(T0 + 20 + std::uint64_t(p) * 500, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
             c.event(T0 + 3 * kHourMs + 100, "stream_stop");
         },
         std::size_t(kLossPackages / 5 * 3) * kRows, 0, std::size_t(kLossPackages) * kRows - 1,
         std::size_t(kLossPackages / 5 * 2) * kRows, 10800.1},
        {"2 h 20 min with two 40-minute link gaps",
         [&](CaptureBuilder& c) {
             for (int g = 0; g < 3; ++g) {
                 const std::uint64_t start = T0 + std::uint64_t(g) * kHourMs;
                 stream(c, start, 2400, g == 0);  // 20 minutes
                 c.event(start + 20 * kMinuteMs + 100, g == 2 ? "stream_stop" : "disconnect");
             }
         },
         3 * 2400 * kRows, 72000, 84000 - 1, 2 * 24000, 8400.1},
        {"a link lost before any data, restored 61 minutes later",
         [&](CaptureBuilder& c) {
             c.event(T0 + 100, "disconnect");
             stream(c, T0 + 61 * kMinuteMs, 40, false);
             c.event(T0 + 61 * kMinuteMs + 20100, "stream_stop");
         },
         200, 36600, 36800 - 1, 0, 3680.1},
    };
    for (const auto& c : cases) {
        auto config = eeg_config(2, kSlowRate);
        config["is_new_emg"] = true;  // a device whose lost packages the kit counts and fills
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, config);
        capture.event(T0, "stream_start");
        c.records(capture);
        capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.replace = true;
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            EXPECT_EQ(result.files, std::vector<std::string>{path(file_of(format))}) << c.name;
            EXPECT_FALSE(noted(result.notes, "not filled")) << c.name << ::testing::PrintToString(result.notes);
            EXPECT_FALSE(noted(result.notes, "goes on in")) << c.name << ::testing::PrintToString(result.notes);
            if (format == CaptureFormat::Samples) {
                EXPECT_EQ(real_samples(format, path(file_of(format))), c.real) << c.name;
                EXPECT_EQ(lost_rows(path(file_of(format))), c.lost_rows) << c.name;
                continue;
            }
            EdfRead edf(path(file_of(format)));
            const auto places = data_places(edf, 0);
            ASSERT_EQ(places.size(), c.real) << c.name;
            EXPECT_EQ(places.back(), c.last) << c.name;
            const auto first_of_last_stream = std::find_if(places.begin(), places.end(),
                                                           [&](std::size_t p) { return p >= c.last_stream_first; });
            EXPECT_EQ(*first_of_last_stream, c.last_stream_first) << c.name;
            // The file ends with the datarecord of the stop; every loss is annotated where it was.
            EXPECT_EQ(double(edf.hdr.datarecords_in_file), std::floor(c.stop_s) + 1) << c.name;
            double last_bad = 0.0;
            for (const auto& a : edf.spans())
                if (a.text.starts_with("BAD_lost") || a.text == "BAD_link lost") last_bad = std::max(last_bad, a.onset_s);
            if (c.lost_rows && c.last_stream_first == 0) EXPECT_GT(last_bad, double(c.last) / kSlowRate - 10.0) << c.name << spans_text(edf);
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << c.name;
        }
    }
}

// Stretches without data past what an export fills: a link restored 10 days later, first data
// 10 days after the start, a stop 10 days after the data. BDF+/EDF+ end the file before the
// stretch and go on in "cap-part2", whose header starts on the whole second of what follows it,
// so that every sample and every event keeps its time; a note says so. The sample table marks
// a lost link's gap with one lost row. Nothing is refused or left out.
TEST_F(FillTest, AStretchPastTheBoundGoesOnInANextFileAtItsTrueTime) {
    constexpr std::uint64_t kLongMs = 10 * kDayMs;
    struct Case {
        const char* name;
        std::function<void(CaptureBuilder&)> records;
        std::size_t real_first, real_second;  // samples in each file
        std::uint64_t second_start_ms;        // the second file's start
        std::vector<std::string> first_events, second_events;
        std::size_t lost_rows;
    };
    const Case cases[] = {
        {"link restored 10 days later",
         [](CaptureBuilder& c) {
             eeg_run(c, T0 + 20, 40, 2, kSlowRate);
             c.event(T0 + 20500, "disconnect");
             c.event(T0 + kLongMs, "stream_start");
             eeg_run(c, T0 + kLongMs + 20, 20, 2, kSlowRate);
             c.event(T0 + kLongMs + 10500, "stream_stop");
         },
         200, 100, T0 + kLongMs, {"stream start", "BAD_link lost"}, {"link restored, stream start", "stream stop"}, 1},
        {"first data 10 days after the start",
         [](CaptureBuilder& c) {
             eeg_run(c, T0 + kLongMs + 20, 40, 2, kSlowRate);
             c.event(T0 + kLongMs + 20500, "stream_stop");
         },
         0, 200, T0 + kLongMs - 1000, {"stream start"}, {"stream stop"}, 0},
        {"a stop 10 days after the data",
         [](CaptureBuilder& c) {
             eeg_run(c, T0 + 20, 40, 2, kSlowRate);
             c.event(T0 + kLongMs + 300, "stream_stop");
         },
         200, 0, T0 + kLongMs, {"stream start"}, {"stream stop"}, 0},
    };
    for (const auto& c : cases) {
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, eeg_config(2, kSlowRate));
        capture.event(T0, "stream_start");
        c.records(capture);
        capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.replace = true;
            for (const auto& entry : fs::directory_iterator(dir_))
                if (entry.path().extension() != ".bin") fs::remove(entry.path());
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            if (format == CaptureFormat::Samples) {
                EXPECT_EQ(real_samples(format, path(file_of(format))), c.real_first + c.real_second) << c.name;
                EXPECT_EQ(lost_rows(path(file_of(format))), c.lost_rows) << c.name;
                continue;
            }
            const std::string ext = format == CaptureFormat::Bdf ? ".bdf" : ".edf";
            ASSERT_EQ(result.files, (std::vector<std::string>{path("cap" + ext), path("cap-part2" + ext)}))
                << c.name << ::testing::PrintToString(result.notes);
            EXPECT_TRUE(noted(result.notes, "the recording goes on in " + path("cap-part2" + ext)))
                << c.name << ::testing::PrintToString(result.notes);
            EdfRead first(path("cap" + ext)), second(path("cap-part2" + ext));
            EXPECT_EQ(header_start_s(first), double(T0 / 1000)) << c.name;
            EXPECT_EQ(header_start_s(second), double(c.second_start_ms / 1000)) << c.name;
            EXPECT_EQ(data_places(first, 0).size(), c.real_first) << c.name;
            const auto second_places = data_places(second, 0);
            ASSERT_EQ(second_places.size(), c.real_second) << c.name;
            // The first sample after the stretch at its time (20 ms after its package's start or
            // stream's), within a period.
            if (c.real_second)
                EXPECT_EQ(second_places.front(), std::size_t((T0 + kLongMs + 20 - c.second_start_ms) * kSlowRate / 1000))
                    << c.name;
            // Each event in the file that holds its time, at that time.
            const auto texts = [](EdfRead& edf) {
                std::vector<std::string> out;
                for (const auto& a : edf.spans())
                    if (!a.text.starts_with("BAD_no data")) out.push_back(a.text);
                return out;
            };
            EXPECT_EQ(texts(first), c.first_events) << c.name << spans_text(first);
            EXPECT_EQ(texts(second), c.second_events) << c.name << spans_text(second);
            for (const auto& a : second.spans())
                if (a.text == "link restored, stream start" || a.text == "stream stop")
                    EXPECT_NEAR(header_start_s(second) + a.onset_s,
                                double(a.text == "stream stop" ? (c.real_second ? T0 + kLongMs + (c.real_first ? 10500 : 20500)
                                                                                : T0 + kLongMs + 300)
                                                               : T0 + kLongMs) / 1000.0,
                                1e-6)
                        << c.name << spans_text(second);
            EXPECT_EQ(fill_outside_its_spans(first), std::vector<std::string>{}) << c.name << spans_text(first);
            EXPECT_EQ(fill_outside_its_spans(second), std::vector<std::string>{}) << c.name << spans_text(second);
        }
    }
}

// A 35 KB capture whose 8 channels claim 100 kHz with a day-long lost link between two runs of
// data: each format writes a few MB at most (the tables once wrote 2^26 values each), keeps
// every sample, and the data after the day lie at their time in the file that goes on.
TEST_F(FillTest, ASmallCaptureClaimingAHighRateWritesLittleWhateverItsGaps) {
    constexpr double kRate = 100000.0;
    constexpr int kChannels = 8, kPackages = 300;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(kChannels, kRate));
    c.event(T0, "stream_start");
    eeg_run(c, T0 + 20, kPackages, kChannels, kRate);
    c.event(T0 + 100, "disconnect");
    c.event(T0 + kDayMs, "stream_start");
    eeg_run(c, T0 + kDayMs + 20, kPackages, kChannels, kRate);
    c.event(T0 + kDayMs + 100, "stream_stop");
    c.write(path("cap.bin"));
    ASSERT_LT(fs::file_size(path("cap.bin")), 40000u);
    for (const auto format : {CaptureFormat::Samples, CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.replace = true;
        const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
        std::uintmax_t bytes = 0;
        std::size_t real = 0;
        for (const auto& f : result.files) {
            bytes += fs::file_size(f);
            real += real_samples(format, f);
        }
        EXPECT_LT(bytes, std::uintmax_t{64} << 20) << ::testing::PrintToString(result.files);
        EXPECT_EQ(real, std::size_t(2 * kPackages * kRows)) << ::testing::PrintToString(result.files);
        if (format == CaptureFormat::Samples) {
            EXPECT_EQ(lost_rows(result.files.at(0)), 1u);
            continue;
        }
        ASSERT_EQ(result.files.size(), 2u) << ::testing::PrintToString(result.notes);
        EdfRead second(result.files[1]);
        EXPECT_EQ(header_start_s(second), double((T0 + kDayMs) / 1000));
        // Within a period of its time (their Unix seconds are no finer at 100 kHz): the stream's anchor,
        // 19 ms (the packages recorded 20 ms on, whole milliseconds behind their 0.05 ms each).
        EXPECT_NEAR(double(data_places(second, 0).front()), 0.019 * kRate, 1.0);
    }
}

// First data dated absurdly far after the stream's start (near 2^63 ms), their packages lost
// every other one within a millisecond: the rate of lost runs the first look saw, over that
// span, is no count of annotations a file could plan (it left 64 bits). The data would go on
// in a next file, whose start no EDF+ header can hold so far out: BDF+ and EDF+ refuse the
// capture saying so, rather than write its samples under a date that is not theirs, and leave
// nothing; the sample table holds them all.
TEST_F(FillTest, FirstDataAbsurdlyFarAfterTheStartAreInTheTableAndRefusedByEdf) {
    auto config = eeg_config(2, kSlowRate);
    config["is_new_emg"] = true;  // a device whose lost packages the kit counts
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    constexpr std::uint64_t kFarMs = (std::uint64_t{1} << 63) - 1000;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (int p = 0; p < 20; ++p)
        c.data(kFarMs + (p == 19 ? 1 : 0), capture_fixture::eeg_package_8bit(std::uint16_t(2 * p), rows));
    c.write(path("cap.bin"));
    sensor::CaptureConversionOptions table;
    table.format = CaptureFormat::Samples;
    const std::size_t delivered = real_samples(table.format, sensor::convertCaptures({path("cap.bin")}, table).at(0).files.at(0));
    EXPECT_GE(delivered, 90u);
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        options.replace = true;
        std::string refusal;
        try {
            sensor::convertCaptures({path("cap.bin")}, options);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_NE(refusal.find("a start EDF+ cannot date"), std::string::npos) << refusal;
        EXPECT_FALSE(fs::exists(path(file_of(format))));
    }
}

// A stream started again at a time absurdly far from the file's, after it or before it (a
// record's date near 2^63 ms, or one that wrapped past it), at a rate whose places there no
// 64-bit count holds: the later stream's samples go on in a next part, which begins on the
// second of their start (no finer, so far out); the earlier one's are left out as late. Either
// way the files hold the data and a datarecord's padding each, no more.
TEST_F(FillTest, AStreamDatedAbsurdlyFarGoesOnInANextPartOrIsLeftOut) {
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
    const auto real_in = [](const std::string& file) {
        EdfRead edf(file);
        const auto values = edf.physical(0);
        EXPECT_LE(edf.hdr.datarecords_in_file, 2) << file;
        return std::count_if(values.begin(), values.end(), [](double v) { return std::abs(v - 1.0) < 0.1; });
    };
    for (const double restart_s : {kOrigin + kFar, kOrigin - kFar}) {
        const bool later = restart_s > kOrigin;
        FillBudget budget(100000.0);
        EdfRecordingSetup setup;
        setup.header.kind = EdfKind::Bdf;
        setup.header.record_units = RECORD_UNITS_PER_SECOND;
        setup.header.annotation_signals = 2;
        setup.kinds.push_back({sensor::SignalKind::NTF_EEG, kRate, {{"EEG 1", "uV", -100, 100, 0.1}}});
        setup.origin_s = kOrigin;
        setup.budget = &budget;
        std::vector<double> part_starts;
        setup.next_part = [&](int part, double start_s) {
            part_starts.push_back(start_s);
            return EdfPartFile{path("far-part" + std::to_string(part) + ".bdf"), "far-part2.bdf", EdfStart{}};
        };
        std::vector<std::string> notes;
        {
            EdfRecording recording(path("far.bdf"), setup);
            recording.add_batch(batch_of(kOrigin, kBefore));
            recording.add_capture_event(restart_s - kOrigin, "stream_start");
            recording.add_batch(batch_of(restart_s, kAfter));
            notes = recording.finish();
        }
        const std::string late = left_out_note(sensor::SignalKind::NTF_EEG, kAfter);
        EXPECT_EQ(std::count(notes.begin(), notes.end(), late), later ? 0 : 1) << ::testing::PrintToString(notes);
        EXPECT_EQ(real_in(path("far.bdf")), kBefore) << restart_s;
        EXPECT_EQ(part_starts, later ? std::vector<double>{std::floor(restart_s)} : std::vector<double>{});
        if (later) EXPECT_EQ(real_in(path("far-part2.bdf")), kAfter);
    }
}

// An export's fill is the capture's notification bytes (four values each) and a fixed
// allowance, whatever the rates and channels a capture claims, shared by its kinds: a gap that
// fits is filled whole, one past what is left gets its first lost sample alone, which marks it;
// a kind charged nothing a sample is granted whole; the note names the values.
TEST_F(FillTest, AnExportsFillIsHeldToWhatTheCaptureHoldsWhateverTheRate) {
    using namespace sensor::capture_formats;
    EXPECT_EQ(fill_allowance(1000), FILL_ALLOWANCE_VALUES + 4000);
    const auto eeg = sensor::SignalKind::NTF_EEG, ecg = sensor::SignalKind::NTF_ECG;
    struct Case {
        const char* name;
        double values_per_sample;
        std::int64_t wanted, granted;
    };
    const Case cases[] = {
        {"an hour of a headband's table rows, 8 channels at 250 Hz", 8 + TABLE_ROW_VALUES, 900000, 900000},
        {"a day of table rows at 100 kHz", 1 + TABLE_ROW_VALUES, 8640000000, 1},
        {"a day at 100 kHz charged nothing", 0, 8640000000, 8640000000},
    };
    for (const auto& c : cases) {
        // An hour of a headband's notifications: some 30 MB.
        FillBudget budget(fill_allowance(30 << 20));
        budget.charge_per_sample(eeg, c.values_per_sample);
        EXPECT_EQ(budget.grant_samples(eeg, 1e5, c.wanted), c.granted) << c.name;
        EXPECT_EQ(noted(budget.notes(), "past the 134217728 values this export fills for what the capture holds"),
                  c.granted < c.wanted)
            << c.name << ": " << ::testing::PrintToString(budget.notes());
    }
    // What one kind takes the others have not.
    FillBudget budget(1000.0);
    budget.charge_per_sample(eeg, 10);
    budget.charge_per_sample(ecg, 10);
    EXPECT_EQ(budget.grant_samples(eeg, 250, 60), 60);
    EXPECT_EQ(budget.grant_samples(ecg, 250, 60), 1);
    EXPECT_FALSE(budget.take(500));
    EXPECT_TRUE(budget.take(390));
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
        EXPECT_NE(refusal.find("GEST at 1000000000 Hz: the file would fill more than the "), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(" values this export fills for what the capture holds"), std::string::npos) << refusal;
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_TRUE(entry.path().extension() == ".bin" || entry.path().extension() == ".csv") << entry.path();
    }
}

// The rows of a sample table that hold samples (not lost ones): Unix time and index.
struct TableRow {
    double abs_s;
    long long index;
};
std::vector<TableRow> real_rows(const std::string& table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    std::vector<TableRow> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::size_t at = 0;
        for (int column = 0; column < 4; ++column) {
            const std::size_t end = line.find(',', at);
            cells.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        if (cells[3] == "0") rows.push_back({std::stod(cells[1]), std::stoll(cells[2])});
    }
    return rows;
}

int signal_named(EdfRead& edf, const std::string& label) {
    for (int s = 0; s < edf.hdr.edfsignals; ++s)
        if (edf.label(s).ends_with(label)) return s;
    return -1;
}

// Each real EEG sample of the table `eeg_table` at its time in a recording's `parts`, each
// file's places counted from its header's start: a stream (its indices begin again) goes in
// the last part that begins by its first sample and not before the last stream's part. Every
// place of the files that holds data is one of them. Returns what was not so, one line each.
std::vector<std::string> samples_not_at_their_times(const std::string& eeg_table, const std::vector<std::string>& parts,
                                                   const std::string& label = "EEG 1") {
    std::vector<double> starts;
    for (const auto& part : parts) {
        EdfRead edf(part);
        starts.push_back(header_start_s(edf));
    }
    std::vector<std::vector<std::size_t>> expected(parts.size());
    std::vector<double> rates(parts.size(), 0.0);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        EdfRead edf(parts[p]);
        rates[p] = edf.rate(signal_named(edf, label));
    }
    std::size_t part = 0;
    long long last_index = -1;
    for (const auto& row : real_rows(eeg_table)) {
        if (row.index <= last_index)
            while (part + 1 < parts.size() && starts[part + 1] <= row.abs_s + 1e-6) ++part;
        if (last_index < 0)
            while (part + 1 < parts.size() && starts[part + 1] <= row.abs_s + 1e-6) ++part;
        last_index = row.index;
        expected[part].push_back(std::size_t(std::floor((row.abs_s - starts[part]) * rates[part] + 1e-3)));
    }
    std::vector<std::string> wrong;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        EdfRead edf(parts[p]);
        const auto places = data_places(edf, signal_named(edf, label));
        std::vector<std::size_t> missing, extra;
        std::ranges::set_difference(expected[p], places, std::back_inserter(missing));
        std::ranges::set_difference(places, expected[p], std::back_inserter(extra));
        if (!missing.empty())
            wrong.push_back(parts[p] + ": " + std::to_string(missing.size()) + " samples not at their place, the first " +
                            std::to_string(missing.front()));
        if (!extra.empty())
            wrong.push_back(parts[p] + ": " + std::to_string(extra.size()) + " places of data no sample has, the first " +
                            std::to_string(extra.front()));
    }
    return wrong;
}

// A headband-like device: EEG (`eeg_channels`, five samples a package) and the accelerometer
// (a sample a package), at `rate` each, its lost packages counted and filled.
nlohmann::ordered_json eeg_acc_config(double eeg_rate, double acc_rate, int eeg_channels = 2) {
    capture_fixture::SlotConfig eeg;
    eeg.sample_rate = eeg_rate;
    eeg.channel_count = eeg_channels;
    eeg.channel_mask = (std::uint64_t{1} << eeg_channels) - 1;
    capture_fixture::SlotConfig acc{2, 1, acc_rate, 3, 1, 1, 2, 16, 1, 0x7, 1.0 / 16384};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;
    config["is_new_emg"] = true;
    return config;
}

// `ms` of both kinds from `start_ms` (a stream's indices from 0, its first EEG package
// `first_ms` after the start), EEG packages dropped where `drop` says.
// Each record dated by `dated` (its time as the host's clock gave it).
void eeg_acc_stream(CaptureBuilder& c, std::uint64_t start_ms, std::uint64_t ms, double eeg_rate, double acc_rate,
                    std::uint64_t first_ms = 20, const std::function<bool(int)>& drop = {},
                    const std::function<std::uint64_t(std::uint64_t)>& dated = [](std::uint64_t t) { return t; }) {
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    const double eeg_ms = kRows * 1000.0 / eeg_rate, acc_ms = 1000.0 / acc_rate;
    int e = 0, a = 0;
    while (true) {
        const double next_e = double(first_ms) + e * eeg_ms, next_a = double(first_ms) + 1 + a * acc_ms;
        if (std::min(next_e, next_a) >= double(ms)) return;
        if (next_e <= next_a) {
            if (!drop || !drop(e))
                c.data(dated(start_ms + std::uint64_t(next_e)), capture_fixture::eeg_package_8bit(std::uint16_t(e), rows));
            ++e;
        } else {
            c.data(dated(start_ms + std::uint64_t(next_a)),
                   capture_fixture::acc_package_16bit(std::uint16_t(a), {{100, -200, 16384}}));
            ++a;
        }
    }
}

std::vector<std::string> converted(const std::string& capture, CaptureFormat format, std::vector<std::string>& notes,
                                   std::string& refusal) {
    sensor::CaptureConversionOptions options;
    options.format = format;
    options.replace = true;
    try {
        const auto result = sensor::convertCaptures({capture}, options).at(0);
        notes = result.notes;
        return result.files;
    } catch (const std::exception& e) {
        refusal = e.what();
        return {};
    }
}

// The fill of an export is planned over the whole capture: its lost packages come first, a
// stretch without data is filled only from what is left, else the recording goes on in a next
// file at its true time, in as many files as it takes. EEG and the accelerometer: a minute, a
// pause as long as the export's fill would hold but for a little (whatever the lost packages
// after it need), then ten minutes losing every fifth EEG package; and twelve hours of 5 s of
// data every 5 minutes (144 streams; stopped, not lost, between, so that the table, which
// gives the samples' times, fills nothing there). Every format converts,
// BDF+/EDF+ fill every lost package, and every real EEG sample of the table lies at its time
// in their files.
TEST_F(FillTest, AGapIsFilledOnlyFromWhatTheLostPackagesLeave) {
    struct Case {
        const char* name;
        double eeg_rate, acc_rate;
        std::function<void(CaptureBuilder&, std::uint64_t gap_ms)> records;
        std::function<std::uint64_t(double allowance, double values_per_s)> gap_ms;
        std::size_t least_files;
    };
    const Case cases[] = {
        {"a long gap, then losses",
         kSlowRate, kSlowRate,
         [](CaptureBuilder& c, std::uint64_t gap_ms) {
             eeg_acc_stream(c, T0, kMinuteMs, kSlowRate, kSlowRate);
             c.event(T0 + kMinuteMs + 100, "stream_stop");
             const std::uint64_t restart = T0 + kMinuteMs + gap_ms;
             c.event(restart, "stream_start");
             eeg_acc_stream(c, restart, 10 * kMinuteMs, kSlowRate, kSlowRate, 20, [](int p) { return p % 5 == 2; });
             c.event(restart + 10 * kMinuteMs + 100, "stream_stop");
         },
         // All but the values of 150 lost EEG samples, of the 1200 the losses need.
         [](double allowance, double values_per_s) {
             return std::uint64_t((allowance - 300.0) / values_per_s * 1000.0);
         },
         1},
        {"twelve hours of a link mostly lost",
         250.0, 50.0,
         [](CaptureBuilder& c, std::uint64_t) {
             for (int s = 0; s < 144; ++s) {
                 const std::uint64_t start = T0 + std::uint64_t(s) * 5 * kMinuteMs;
                 if (s) c.event(start, "stream_start");
                 eeg_acc_stream(c, start, 5000, 250.0, 50.0);
                 c.event(start + 5100, "stream_stop");
             }
         },
         [](double, double) { return std::uint64_t(0); },
         65},
    };
    for (const auto& c : cases) {
        const auto build = [&](std::uint64_t gap_ms) {
            CaptureBuilder capture;
            capture.header(T0 - 5).config(T0 - 4, eeg_acc_config(c.eeg_rate, c.acc_rate));
            capture.event(T0, "stream_start");
            c.records(capture, gap_ms);
            capture.write(path("cap.bin"));
        };
        build(0);
        sensor::capture_decoding::CaptureExtent whole_capture(path("cap.bin"));
        const double allowance =
            sensor::capture_formats::fill_allowance(sensor::capture_formats::notification_bytes({&whole_capture}, {}));
        build(c.gap_ms(allowance, 2 * c.eeg_rate + 3 * c.acc_rate));
        std::vector<std::string> notes;
        std::string refusal;
        ASSERT_FALSE(converted(path("cap.bin"), CaptureFormat::Samples, notes, refusal).empty()) << c.name << refusal;
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            const auto files = converted(path("cap.bin"), format, notes, refusal);
            ASSERT_FALSE(files.empty()) << c.name << ": " << refusal;
            EXPECT_GE(files.size(), c.least_files) << c.name;
            EXPECT_FALSE(noted(notes, "not filled")) << c.name << ::testing::PrintToString(notes);
            EXPECT_EQ(samples_not_at_their_times(path("cap_EEG.csv"), files), std::vector<std::string>{}) << c.name;
            for (const auto& f : files) fs::remove(f);
        }
    }
}

// The capture's own times going back: the host's clock stepped back 15 s at 10 s into a stream
// losing every tenth EEG package; a stream stopped and started 5 s later with the clock stepped
// back 10 s between; four streams of 3 s each started again at once (the last samples of each,
// stamped from its first package's delay on, lie past the next one's first). Every lost package
// is filled, no sample is left out, and every real EEG sample of the table lies at its time in
// the BDF+/EDF+ files, the stream whose times go back in a next file where one time line
// cannot hold both.
TEST_F(FillTest, TimesThatGoBackKeepEverySampleAtItsTime) {
    constexpr double kEeg = 250.0, kAcc = 50.0;
    struct Case {
        const char* name;
        std::function<void(CaptureBuilder&)> records;
        std::size_t files;
    };
    const Case cases[] = {
        {"the clock stepped back 15 s at 10 s, every tenth package lost",
         [](CaptureBuilder& c) {
             const auto dated = [](std::uint64_t t) { return t >= T0 + 10000 ? t - 15000 : t; };
             eeg_acc_stream(c, T0, 25000, kEeg, kAcc, 20, [](int p) { return p % 10 == 3; }, dated);
             c.event(dated(T0 + 25100), "stream_stop");
         },
         1},
        {"started 5 s after a stop, the clock stepped back 10 s between",
         [](CaptureBuilder& c) {
             eeg_acc_stream(c, T0, 20000, kEeg, kAcc);
             c.event(T0 + 20100, "stream_stop");
             const std::uint64_t again = T0 + 20100 + 5000 - 10000;
             c.event(again, "stream_start");
             eeg_acc_stream(c, again, 20000, kEeg, kAcc);
             c.event(again + 20100, "stream_stop");
         },
         2},
        {"four streams of 3 s started again at once",
         [](CaptureBuilder& c) {
             std::uint64_t start = T0;
             for (int s = 0; s < 4; ++s) {
                 if (s) c.event(start, "stream_start");
                 // The first package 5 ms after the start: the last one's samples, stamped from
                 // its own first package on, end 16 ms after it came, past the stop and the next
                 // stream's first samples.
                 eeg_acc_stream(c, start, 3000, kEeg, kAcc, 5);
                 start += 2987;  // a millisecond after the last package
                 c.event(start, "stream_stop");
             }
         },
         4},
    };
    for (const auto& c : cases) {
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, eeg_acc_config(kEeg, kAcc));
        capture.event(T0, "stream_start");
        c.records(capture);
        capture.write(path("cap.bin"));
        std::vector<std::string> notes;
        std::string refusal;
        ASSERT_FALSE(converted(path("cap.bin"), CaptureFormat::Samples, notes, refusal).empty()) << c.name << refusal;
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            const auto files = converted(path("cap.bin"), format, notes, refusal);
            ASSERT_EQ(files.size(), c.files) << c.name << ": " << refusal << ::testing::PrintToString(notes);
            EXPECT_FALSE(noted(notes, "not filled")) << c.name << ::testing::PrintToString(notes);
            EXPECT_FALSE(noted(notes, "left out")) << c.name << ::testing::PrintToString(notes);
            EXPECT_EQ(samples_not_at_their_times(path("cap_EEG.csv"), files), std::vector<std::string>{}) << c.name;
            for (const auto& f : files) fs::remove(f);
        }
    }
}

// Notifications dropped for 40 s inside a stream, longer than a kind may lag the others, and
// the last EEG packages before them delayed in the radio until after the accelerometer's first
// package after them: the accelerometer's lost samples put it far ahead of EEG's last real
// samples, which are still to come. No filled place is written over them: every real EEG
// sample of the table lies at its time, no bad span holds EEG data, every filled place lies
// in a span of its own, and no sample is said to be left out.
TEST_F(FillTest, DroppedNotificationsPutNoFillOverTheSamplesStillToCome) {
    constexpr double kEeg = 250.0, kAcc = 50.0;
    constexpr std::uint64_t kDropFrom = 10000, kDropTo = 50000, kEnd = 60000, kDelayed = 100;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    CaptureBuilder capture;
    capture.header(T0 - 5).config(T0 - 4, eeg_acc_config(kEeg, kAcc));
    capture.event(T0, "stream_start");
    const auto eeg = [&](int p, std::uint64_t at) {
        capture.data(T0 + at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    };
    const auto acc = [&](int a) {
        capture.data(T0 + 21 + std::uint64_t(a) * 20, capture_fixture::acc_package_16bit(std::uint16_t(a), {{100, -200, 16384}}));
    };
    // A package every 20 ms of each kind, none from 10 s to 50 s; EEG's last before the drop
    // come with the first after it, after the accelerometer's (their records dated when they
    // were made).
    std::vector<int> delayed;
    for (int p = 0; 20 + std::uint64_t(p) * 20 < kEnd; ++p) {
        const auto t = 20 + std::uint64_t(p) * 20;
        if (t >= kDropFrom && t < kDropTo) continue;
        if (t < kDropFrom && t + kDelayed >= kDropFrom) {
            delayed.push_back(p);
            acc(p);
            continue;
        }
        if (t < kDropTo) {
            eeg(p, t);
            acc(p);
            continue;
        }
        acc(p);
        for (const int d : delayed) eeg(d, 20 + std::uint64_t(d) * 20);
        delayed.clear();
        eeg(p, t + 1);
    }
    capture.event(T0 + kEnd + 100, "stream_stop");
    capture.write(path("cap.bin"));
    std::vector<std::string> notes;
    std::string refusal;
    ASSERT_FALSE(converted(path("cap.bin"), CaptureFormat::Samples, notes, refusal).empty()) << refusal;
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        const auto files = converted(path("cap.bin"), format, notes, refusal);
        ASSERT_EQ(files.size(), 1u) << refusal << ::testing::PrintToString(notes);
        EXPECT_FALSE(noted(notes, "left out")) << ::testing::PrintToString(notes);
        EXPECT_EQ(samples_not_at_their_times(path("cap_EEG.csv"), files), std::vector<std::string>{});
        EdfRead edf(files[0]);
        EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << spans_text(edf);
        fs::remove(files[0]);
    }
}

// A link (or the host reading it) that stalls: of the notifications both kinds make from
// `from_ms` to `to_ms` after the start, the sensor's buffers keep the first `queued` and drop
// the rest, then deliver those in a burst half a millisecond apart, the live ones after them.
// Its records of one moment in the order `acc_first` says (the accelerometer's package before
// the EEG's, or after it).
struct Stall {
    std::uint64_t from_ms, to_ms;
    int queued;
};
void stalled_streams(CaptureBuilder& c, std::uint64_t ms, const std::vector<Stall>& stalls, bool acc_first = false,
                     std::uint64_t start_ms = T0) {
    struct Made {
        double arrival_ms;
        int order;
        Bytes bytes;
    };
    std::vector<Made> made;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    int order = 0;
    for (int p = 0; 20 + std::uint64_t(p) * 20 < ms; ++p) {
        const double t = 20.0 + p * 20.0;
        const int eeg_order = acc_first ? order + 1 : order, acc_order = acc_first ? order : order + 1;
        made.push_back({t, eeg_order, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows)});
        made.push_back({t, acc_order, capture_fixture::acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}})});
        order += 2;
    }
    std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.order < b.order; });
    for (const Stall& stall : stalls) {
        int kept = 0;
        std::vector<Made> out;
        const double burst_end = double(stall.to_ms) + 0.5 * stall.queued;
        for (auto& m : made) {
            if (m.arrival_ms < double(stall.from_ms)) {
                out.push_back(std::move(m));
            } else if (m.arrival_ms >= double(stall.to_ms)) {
                m.arrival_ms = std::max(m.arrival_ms, burst_end);  // the live ones after the burst
                out.push_back(std::move(m));
            } else if (kept < stall.queued) {
                m.arrival_ms = double(stall.to_ms) + 0.5 * kept++;
                out.push_back(std::move(m));
            }
        }
        made = std::move(out);
    }
    std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.arrival_ms < b.arrival_ms; });
    for (const auto& m : made) c.data(start_ms + std::uint64_t(m.arrival_ms), m.bytes);
}

// The sample table's lost rows between its real ones of `table`, and whether every real row
// lies at the time its stream gives its index: the stream's first arrival (20 ms after the
// start) and the index over `rate`, within a millisecond.
struct TableTimes {
    std::size_t lost = 0, real = 0, off = 0;
};
TableTimes table_times(const std::string& table, double rate) {
    TableTimes t;
    t.lost = lost_rows(table);
    for (const auto& row : real_rows(table)) {
        ++t.real;
        t.off += std::abs(row.abs_s - (double(T0) / 1000 + 0.020 + double(row.index) / rate)) > 1e-3;
    }
    return t;
}

// A link that stalls for seconds inside a stream, its packages' index jumping within a burst of
// notifications a fraction of a millisecond apart (the queued ones, then the live ones): every
// real sample of both kinds keeps the time its index gives it, in the table and in BDF+ and
// EDF+ at the table's time, and the stall's lost samples are lost rows of the table and fill in
// the files, each kind's under its own spans. A 2 s stall at 60 s (20 notifications queued),
// a 10 s one at 20 s (200 queued) and one of 40 s, and a stall a second long every 10 s.
TEST_F(FillTest, AStallOfTheLinkMovesNoSample) {
    struct Case {
        const char* name;
        std::uint64_t ms;
        std::vector<Stall> stalls;
    };
    std::vector<Stall> every_10_s;
    for (std::uint64_t at = 5000; at < 115000; at += 10000) every_10_s.push_back({at, at + 1500, 20});
    const Case cases[] = {
        {"2 s at 60 s", 90000, {{60000, 62000, 20}}},
        {"10 s and 40 s", 120000, {{20000, 30000, 200}, {50000, 90000, 200}}},
        {"1.5 s every 10 s", 120000, every_10_s},
    };
    for (const auto& c : cases) {
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, eeg_acc_config(250.0, 50.0));
        capture.event(T0, "stream_start");
        stalled_streams(capture, c.ms, c.stalls);
        capture.event(T0 + c.ms + 100, "stream_stop");
        capture.write(path("cap.bin"));
        std::vector<std::string> notes;
        std::string refusal;
        ASSERT_FALSE(converted(path("cap.bin"), CaptureFormat::Samples, notes, refusal).empty()) << c.name << refusal;
        EXPECT_FALSE(noted(notes, "not filled")) << c.name << ::testing::PrintToString(notes);
        // Each kind: every sample it made is a row, real or lost, and each real one at its time.
        const std::size_t packages = (c.ms - 20 + 19) / 20;
        std::size_t dropped = 0;
        for (const auto& stall : c.stalls) dropped += (stall.to_ms - stall.from_ms) / 20 - std::size_t(stall.queued) / 2;
        for (const auto& [table, rate, per_package] :
             {std::tuple{"cap_EEG.csv", 250.0, std::size_t(kRows)}, std::tuple{"cap_ACC.csv", 50.0, std::size_t(1)}}) {
            const TableTimes t = table_times(path(table), rate);
            EXPECT_EQ(t.real, (packages - dropped) * per_package) << c.name << table;
            EXPECT_EQ(t.lost, dropped * per_package) << c.name << table;
            EXPECT_EQ(t.off, 0u) << c.name << table;
        }
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            const auto files = converted(path("cap.bin"), format, notes, refusal);
            ASSERT_EQ(files.size(), 1u) << c.name << refusal << ::testing::PrintToString(notes);
            EXPECT_FALSE(noted(notes, "not filled")) << c.name << ::testing::PrintToString(notes);
            EXPECT_FALSE(noted(notes, "left out")) << c.name << ::testing::PrintToString(notes);
            EXPECT_EQ(samples_not_at_their_times(path("cap_EEG.csv"), files), std::vector<std::string>{}) << c.name;
            // Its Z (1 g) is far from the fill's 0.0 in either format's steps.
            EXPECT_EQ(samples_not_at_their_times(path("cap_ACC.csv"), files, "ACC Z"), std::vector<std::string>{})
                << c.name;
            EdfRead edf(files[0]);
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << c.name << spans_text(edf);
            fs::remove(files[0]);
        }
    }
}

// The same recording with its kinds' notifications of each moment recorded in the other
// order (the accelerometer's before EEG's), a stall and a pause past what the export fills
// among them: the same files, byte for byte.
TEST_F(FillTest, TheOrderOfTheKindsRecordsChangesNoFile) {
    const auto capture = [&](const std::string& name, bool acc_first) {
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, eeg_acc_config(250.0, 50.0));
        c.event(T0, "stream_start");
        stalled_streams(c, 40000, {{20000, 22000, 20}}, acc_first);
        c.event(T0 + 40100, "stream_stop");
        const std::uint64_t again = T0 + 40 * kDayMs;
        c.event(again, "stream_start");
        stalled_streams(c, 10000, {{5000, 6500, 20}}, acc_first, again);
        c.event(again + 10100, "stream_stop");
        c.write(path(name + ".bin"));
    };
    capture("a", false);
    capture("b", true);
    const auto bytes = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        std::vector<std::string> notes;
        std::string refusal;
        const auto a = converted(path("a.bin"), format, notes, refusal);
        const auto b = converted(path("b.bin"), format, notes, refusal);
        ASSERT_EQ(a.size(), 2u) << refusal;
        ASSERT_EQ(b.size(), 2u) << refusal;
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(bytes(a[i]) == bytes(b[i])) << a[i] << " and " << b[i] << " differ";
    }
}

// A package counter that jumps by 650 every sixteen notifications half a second apart (a device
// of the family whose lost packages the kit counts; a jump beyond a loss's reach is taken once
// sixteen packages go on from it): each jump is 3250 lost samples, rows of the table and fill of
// BDF+/EDF+, however short the time between its records, and every real sample lies at the time
// its index gives it in every format.
TEST_F(FillTest, PackageIndexJumpsAreLostSamplesWhateverTheTimeBetweenTheirRecords) {
    auto config = eeg_config(2, kSlowRate);
    config["is_new_emg"] = true;
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, config);
    c.event(T0, "stream_start");
    constexpr int kJumps = 3, kRun = 16, kPackages = kRun * (kJumps + 1), kJump = 650;
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (int p = 0; p < kPackages; ++p)
        c.data(T0 + std::uint64_t(p) * 500, capture_fixture::eeg_package_8bit(std::uint16_t(p + p / kRun * kJump), rows));
    c.event(T0 + kPackages * 500, "stream_stop");
    c.write(path("cap.bin"));
    std::vector<std::string> notes;
    std::string refusal;
    ASSERT_EQ(converted(path("cap.bin"), CaptureFormat::Samples, notes, refusal).size(), 1u) << refusal;
    EXPECT_EQ(lost_rows(path("cap_EEG.csv")), std::size_t(kJumps * kJump * kRows));
    EXPECT_EQ(real_samples(CaptureFormat::Samples, path("cap_EEG.csv")), std::size_t(kPackages * kRows));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        const auto files = converted(path("cap.bin"), format, notes, refusal);
        ASSERT_EQ(files.size(), 1u) << refusal;
        EXPECT_FALSE(noted(notes, "not filled")) << ::testing::PrintToString(notes);
        EXPECT_EQ(samples_not_at_their_times(path("cap_EEG.csv"), files), std::vector<std::string>{});
        EdfRead edf(files[0]);
        EXPECT_EQ(edf.hdr.datarecords_in_file, std::ceil((kPackages + kJumps * kJump) * kRows / kSlowRate));
        EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << spans_text(edf);
    }
}

// The annotation signals of a BDF+/EDF+ file: its header's signals less the data signals.
int annotation_signals(const std::string& file, EdfRead& edf) {
    std::ifstream in(file, std::ios::binary);
    std::string count(4, ' ');
    in.seekg(252);
    in.read(count.data(), 4);
    return std::stoi(count) - edf.hdr.edfsignals;
}

// A headband's EEG (250 Hz, two channels, five samples a package every 20 ms) and motion (an
// accelerometer at 50 Hz, a package each 20 ms) from `from_ms`, `packages` of each, numbered
// from 0; `lost(kind, p)` tells the notifications that never came (kind 0: EEG, 1: ACC).
void motion_run(CaptureBuilder& c, std::uint64_t from_ms, int packages, const std::function<bool(int, int)>& lost) {
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (int p = 0; p < packages; ++p) {
        const std::uint64_t at = from_ms + std::uint64_t(p) * 20;
        if (!lost(0, p)) c.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        if (!lost(1, p)) c.data(at + 1, capture_fixture::acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}}));
    }
}

// Notifications of both kinds lost at random, one in `one_in`, within packages [from, to).
std::function<bool(int, int)> random_loss(int one_in, int from, int to, unsigned seed) {
    auto lost = std::make_shared<std::vector<std::vector<bool>>>(2, std::vector<bool>(std::size_t(to), false));
    std::mt19937 random(seed);
    for (int p = from; p < to; ++p)
        for (int k = 0; k < 2; ++k) (*lost)[std::size_t(k)][std::size_t(p)] = random() % unsigned(one_in) == 0;
    return [lost](int kind, int p) { return p < int((*lost)[0].size()) && (*lost)[std::size_t(kind)][std::size_t(p)]; };
}

// Runs of consecutive lost packages of `kind` among `packages`.
std::size_t lost_runs(const std::function<bool(int, int)>& lost, int kind, int packages) {
    std::size_t runs = 0;
    for (int p = 0; p < packages; ++p) runs += lost(kind, p) && (p == 0 || !lost(kind, p - 1));
    return runs;
}

// The first EEG signal of a file.
int first_eeg(EdfRead& edf) {
    for (int s = 0; s < edf.hdr.edfsignals; ++s)
        if (edf.label(s).starts_with("EEG ")) return s;
    ADD_FAILURE() << "no EEG signal";
    return 0;
}

std::size_t count_spans(EdfRead& edf, const std::function<bool(const std::string&)>& which) {
    const auto spans = edf.spans();
    return std::size_t(std::count_if(spans.begin(), spans.end(), [&](const auto& a) { return which(a.text); }));
}

// Each file holds its annotations whole, however the capture's losses are spread: every run of
// lost samples is a span of its own (a headband clean for its first 15 s, then a tenth of
// its notifications lost, once made the runs merge over most of the EEG's data), every filled
// place lies in its span and no EEG sample in a "BAD_" one, and the file has the annotation
// signals its annotations need, no more (the first 10 s lost as often and the rest clean
// gave it twice the head's rate for 5 minutes).
TEST_F(FillTest, EveryRunOfLostSamplesIsAnnotatedWhereverTheLossesLie) {
    constexpr int kPackages = 15000;  // 5 minutes
    struct Case {
        const char* name;
        std::function<bool(int, int)> lost;
    };
    const Case cases[] = {
        {"clean for 15 s, then a tenth lost", random_loss(10, 750, kPackages, 7)},
        {"a tenth lost for 10 s, then clean", random_loss(10, 0, 500, 7)},
        {"a twentieth lost from the start", random_loss(20, 0, kPackages, 3)},
    };
    for (const auto& c : cases) {
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, eeg_acc_config(250.0, 50.0));
        capture.event(T0, "stream_start");
        motion_run(capture, T0, kPackages, c.lost);
        capture.event(T0 + kPackages * 20 + 10, "stream_stop");
        capture.write(path("cap.bin"));
        const std::size_t eeg_runs = lost_runs(c.lost, 0, kPackages), acc_runs = lost_runs(c.lost, 1, kPackages);
        std::size_t real = 0;
        for (int p = 0; p < kPackages; ++p) real += c.lost(0, p) ? 0 : kRows;
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            SCOPED_TRACE(std::string(c.name) + (format == CaptureFormat::Bdf ? " BDF+" : " EDF+"));
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.replace = true;
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            ASSERT_EQ(result.files.size(), 1u) << ::testing::PrintToString(result.notes);
            EXPECT_FALSE(noted(result.notes, "merged")) << ::testing::PrintToString(result.notes);
            EXPECT_FALSE(noted(result.notes, "did not fit")) << ::testing::PrintToString(result.notes);
            EdfRead edf(result.files[0]);
            EXPECT_EQ(count_spans(edf, [](const std::string& t) { return t.starts_with("BAD_lost ") && t.ends_with(" EEG samples"); }),
                      eeg_runs);
            EXPECT_EQ(count_spans(edf, [](const std::string& t) { return t.starts_with("lost ") && t.ends_with(" ACC samples"); }),
                      acc_runs);
            EXPECT_EQ(count_spans(edf, [](const std::string& t) { return t == "stream start" || t == "stream stop"; }), 2u);
            EXPECT_EQ(data_places(edf, first_eeg(edf)).size(), real);
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << spans_text(edf);
            const auto records = std::uint64_t(edf.hdr.datarecords_in_file);
            const auto marks = std::uint64_t(edf.hdr.annotations_in_file);
            EXPECT_EQ(annotation_signals(result.files[0], edf), int(std::max<std::uint64_t>(1, (marks + records - 1) / records)))
                << marks << " annotations in " << records << " datarecords";
        }
    }
}

// A recording whose link stays lost past what its export fills goes on in a short next file,
// which holds its every annotation beside two kinds: a link lost before any data and restored 61
// minutes later with 7 s of data after it, and 1 min of clean data, a 400-minute gap and 6 s of
// data (the part's room once counted two annotations an event and left the stop out). After
// the gap notifications are lost. Each file keeps the restart, the stop and every run of lost
// samples at their times, and all its fill in its spans ("BAD_no data" after the stop too).
TEST_F(FillTest, AShortNextFileHoldsEveryAnnotationOfItsPart) {
    struct Case {
        const char* name;
        int channels;
        double rate;  // of the EEG, five samples a package
        int before;   // packages before the gap
        std::uint64_t gap_ms;
        int after;
    };
    const Case cases[] = {
        {"link lost before any data, restored 61 minutes later", 8, 1000.0, 0, 61 * kMinuteMs, 1400},
        {"1 min of data, a 400-minute gap, 6 s of data", 2, 250.0, 3000, 400 * kMinuteMs, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = eeg_acc_config(c.rate, 50.0, c.channels);
        const double period_ms = kRows * 1000.0 / c.rate;
        const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(std::size_t(c.channels), 10));
        // After the gap EEG packages 7, 8, 30, 60 and 90 are lost, and ACC's (a package each
        // 20 ms) 3, 11, 40 and 70: before it none, so that the first look sees no loss.
        const std::vector<int> eeg_lost{7, 8, 30, 60, 90}, acc_lost{3, 11, 40, 70};
        const auto run = [&](CaptureBuilder& b, std::uint64_t from_ms, int packages, bool lossy) {
            const auto lost = [&](const std::vector<int>& which, int p) {
                return lossy && std::find(which.begin(), which.end(), p) != which.end();
            };
            int acc = 0;
            for (int p = 0; p < packages; ++p) {
                const auto at = from_ms + std::uint64_t(p * period_ms);
                if (!lost(eeg_lost, p)) b.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
                for (; acc * 20 <= p * period_ms; ++acc)
                    if (!lost(acc_lost, acc))
                        b.data(from_ms + std::uint64_t(acc) * 20 + 1, capture_fixture::acc_package_16bit(std::uint16_t(acc), {{100, -200, 16384}}));
            }
            return std::uint64_t(packages * period_ms);
        };
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, config);
        capture.event(T0, "stream_start");
        std::uint64_t at = T0;
        if (c.before) at += run(capture, T0, c.before, false);
        capture.event(at + 100, "disconnect");
        const std::uint64_t restart = at + c.gap_ms;
        capture.event(restart, "stream_start");
        const std::uint64_t stop = restart + run(capture, restart, c.after, true) + 10;
        capture.event(stop, "stream_stop");
        capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            const std::string ext = format == CaptureFormat::Bdf ? ".bdf" : ".edf";
            SCOPED_TRACE(ext);
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.replace = true;
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            ASSERT_EQ(result.files, (std::vector<std::string>{path("cap" + ext), path("cap-part2" + ext)}))
                << ::testing::PrintToString(result.notes);
            EXPECT_FALSE(noted(result.notes, "did not fit")) << ::testing::PrintToString(result.notes);
            EXPECT_FALSE(noted(result.notes, "merged")) << ::testing::PrintToString(result.notes);
            std::size_t eeg = 0, acc = 0;
            for (const auto& file : result.files) {
                EdfRead edf(file);
                eeg += count_spans(edf, [](const std::string& t) { return t.starts_with("BAD_lost ") && t.ends_with(" EEG samples"); });
                acc += count_spans(edf, [](const std::string& t) { return t.starts_with("lost ") && t.ends_with(" ACC samples"); });
                EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << file << spans_text(edf);
            }
            EXPECT_EQ(eeg, 4u);
            EXPECT_EQ(acc, 4u);
            EdfRead second(path("cap-part2" + ext));
            const auto spans = second.spans();
            for (const auto& [text, when_ms] : {std::pair<std::string, std::uint64_t>{"link restored, stream start", restart},
                                                {"stream stop", stop}}) {
                const std::string& wanted = text;
                const auto it = std::find_if(spans.begin(), spans.end(), [&](const auto& a) { return a.text == wanted; });
                ASSERT_NE(it, spans.end()) << text << spans_text(second);
                EXPECT_NEAR(header_start_s(second) + it->onset_s, double(when_ms) / 1000.0, 1e-3) << text;
            }
            EXPECT_EQ(data_places(second, first_eeg(second)).size(), std::size_t(c.after - 5) * kRows);
        }
    }
}

// An armband's 8 s datarecords (its 15.625 Hz gestures need them) hold at most 64 annotations
// each, 8 a second, fewer than a lossy stream's runs: two minutes of EEG beside gestures. Where
// the gestures' runs (no bad spans) make them too many, those are joined across their shortest
// stretches and said so, and the file is no longer; where the EEG's own runs do, the file gets
// datarecords of fill after the stop for them. Either way every EEG run is a span of its own,
// all fill lies in its spans and no EEG sample in a "BAD_" one.
TEST_F(FillTest, DatarecordsOfEightSecondsHoldEveryRunOfTheMainSignals) {
    constexpr int kPackages = 6000;  // EEG's, 2 minutes; a gesture every 64 ms
    constexpr int kGestures = 1875;
    struct Case {
        const char* name;
        int eeg_lost_every;      // of its packages
        int gesture_lost_every;  // of its packages
        bool joined;             // gestures' runs joined
        bool longer;             // datarecords of fill for the annotations
    };
    const Case cases[] = {
        {"a tenth of the EEG, every other gesture lost", 10, 2, true, false},
        {"a quarter of the EEG lost", 4, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_fixture::SlotConfig gesture{13, 7, 15.625, 1, 1, 1, 2, 0, 0, 1, 1.0};
        auto config = eeg_config(2, 250.0, gesture);
        config["is_new_emg"] = true;
        CaptureBuilder capture;
        capture.header(T0 - 5).config(T0 - 4, config);
        capture.event(T0, "stream_start");
        const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
        std::size_t eeg_runs = 0, gestures_lost = 0;
        std::vector<std::pair<std::uint64_t, Bytes>> notifications;  // in the order they came
        for (int p = 0; p < kPackages; ++p) {
            if (p % c.eeg_lost_every == 3 && p + 1 < kPackages) {  // a last package lost is never known
                ++eeg_runs;
                continue;
            }
            notifications.emplace_back(T0 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        }
        for (int g = 0; g < kGestures; ++g) {
            if (c.gesture_lost_every && g % c.gesture_lost_every == 1 && g + 1 < kGestures) {
                ++gestures_lost;
                continue;
            }
            const auto code = static_cast<std::uint8_t>(1 + g % 7);
            notifications.emplace_back(T0 + 64 + std::uint64_t(g) * 64,
                                       Bytes{7, static_cast<std::uint8_t>(g & 0xFF), static_cast<std::uint8_t>(g >> 8), code, code, 0, 0});
        }
        std::stable_sort(notifications.begin(), notifications.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [at, bytes] : notifications) capture.data(at, bytes);
        capture.event(T0 + kPackages * 20 + 10, "stream_stop");
        capture.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            SCOPED_TRACE(format == CaptureFormat::Bdf ? "BDF+" : "EDF+");
            sensor::CaptureConversionOptions options;
            options.format = format;
            options.replace = true;
            const auto result = sensor::convertCaptures({path("cap.bin")}, options).at(0);
            ASSERT_EQ(result.files.size(), 1u);
            EXPECT_EQ(noted(result.notes, "were joined with their neighbours"), c.joined) << ::testing::PrintToString(result.notes);
            EdfRead edf(result.files[0]);
            ASSERT_EQ(edf.hdr.datarecord_duration, 8 * EDFLIB_TIME_DIMENSION);
            // 120.01 s of the stream: 16 datarecords, more only for the annotations.
            EXPECT_EQ(edf.hdr.datarecords_in_file > 16, c.longer) << edf.hdr.datarecords_in_file;
            EXPECT_LE(edf.hdr.annotations_in_file, 64 * edf.hdr.datarecords_in_file);
            EXPECT_EQ(count_spans(edf, [](const std::string& t) { return t.starts_with("BAD_lost ") && t.ends_with(" EEG samples"); }),
                      eeg_runs);
            std::int64_t gestures = 0;
            for (const auto& a : edf.spans())
                if (a.text.starts_with("lost ") && a.text.find(" GEST ") != std::string::npos) gestures += std::stoll(a.text.substr(5));
            EXPECT_EQ(gestures, std::int64_t(gestures_lost));
            EXPECT_EQ(data_places(edf, first_eeg(edf)).size(), std::size_t(kPackages) * kRows - eeg_runs * kRows);
            EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << spans_text(edf).substr(0, 3000);
        }
    }
}

// A kind configured but silent after the first minute (the accelerometer), EEG of 8 channels
// at 1000 Hz losing a package every 15 s: the silent kind is filled beside EEG as it comes, so
// the conversion's peak memory does not grow with the recording (it held all of EEG's samples
// until 30 s of them came without a loss), and every real EEG sample is in the file.
TEST_F(FillTest, ASilentKindHoldsNoMemoryWhateverTheOthersLose) {
    const auto config = eeg_acc_config(1000.0, 50.0, 8);
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(8, 10));
    const auto growth_kb = [&](std::uint64_t minutes) {
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        c.event(T0, "stream_start");
        const int packages = int(minutes * kMinuteMs / 5);
        std::size_t real = 0;
        for (int p = 0; p < packages; ++p) {
            const std::uint64_t at = T0 + 5 + std::uint64_t(p) * 5;
            if (p % 3000 != 1500) {
                c.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
                real += kRows;
            }
            if (p % 4 == 0 && at < T0 + kMinuteMs)
                c.data(at, capture_fixture::acc_package_16bit(std::uint16_t(p / 4), {{100, -200, 16384}}));
        }
        c.event(T0 + minutes * kMinuteMs + 10, "stream_stop");
        c.write(path("cap.bin"));
        std::vector<std::string> files, notes;
        std::string refusal;
        const long kb = peak_memory_growth_kb([&] { files = converted(path("cap.bin"), CaptureFormat::Bdf, notes, refusal); });
        EXPECT_EQ(files.size(), 1u) << refusal;
        if (files.size() == 1) {
            EdfRead edf(files[0]);
            EXPECT_EQ(data_places(edf, first_eeg(edf)).size(), real) << minutes;
        }
        return kb;
    };
    const long short_kb = growth_kb(3), long_kb = growth_kb(9);
    // Six minutes more of EEG held would be 11 MB of samples.
    EXPECT_LT(long_kb - short_kb, 4 * 1024) << short_kb << " kB for 3 min, " << long_kb << " kB for 9";
}

// A day of rising loss is a million runs of lost samples, each an annotation: none is held
// until its file closes. EEG losing one package in five and the accelerometer one in five
// (50 runs a second, each a bad span or a span of its own): the peak of 16 minutes (48,000
// runs) is that of 2, and every run is in the file, in time order.
TEST_F(FillTest, RunsOfLostSamplesHoldNoMemoryHoweverMany) {
    const auto config = eeg_acc_config(1000.0, 50.0, 1);
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(1, 10));
    const auto growth_kb = [&](std::uint64_t minutes) {
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        c.event(T0, "stream_start");
        const int packages = int(minutes * kMinuteMs / 5);
        std::size_t eeg_runs = 0, acc_runs = 0;
        for (int p = 0; p < packages; ++p) {
            const std::uint64_t at = T0 + 5 + std::uint64_t(p) * 5;
            if (p % 5 != 3)
                c.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
            else
                ++eeg_runs;
            if (p % 4 == 0) {
                if (p / 4 % 5 != 2)
                    c.data(at, capture_fixture::acc_package_16bit(std::uint16_t(p / 4), {{100, -200, 16384}}));
                else
                    ++acc_runs;
            }
        }
        c.event(T0 + minutes * kMinuteMs + 10, "stream_stop");
        c.write(path("cap.bin"));
        std::vector<std::string> files, notes;
        std::string refusal;
        const long kb = peak_memory_growth_kb([&] { files = converted(path("cap.bin"), CaptureFormat::Bdf, notes, refusal); });
        EXPECT_EQ(files.size(), 1u) << refusal;
        if (files.size() == 1) {
            EdfRead edf(files[0]);
            const auto spans = edf.spans();
            std::size_t eeg = 0, acc = 0;
            for (std::size_t i = 0; i < spans.size(); ++i) {
                eeg += spans[i].text == "BAD_lost 5 EEG samples";
                acc += spans[i].text == "lost 1 ACC samples";
                if (i > 0) EXPECT_LE(spans[i - 1].onset_s, spans[i].onset_s) << i;
            }
            EXPECT_EQ(eeg, eeg_runs) << minutes;
            EXPECT_EQ(acc, acc_runs) << minutes;
        }
        for (const auto& entry : fs::directory_iterator(dir_))  // nothing set aside is left
            EXPECT_TRUE(entry.path().extension() == ".bin" || entry.path().extension() == ".bdf") << entry.path();
        return kb;
    };
    const long short_kb = growth_kb(2), long_kb = growth_kb(16);
    // Held, 46,000 runs more were 14 MB and more.
    EXPECT_LT(long_kb - short_kb, 4 * 1024) << short_kb << " kB for 2 min, " << long_kb << " kB for 16";
}

// An armband's recording with pauses: 30 s, a stop, a pause of 2298 to 2308 s (past what its
// export fills: a next file), 30 s, a stop, a minute's pause (filled), and 6.5 s with half
// its EEG notifications lost, each a run of its own, more than a datarecord of 8 s holds. Each
// converts whole: the last part has the room its annotations need, every run a span of its
// own, every real sample in a file.
TEST_F(FillTest, AnArmbandsShortLastPartHoldsItsAnnotations) {
    constexpr int kChannels = 8;
    constexpr double kRate = 1000.0;
    capture_fixture::SlotConfig gesture{13, 7, 15.625, 1, 1, 1, 2, 0, 0, 1, 1.0};
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(kChannels, 10));
    for (const std::uint64_t pause_s : {2298, 2303, 2308}) {
        SCOPED_TRACE(pause_s);
        auto config = eeg_config(kChannels, kRate, gesture);
        config["is_new_emg"] = true;
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, config);
        std::size_t runs = 0, real = 0;
        // A stream of `ms` from `start`: EEG every 5 ms, a gesture every 64 ms; every other EEG
        // package from the 10th on lost where `lossy`.
        const auto stream = [&](std::uint64_t start, std::uint64_t ms, bool lossy) {
            c.event(start, "stream_start");
            std::vector<std::pair<std::uint64_t, Bytes>> notes;
            const int packages = int(ms / 5);
            for (int p = 0; p < packages; ++p) {
                if (lossy && p >= 10 && p % 2 == 1 && p + 1 < packages) {
                    ++runs;
                    continue;
                }
                real += kRows;
                notes.emplace_back(start + 5 + std::uint64_t(p) * 5, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
            }
            for (int g = 0; 64 + std::uint64_t(g) * 64 < ms; ++g)
                notes.emplace_back(start + 64 + std::uint64_t(g) * 64,
                                   Bytes{7, static_cast<std::uint8_t>(g & 0xFF), static_cast<std::uint8_t>(g >> 8), 1, 1, 0, 0});
            std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [at, bytes] : notes) c.data(at, bytes);
            c.event(start + ms + 10, "stream_stop");
            return start + ms + 10;
        };
        std::uint64_t at = stream(T0, 30000, false);
        at = stream(at + pause_s * 1000, 30000, false);
        stream(at + 60000, 6500, true);
        c.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            SCOPED_TRACE(format == CaptureFormat::Bdf ? "BDF+" : "EDF+");
            std::vector<std::string> notes;
            std::string refusal;
            const auto files = converted(path("cap.bin"), format, notes, refusal);
            ASSERT_EQ(files.size(), 2u) << refusal << ::testing::PrintToString(notes);
            std::size_t spans = 0, places = 0;
            for (const auto& file : files) {
                EdfRead edf(file);
                EXPECT_LE(edf.hdr.annotations_in_file, 64 * edf.hdr.datarecords_in_file) << file;
                spans += count_spans(edf, [](const std::string& t) { return t.starts_with("BAD_lost ") && t.ends_with(" EEG samples"); });
                places += data_places(edf, first_eeg(edf)).size();
                EXPECT_EQ(fill_outside_its_spans(edf), std::vector<std::string>{}) << file << spans_text(edf).substr(0, 3000);
                fs::remove(file);
            }
            EXPECT_EQ(spans, runs);
            EXPECT_EQ(places, real);
        }
    }
}

// A small crafted capture of thousands of tiny streams, each started again with the host's
// clock 15 ms back: each would go on in a next file. Their headers and datarecords are output
// no sample backs, held to the export's bound like any fill: 200 such streams convert, each in
// a file of its own; 9000 (some 400 KB) would write more than the bound and are refused,
// naming why, leaving nothing (they once wrote 16000 files).
TEST_F(FillTest, ManyTinyStreamsSteppedBackWriteNoMoreThanTheBound) {
    const std::vector<std::vector<std::uint8_t>> rows(kRows, std::vector<std::uint8_t>(2, 10));
    for (const int streams : {200, 9000}) {
        SCOPED_TRACE(streams);
        CaptureBuilder c;
        c.header(T0 - 5).config(T0 - 4, eeg_config());
        std::uint64_t notification_bytes = 0;
        for (int s = 0; s < streams; ++s) {
            const std::uint64_t at = T0 + std::uint64_t(s) * 10;
            c.event(at, "stream_start");
            const auto package = capture_fixture::eeg_package_8bit(0, rows);
            notification_bytes += package.size();
            c.data(at + 2, package);
            c.event(at + 25, "stream_stop");
        }
        c.write(path("cap.bin"));
        for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
            SCOPED_TRACE(format == CaptureFormat::Bdf ? "BDF+" : "EDF+");
            std::vector<std::string> notes;
            std::string refusal;
            const auto files = converted(path("cap.bin"), format, notes, refusal);
            std::uintmax_t bytes = 0;
            for (const auto& f : files) bytes += fs::file_size(f);
            // The first file's header and the real samples, and the bound's values beside them.
            const double width = format == CaptureFormat::Bdf ? 3 : 2;
            const double real_bytes = double(streams) * kRows * 2 * width;
            const double bound_bytes = sensor::capture_formats::fill_allowance(notification_bytes) * width;
            EXPECT_LE(double(bytes), 256.0 * 5 + real_bytes + bound_bytes);
            if (streams == 200) {
                EXPECT_EQ(files.size(), std::size_t(streams)) << refusal;
            } else {
                EXPECT_EQ(files.size(), 0u);
                EXPECT_NE(refusal.find("started again at times before data already written"), std::string::npos) << refusal;
            }
            for (const auto& f : files) fs::remove(f);
        }
    }
}

// A capture no recording is like: 1000 stops and starts within two seconds of 8 channels that
// claim 100 kHz. Its file would need 2000 annotations in two datarecords, and a datarecord of
// fill for room (800000 values) is more than its export fills for it: BDF+ and EDF+ refuse it
// naming the capture and leave nothing, rather than write it without its annotations.
TEST_F(FillTest, AFileThatCannotHoldItsAnnotationsIsRefusedNamingTheCapture) {
    CaptureBuilder c;
    c.header(T0 - 5).config(T0 - 4, eeg_config(8, 100000.0));
    c.event(T0, "stream_start");
    eeg_run(c, T0 + 1, 20, 8, 100000.0);
    for (std::uint64_t i = 0; i < 1000; ++i) {
        c.event(T0 + 2 + 2 * i, "stream_stop");
        c.event(T0 + 3 + 2 * i, "stream_start");
    }
    c.event(T0 + 2003, "stream_stop");
    c.write(path("cap.bin"));
    for (const auto format : {CaptureFormat::Bdf, CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        try {
            sensor::convertCaptures({path("cap.bin")}, options);
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with(path("cap.bin") + ": ")) << what;
            EXPECT_NE(what.find("annotations"), std::string::npos) << what;
        }
        for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
    }
}

}  // namespace capture_fill_test
