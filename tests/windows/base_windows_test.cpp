// What the base and capture modules do differently on Windows: private folders, calendar
// time, UTF-8 names through the wide API (spaces and non-ASCII characters in every path),
// log files, the BDF+/EDF+ refusal of a build without the EDF writer, and a missing lsl.dll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvana/capture_export.h"
#include "kelvana/capture_formats.h"
#include "sensor/app/lsl_outlet/lsl_library.h"
#include "sensor/base/platform_os/calendar_time.h"
#include "sensor/base/platform_os/file_copy.h"
#include "sensor/base/platform_os/private_dir.h"
#include "sensor/base/platform_os/thread_scratch.h"
#include "sensor/base/platform_os/user_dirs.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/base/trace_log/log_file_writer.h"
#include "sensor/capture/capture_formats/output_staging.h"
#include "sensor/capture/capture_recording/capture_export.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/capture/capture_writer/bin_record_writer.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tests/support/capture_builder.h"

namespace {

namespace fs = std::filesystem;
using sensor::path_from_utf8;
using sensor::utf8_from_path;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "Mésures 日本 ü" in UTF-8: a space, Latin-1 and characters no ANSI code page holds.
const std::string kAwkwardName = "M\xc3\xa9sures \xe6\x97\xa5\xe6\x9c\xac \xc3\xbc";
const std::wstring kAwkwardWide = L"M\u00e9sures \u65e5\u672c \u00fc";

// A fresh folder named with kAwkwardName under the temporary folder, removed afterwards.
class AwkwardDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The root's own name is plain ASCII; the awkward name sits one level below it. Every path
        // a test builds from _dir therefore crosses the space and the non-ASCII characters, and
        // removing _root takes all of it away.
        _root = sensor::make_private_dir(fs::temp_directory_path(), "kelvana-win-");
        _dir = _root / kAwkwardWide;
        fs::create_directories(_dir);
    }
    void TearDown() override {
        // The error_code form reports a failed removal in ec, which is ignored: a file that is
        // still open cannot be deleted on Windows, and that should not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(_root, ec);
    }
    // A UTF-8 path inside the folder, as the kit's text carries it.
    std::string path(const std::string& name) const { return utf8_from_path(_dir / path_from_utf8(name)); }
    std::string dir() const { return utf8_from_path(_dir); }
    // Binary mode hands back CR LF as it is stored, which the line-ending checks depend on. A file
    // that cannot be opened reads as an empty string, so a missing output shows up as a failed
    // comparison.
    static std::string read(const std::string& path) {
        std::ifstream in(path_from_utf8(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Binary mode matters here too: in text mode each 0x0A byte of a capture would be written as
    // CR LF and shift everything after it.
    static void write(const std::string& path, const capture_fixture::Bytes& bytes) {
        std::ofstream out(path_from_utf8(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path _root;
    fs::path _dir;
};

// A small EEG capture: two channels at 250 Hz, 8-bit samples, ten packages of five rows.
capture_fixture::CaptureBuilder eeg_capture() {
    // Milliseconds since 1970. The header and the configuration are stamped 5 and 4 ms earlier, so
    // they come before the start event in time as well as in the file.
    constexpr std::uint64_t t0 = 1700000000000;
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01");
    capture_fixture::CaptureBuilder c;
    c.header(t0 - 5).config(t0 - 4, config).event(t0, "stream_start");
    for (int p = 0; p < 10; ++p) {
        std::vector<std::vector<std::uint8_t>> rows;
        // The first channel counts through all rows, from 0 (p = 0, r = 0) to 49 (p = 9, r = 4);
        // the second falls from 200 to 191, one step per package. Both stay within a byte, so the
        // casts lose nothing.
        for (int r = 0; r < 5; ++r) rows.push_back({std::uint8_t(p * 5 + r), std::uint8_t(200 - p)});
        // Five rows at 250 Hz last 20 ms, so the packages are stamped 20 ms apart: t0 + 20 for the
        // first, t0 + 200 for the tenth, ahead of the stop event at t0 + 240.
        c.data(t0 + 20 + std::uint64_t(p) * 20, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
    }
    c.event(t0 + 240, "stream_stop");
    return c;
}

TEST(WindowsPlatformOs, Utf8PathsRoundTripThroughUtf16) {
    const fs::path p = path_from_utf8(kAwkwardName);
    // native() is the UTF-16 string itself on Windows, so this comparison involves no further
    // conversion that could hide a wrong one.
    EXPECT_EQ(p.native(), kAwkwardWide);
    EXPECT_EQ(utf8_from_path(p), kAwkwardName);
    // An invalid byte cannot name a file: it becomes U+FFFD rather than another character.
    EXPECT_EQ(path_from_utf8("a\xff").native(), L"a\ufffd");
}

TEST_F(AwkwardDir, PrivateDirIsFreshEachTimeAndFailsWithTheParentNamed) {
    const fs::path a = sensor::make_private_dir(_dir, "cap-");
    // The same parent and prefix a second time must give another folder, so the prefix is only the
    // start of the name.
    const fs::path b = sensor::make_private_dir(_dir, "cap-");
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_EQ(a.parent_path(), _dir);
    EXPECT_THAT(utf8_from_path(a.filename()), StartsWith("cap-"));
    try {
        sensor::make_private_dir(_dir / L"missing", "cap-");
        FAIL() << "a folder was made under a missing parent";
    } catch (const std::system_error& e) {
        // The message must carry the parent's path in UTF-8. Text that had passed through the ANSI
        // code page would have lost the Japanese characters and would not match.
        EXPECT_THAT(e.what(), HasSubstr(kAwkwardName));
    }
}

TEST(WindowsPlatformOs, CalendarTimeInUtcAndLocally) {
    std::tm tm{};
    // 1700000000 is 2023-11-14 22:13:20 UTC. std::tm counts years from 1900 and months from 0,
    // hence the + 1900 and + 1 below.
    ASSERT_TRUE(sensor::utc_calendar_time(1700000000, tm));
    EXPECT_EQ(tm.tm_year + 1900, 2023);
    EXPECT_EQ(tm.tm_mon + 1, 11);
    EXPECT_EQ(tm.tm_mday, 14);
    EXPECT_EQ(tm.tm_hour, 22);
    EXPECT_EQ(tm.tm_min, 13);
    EXPECT_EQ(tm.tm_sec, 20);
    // The local time is the UTC time moved by the zone's offset: whole minutes, under a day.
    std::tm local{};
    ASSERT_TRUE(sensor::local_calendar_time(1700000000, local));
    // Minutes since the start of the year, so that a local date one day off still compares
    // correctly. UTC gives 317 * 1440 + 22 * 60 + 13 = 457813; a zone at +9 hours gives 318 * 1440
    // + 7 * 60 + 13 = 458353, which is 540 more. Leaving out the year is fine in mid-November,
    // where no offset reaches another year.
    const int utc_minutes = tm.tm_yday * 1440 + tm.tm_hour * 60 + tm.tm_min;
    const int local_minutes = local.tm_yday * 1440 + local.tm_hour * 60 + local.tm_min;
    EXPECT_LT(std::abs(local_minutes - utc_minutes), 1440);
    EXPECT_EQ(local.tm_sec, 20);
    // Windows' calendar functions refuse a time before 1970, where Linux's give one.
    EXPECT_FALSE(sensor::utc_calendar_time(-1, tm));
}

TEST(WindowsPlatformOs, HomeAndLogFolderFollowUserProfileInUtf8) {
    const wchar_t* saved = ::_wgetenv(L"USERPROFILE");
    // Copied before the variable is changed, because the pointer leads into the environment that
    // _wputenv_s modifies. An unset variable is kept as an empty string, and setting an empty
    // value removes the variable again, which restores that state.
    const std::wstring previous = saved ? saved : L"";
    const std::wstring profile = L"C:\\Users\\" + kAwkwardWide;
    ASSERT_EQ(::_wputenv_s(L"USERPROFILE", profile.c_str()), 0);
    // Both values are taken while the changed profile is in force and compared only after the old
    // one is back, so the later tests of this process see the real environment.
    const std::string home = sensor::user_home_dir();
    const std::string log_dir = sensor::default_log_dir();
    ::_wputenv_s(L"USERPROFILE", previous.c_str());
    EXPECT_EQ(home, "C:\\Users\\" + kAwkwardName);
    EXPECT_EQ(log_dir, "C:\\Users\\" + kAwkwardName + "\\Documents\\kelvanalog");
}

// The toolchain frees a thread's thread_local storage before it runs the destructors of the
// objects there; a per-thread scratch object must still be whole when it is destroyed.
struct Canary {
    // Atomic because the destructors run on the threads that are ending, while the test reads the
    // counts from its own thread.
    static inline std::atomic<int> destroyed_whole{0};
    static inline std::atomic<int> destroyed_broken{0};
    // Holds a fixed pattern from construction on. If the storage is released and reused before the
    // destructor runs, the words no longer match and the object counts as broken.
    std::uint64_t words[8];
    std::string held = std::string(100, 'k');  // on the heap, freed by the destructor
    Canary() { std::fill(std::begin(words), std::end(words), 0x1122334455667788u); }
    ~Canary() {
        const bool whole = std::all_of(std::begin(words), std::end(words),
                                       [](std::uint64_t w) { return w == 0x1122334455667788u; }) &&
                           held == std::string(100, 'k');
        (whole ? destroyed_whole : destroyed_broken).fetch_add(1);
    }
};

TEST(WindowsPlatformOs, ThreadScratchIsWholeUntilItsThreadEnds) {
    // The tags are never defined: they serve only as template arguments that tell two scratch
    // objects of the same type apart.
    struct Tag;
    struct OtherTag;
    // Counted from here: the counters outlive a run, and a repeated run must hold too.
    const int whole_before = Canary::destroyed_whole.load();
    const int broken_before = Canary::destroyed_broken.load();
    // Each thread is joined before the next one starts, so all three have ended when the counts
    // are read.
    for (int i = 0; i < 3; ++i) {
        std::thread([] {
            Canary* a = &sensor::thread_scratch<Tag, Canary>();
            Canary* again = &sensor::thread_scratch<Tag, Canary>();
            Canary* other = &sensor::thread_scratch<OtherTag, Canary>();
            EXPECT_EQ(a, again) << "one object per thread and tag";
            EXPECT_NE(a, other);
        }).join();
    }
    // Three threads with two objects each, one per tag: the second request for Tag returns the
    // existing object and adds none, so 3 * 2 = 6.
    EXPECT_EQ(Canary::destroyed_whole.load() - whole_before, 6);
    EXPECT_EQ(Canary::destroyed_broken.load() - broken_before, 0);
}

TEST(WindowsTraceLog, JoinPathUsesTheWindowsSeparatorOnce) {
    EXPECT_EQ(sensor::join_path("C:\\logs", "a.txt"), "C:\\logs\\a.txt");
    EXPECT_EQ(sensor::join_path("C:\\logs\\", "a.txt"), "C:\\logs\\a.txt");
    // A trailing forward slash counts as a separator too, so no backslash is added after it and
    // the slashes already there are left alone.
    EXPECT_EQ(sensor::join_path("C:/logs/", "a.txt"), "C:/logs/a.txt");
    EXPECT_EQ(sensor::join_path("", "a.txt"), "a.txt");
}

TEST_F(AwkwardDir, CaptureNamesAreReservedAndContinuedInAwkwardFolders) {
    const std::string name = kAwkwardName + "_data_20240101_120000.bin";
    const std::string first = sensor::reserve_capture_path(dir(), name);
    // The first call has created its file, as the exists checks below show, so the same name is
    // now taken and the second call puts "-2" before the extension.
    const std::string second = sensor::reserve_capture_path(dir(), name);
    EXPECT_EQ(first, path(name));
    EXPECT_EQ(second, path(kAwkwardName + "_data_20240101_120000-2.bin"));
    EXPECT_TRUE(fs::exists(path_from_utf8(first)));
    EXPECT_TRUE(fs::exists(path_from_utf8(second)));
    const std::string cont1 = sensor::reserve_capture_continuation(first);
    // Continuing a continuation raises its number: "-cont1" leads to "-cont2", not to
    // "-cont1-cont1".
    const std::string cont2 = sensor::reserve_capture_continuation(cont1);
    EXPECT_EQ(cont1, path(kAwkwardName + "_data_20240101_120000-cont1.bin"));
    EXPECT_EQ(cont2, path(kAwkwardName + "_data_20240101_120000-cont2.bin"));
    // The list is in recording order and holds neither the first file itself nor the separate "-2"
    // capture lying beside it.
    EXPECT_EQ(sensor::capture_continuations(first), (std::vector<std::string>{cont1, cont2}));
    // A folder that is not there: the same error as on Linux.
    try {
        sensor::reserve_capture_path(path("missing"), name);
        FAIL() << "a capture was reserved in a missing folder";
    } catch (const fs::filesystem_error& e) {
        // Compared with the portable condition rather than a number, since the system's own error
        // codes differ between Windows and Linux.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(AwkwardDir, LogFileWriterAppendsLinesAndReportsOpenFailuresAsLinuxDoes) {
    const std::string log = path("common log.txt");
    {
        // The temporary stream closes at the end of this statement, so the earlier line is in the
        // file before the writer opens it.
        std::ofstream(path_from_utf8(log), std::ios::binary) << "earlier line\n";
        auto queue = std::make_shared<sensor::RecordQueue>(16);
        sensor::LogFileWriter writer(log, queue);
        ASSERT_TRUE(sensor::offer_record(*queue, sensor::LogRecord{"kelvana", sensor::LEVEL_INFO, sensor::log_now(),
                                                                  "caf\xc3\xa9 line", {}}));
        // The record is only queued until the writer takes it. The file is read after the writer
        // has been stopped and destroyed, and by then the line must have been written.
        writer.stop();
    }
    const std::string text = read(log);
    EXPECT_THAT(text, StartsWith("earlier line\n"));
    EXPECT_THAT(text, HasSubstr("caf\xc3\xa9 line"));
    EXPECT_EQ(text.back(), '\n');

    // Returns the text of the exception the constructor throws, or "opened" when it throws none,
    // so that an unexpected success fails the comparison with a readable value.
    const auto open_error = [](const std::string& p) {
        try {
            sensor::LogFileWriter writer(p, std::make_shared<sensor::RecordQueue>(4));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("opened");
    };
    EXPECT_EQ(open_error(path("missing\\x.txt")), "[Errno 2] No such file or directory: '" + path("missing\\x.txt") + "'");
    // Windows refuses to open a folder as a file with an access-denied error, so this Linux
    // wording cannot simply be the text of the failed open.
    EXPECT_EQ(open_error(dir()), "[Errno 21] Is a directory: '" + dir() + "'");
}

TEST_F(AwkwardDir, CaptureWrittenAndReadBackUnderAnAwkwardName) {
    const std::string capture = path(kAwkwardName + ".bin");
    const std::vector<std::uint8_t> payload{1, 2, 3, 0xff};
    {
        // The inner scope ends the writer before the reader opens the same file. The test writes
        // two data records only; the header found first on reading comes from the writer.
        sensor::capture_writer::BinRecordWriter writer(capture);
        ASSERT_TRUE(writer.write_record(sensor::capture_writer::BIN_RECORD_DATA, payload, 1700000000123));
        ASSERT_TRUE(writer.write_record(sensor::capture_writer::BIN_RECORD_DATA, payload, 1700000000456));
        writer.close();
        EXPECT_FALSE(writer.failed());
    }
    sensor::capture_writer::BinRecordReader reader(capture);
    std::vector<sensor::capture_writer::BinRecord> records;
    while (auto r = reader.next()) records.push_back(*r);
    ASSERT_EQ(records.size(), 3u);  // the header, then the two data records
    EXPECT_EQ(records[0].record_type, sensor::capture_writer::BIN_RECORD_HEADER);
    EXPECT_EQ(records[2].ts_ms, 1700000000456u);
    EXPECT_EQ(records[2].payload, payload);
    // A sound capture gives an empty result, a faulty one a description. A missing file is
    // described as well, not thrown as an exception.
    EXPECT_FALSE(sensor::capture_writer::capture_file_problem(capture));
    EXPECT_EQ(sensor::capture_writer::capture_file_problem(path("none.bin")), "no such file");
}

TEST_F(AwkwardDir, InfoAndCsvExportOfACaptureUnderAnAwkwardName) {
    const std::string capture = path(kAwkwardName + ".bin");
    write(capture, eeg_capture().bytes());
    const auto info = sensor::get_bin_file_info(capture);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["device_mac"], "C0:4B:10:00:00:01");

    const auto result = sensor::exportCaptureToCsv(capture);
    // Without a given destination the CSV lands beside the capture, under the same name with .bin
    // replaced by .csv.
    EXPECT_EQ(result.csv_path, path(kAwkwardName + ".csv"));
    const std::string csv = read(result.csv_path);
    EXPECT_GT(result.rows_written, 0);
    // Lines end in CR LF on both systems: nothing is added to them (binary mode).
    EXPECT_EQ(csv.find("\r\r"), std::string::npos);
    // A text-mode stream would turn "\r\n" into "\r\r\n", giving two CR for one LF. Equal counts
    // together with no doubled CR rule that out.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), std::count(csv.begin(), csv.end(), '\r'));
    EXPECT_THAT(csv, HasSubstr("C0:4B:10:00:00:01"));
}

TEST_F(AwkwardDir, BdfAndEdfAreRefusedWithTheirReasonWhileCsvFormatsConvert) {
    const std::string capture = path(kAwkwardName + ".bin");
    write(capture, eeg_capture().bytes());
    // Lists what the folder holds at the moment of the call. The order of a directory listing is
    // unspecified, which does not matter while a single entry is expected.
    const auto entries = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(_dir)) out.push_back(e.path());
        return out;
    };
    for (const auto format : {sensor::CaptureFormat::Bdf, sensor::CaptureFormat::Edf}) {
        sensor::CaptureConversionOptions options;
        options.format = format;
        try {
            sensor::convertCaptures({capture}, options);
            FAIL() << sensor::captureFormatName(format) << " was converted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), StartsWith("BDF+/EDF+ export is not available in this build: "));
        }
        // Refused before anything is looked at: a missing capture gets the same answer.
        EXPECT_THROW(sensor::convertCaptures({path("none.bin")}, options), std::invalid_argument);
    }
    // Comparing the whole listing also catches a leftover temporary file, not just a finished
    // output.
    EXPECT_EQ(entries(), std::vector<fs::path>{path_from_utf8(capture)}) << "the refusal wrote nothing";

    sensor::CaptureConversionOptions samples;
    samples.format = sensor::CaptureFormat::Samples;
    // Here the destination is a folder, written with a trailing separator, and the file name is
    // derived from the capture. The Records conversion further down names its output file
    // directly.
    samples.out = path("out") + "\\";
    fs::create_directories(path_from_utf8(path("out")));
    const auto results = sensor::convertCaptures({capture}, samples);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].files.size(), 1u);
    EXPECT_THAT(results[0].files[0], StartsWith(path("out") + "\\" + kAwkwardName));
    const std::string table = read(results[0].files[0]);
    EXPECT_THAT(table, StartsWith("time_s,abs_time_s,sample_index,lost,"));
    // One heading line plus a line for each row of eeg_capture: 1 + 10 * 5 = 51, each ending in a
    // line feed.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1 + 10 * 5);

    sensor::CaptureConversionOptions records;
    records.format = sensor::CaptureFormat::Records;
    records.out = path("records.csv");
    sensor::convertCaptures({capture}, records);
    EXPECT_THAT(read(path("records.csv")), HasSubstr("C0:4B:10:00:00:01"));
}

// A finished recording is copied onto the file its destination reserved (empty) in the same
// folder; this toolchain's std::filesystem::copy_file refuses to replace a file there.
TEST_F(AwkwardDir, FinishedCaptureReplacesTheEmptyFileReservedForIt) {
    const std::string source = path("recording.bin"), destination = path("Mésure.bin");
    std::ofstream(path_from_utf8(source), std::ios::binary) << "recorded bytes";
    // Creates the empty file that stands for the reserved name; the copy must replace it instead
    // of failing because it exists.
    std::ofstream(path_from_utf8(destination), std::ios::binary).flush();
    sensor::capture_recording::export_capture(source, destination);
    EXPECT_EQ(read(destination), "recorded bytes");

    // Deliberately shorter than the first content: a copy that overwrote without truncating would
    // leave "otherded bytes".
    std::ofstream(path_from_utf8(source), std::ios::binary) << "other";
    sensor::copy_file_replacing(path_from_utf8(source), path_from_utf8(destination));
    EXPECT_EQ(read(destination), "other");
    EXPECT_THROW(sensor::copy_file_replacing(path_from_utf8(path("missing.bin")), path_from_utf8(destination)),
                 fs::filesystem_error);
}

TEST_F(AwkwardDir, StagedOutputReplacesAnExistingFileInOneStep) {
    const std::string final_path = path("table.csv");
    std::ofstream(path_from_utf8(final_path), std::ios::binary) << "old";
    {
        // The argument says whether existing files may be replaced. With false, the refusal comes
        // from stage() already, before any output has been produced.
        sensor::capture_formats::StagedOutputs refusing(false);
        EXPECT_THROW(refusing.stage(final_path), std::invalid_argument);
    }
    sensor::capture_formats::StagedOutputs staged(true);
    const std::string temporary = staged.stage(final_path);
    EXPECT_NE(temporary, final_path);
    // The stream is closed by the end of the statement, before commit() puts the file in place:
    // Windows does not normally let a file be renamed while it is open like this.
    std::ofstream(path_from_utf8(temporary), std::ios::binary) << "new";
    staged.commit();
    EXPECT_EQ(read(final_path), "new");
    EXPECT_FALSE(fs::exists(path_from_utf8(temporary)));
    EXPECT_NO_THROW(sensor::capture_formats::require_writable_folder(dir()));
    EXPECT_THROW(sensor::capture_formats::require_writable_folder(path("missing")), std::system_error);
}

TEST(WindowsLsl, AMissingLibraryGivesTheLinuxErrorWithTheSystemsReason) {
    EXPECT_STREQ(sensor::lsl::kDefaultLibraryName, "lsl.dll");
    std::string error;
    const std::string missing = "C:\\nonexistent\\" + kAwkwardName + "\\lsl.dll";
    EXPECT_FALSE(sensor::lsl::LslLibrary::load(missing, error));
    // The system's reason stands between the parentheses and varies with the Windows language, so
    // only the text before and after it is checked.
    EXPECT_THAT(error, StartsWith("LSL output unavailable: liblsl could not be loaded from " + missing + " ("));
    EXPECT_THAT(error, HasSubstr("). Install liblsl 1.14 or newer"));
    EXPECT_THAT(error, HasSubstr("or set KELVANA_LSL_LIBRARY to the path of lsl.dll."));
    // A library that is no liblsl: found, but without its functions.
    EXPECT_FALSE(sensor::lsl::LslLibrary::load("kernel32.dll", error));
    // kernel32.dll is present in every Windows process, so loading it succeeds and the failure has
    // to come from looking up the function.
    EXPECT_THAT(error, HasSubstr("kernel32.dll is not liblsl: it lacks lsl_library_version"));
}

}  // namespace
