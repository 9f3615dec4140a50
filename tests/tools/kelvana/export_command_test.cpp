// `kelvana export`: the progress view, and the command run as the tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/kelvana/tool_process.h"
#include "tests/support/capture_builder.h"
#include "tools/kelvana/export_command.h"

namespace {

namespace fs = std::filesystem;
using sensor::testing::ToolRun;
using sensor::testing::run_command;
using sensor::testing::read_to_end_and_reap;

std::string render(bool terminal, void (*drive)(kelvana::ExportProgressView&)) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    {
        kelvana::ExportProgressView view(out, terminal);
        drive(view);
    }
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

void drive_progress(kelvana::ExportProgressView& view) {
    view.update(0, 1000, 0);
    view.update(50, 1000, 10);
    view.update(120, 1000, 30);  // crosses 10 %
    view.update(990, 1000, 400);
    view.update(1000, 1000, 410);
    view.finish();
}

TEST(ExportProgressView, PlainLinesPerTenthOffATerminal) {
    EXPECT_EQ(render(false, drive_progress), "0% (0 rows)\n10% (30 rows)\n90% (400 rows)\n100% (410 rows)\n");
}

TEST(ExportProgressView, BarRedrawnInPlaceOnATerminal) {
    const std::string s = render(true, drive_progress);
    EXPECT_TRUE(s.starts_with("\r[..............................]   0%  0 rows\r[")) << s;
    EXPECT_NE(s.find("\r[###...........................]  12%  30 rows"), std::string::npos);
    EXPECT_TRUE(s.ends_with("\r[##############################] 100%  410 rows\n")) << s;
}

ToolRun run_tool(const std::string& args) { return run_command(std::string(KELVANA_TOOL_PATH) + " " + args); }

// The default is a format the build writes, and --format's help says which; a build without the
// EDF writer (the Windows build) marks bdf and edf as not in it.
TEST(ExportFormatChoice, TheDefaultIsWhatTheBuildWritesAndTheHelpSaysSo) {
    EXPECT_EQ(kelvana::default_export_format(true), "bdf");
    EXPECT_EQ(kelvana::default_export_format(false), "samples");
    EXPECT_EQ(kelvana::export_format_help(true),
              "bdf (the default: BDF+, 24-bit, one file per capture, for MNE-Python, EEGLAB, EDFbrowser), "
              "edf (EDF+, 16-bit), samples (a CSV per data kind, one row per sample, for pandas and numpy) "
              "or records (the capture's records, one CSV row each)");
    EXPECT_EQ(kelvana::export_format_help(false),
              "bdf (BDF+, 24-bit, one file per capture, for MNE-Python, EEGLAB, EDFbrowser; not in this build), "
              "edf (EDF+, 16-bit; not in this build), "
              "samples (the default: a CSV per data kind, one row per sample, for pandas and numpy) "
              "or records (the capture's records, one CSV row each)");
    // This build's tool: its help names its default.
    const auto help = run_tool("export --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(kelvana::default_export_format() + " (the default: "), std::string::npos) << help.out;
}

// An empty scratch directory of this test process.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("kelvana_export_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(KelvanaExport, ConvertsACaptureAndPrintsTheRowCount) {
    const fs::path dir = fresh_dir("cmd");
    const std::string bin = (dir / "cap.bin").string();
    capture_fixture::CaptureBuilder c;
    c.header(1700000000000).event(1700000000001, "connect").data(1700000000002, {0x01}).data(1700000000003, {0x02});
    c.write(bin);

    const auto ok = run_tool("export " + bin + " --format records");
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("100% (3 rows)\n"), std::string::npos) << ok.out;  // piped: plain lines
    EXPECT_NE(ok.out.find("3 rows written to " + (dir / "cap.csv").string() + "\n"), std::string::npos) << ok.out;
    EXPECT_TRUE(fs::exists(dir / "cap.csv"));

    const auto given = run_tool("export " + bin + " --format records --out " + (dir / "given.csv").string());
    EXPECT_EQ(given.status, 0) << given.out;
    EXPECT_TRUE(fs::exists(dir / "given.csv"));
    // The CSV is written under another name and renamed once complete: nothing else is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cap.bin", "cap.csv", "given.csv"}));

    // A folder takes the capture's CSV name, as with the other formats.
    fs::create_directories(dir / "out");
    for (const std::string folder : {(dir / "out").string(), (dir / "out").string() + "/"}) {
        fs::remove(dir / "out" / "cap.csv");
        const auto into = run_tool("export " + bin + " --format records --out " + folder);
        EXPECT_EQ(into.status, 0) << into.out;
        EXPECT_NE(into.out.find("3 rows written to " + (dir / "out" / "cap.csv").string()), std::string::npos) << into.out;
        EXPECT_EQ(fs::file_size(dir / "out" / "cap.csv"), fs::file_size(dir / "cap.csv"));
    }
    fs::remove_all(dir / "out");

    // Output over the capture itself is refused before anything is written.
    const auto over = run_tool("export " + bin + " --format records --out " + bin);
    EXPECT_EQ(over.status, 2) << over.out;
    EXPECT_NE(over.out.find("is the capture file itself; name another CSV file with --out"), std::string::npos) << over.out;
    EXPECT_EQ(fs::file_size(bin), c.bytes().size());

    fs::remove_all(dir);
}

// What is not a capture is refused with what is wrong with it, and no CSV is left behind.
TEST(KelvanaExport, RefusesWhatIsNotACaptureAndLeavesNothing) {
    const fs::path dir = fresh_dir("refusal");
    fs::create_directories(dir / "folder.bin");
    {
        std::FILE* f = std::fopen((dir / "garbage.bin").c_str(), "wb");
        std::fputs("this is a text file, not a recording\n", f);
        std::fclose(f);
    }
    struct Case {
        const char* file;
        const char* says;
    };
    { std::ofstream(dir / "empty.bin"); }
    for (const auto& c : {Case{"none.bin", "no such file"}, Case{"garbage.bin", "not a capture file"},
                          Case{"folder.bin", "a directory, not a capture file"},
                          Case{"empty.bin", "an empty file, not a capture"}}) {
        const std::string path = (dir / c.file).string();
        for (const char* format : {"records", "bdf"}) {
            const auto r = run_tool("export " + path + " --format " + format);
            EXPECT_EQ(r.status, 1) << c.file << "\n" << r.out;
            EXPECT_NE(r.out.find("export failed: " + path + ": " + c.says + "\n"), std::string::npos) << r.out;
            EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(".csv"))) << c.file;
            EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(".bdf"))) << c.file;
        }
    }
    fs::remove_all(dir);
}

// A damaged capture is converted up to the damage (what came before is kept), then the
// command fails naming the damage; `kelvana info` says the same of it.
TEST(KelvanaExport, DamagedCaptureIsConvertedUpToTheDamageThenFailsSayingWhere) {
    const fs::path dir = fresh_dir("damaged");
    const std::string bin = (dir / "cap.bin").string();
    const std::string csv = (dir / "cap.csv").string();
    struct Case {
        const char* name;
        bool whole_record_first;
        std::string says;
    } cases[] = {
        {"after a record", true,
         "export failed: " + bin + " is damaged at byte 43 of 52; the 1 rows of the records before it were written to " +
             csv + "\n"},
        {"at the first record", false,
         "export failed: " + bin + " is damaged at byte 29 of 38; the 0 rows of the records before it were written to " +
             csv + "\n"},
    };
    for (const auto& c : cases) {
        capture_fixture::CaptureBuilder capture;
        capture.header(1700000000000);
        if (c.whole_record_first) capture.data(1700000000001, {0x01});
        capture.truncated(capture_fixture::REC_DATA, 1700000000002, {1, 2, 3}, 9);  // 9 bytes of a record
        capture.write(bin);

        const auto r = run_tool("export " + bin + " --format records");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_TRUE(fs::exists(csv)) << c.name;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"cap.bin", "cap.csv"})) << c.name;

        const auto info = run_tool("info " + bin);
        const std::string at = c.whole_record_first ? "record 2 at byte 43 of 52" : "record 1 at byte 29 of 38";
        EXPECT_NE(info.out.find("damaged: " + at + " is cut short; `kelvana export` converts the records before it, "
                                "then fails naming the damage"),
                  std::string::npos)
            << c.name << "\n" << info.out;
        fs::remove(csv);
    }
    fs::remove_all(dir);
}

// A scale factor whose values leave single precision (1e36 for an accelerometer's 16-bit
// codes) is the capture's fault, refused in every format with its reason: exit 1, the code of
// a damaged capture, not 2, which is the command line's.
TEST(KelvanaExport, ScaleFactorBeyondSinglePrecisionIsRefusedWithExit1) {
    const fs::path dir = fresh_dir("scale");
    const std::string bin = (dir / "cap.bin").string();
    capture_fixture::SlotConfig eeg;
    capture_fixture::SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, 1e36};
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
    capture_fixture::CaptureBuilder c;
    c.header(1700000000000).config(1700000000001, config).event(1700000000002, "stream_start");
    for (int p = 0; p < 20; ++p) {
        const std::uint64_t at = 1700000000002 + std::uint64_t(p) * 20;
        c.data(at, capture_fixture::eeg_package_8bit(std::uint16_t(p), std::vector<std::vector<std::uint8_t>>(5, {10, 20})));
        c.data(at + 1, capture_fixture::acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}}));
    }
    c.write(bin);
    for (const char* format : {"bdf", "edf", "samples"}) {
        const auto r = run_tool("export " + bin + " --format " + format);
        EXPECT_EQ(r.status, 1) << format << "\n" << r.out;
        EXPECT_NE(r.out.find("export failed: " + bin + ": record 1 at byte 29: ACC: the capture's configuration gives "
                             "it a scale factor of 1e+36, so its values leave the single-precision range"),
                  std::string::npos)
            << format << "\n" << r.out;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"cap.bin"}) << format;
    }
    fs::remove_all(dir);
}

// `--out -` is standard output, not a file named "-", and for a CSV only; an existing output stays as it was
// unless --replace is given; an output folder that cannot be written to is refused first.
TEST(KelvanaExport, StandardOutputExistingFilesAndUnwritableFolders) {
    const fs::path dir = fresh_dir("outputs");
    const std::string bin = (dir / "cap.bin").string();
    capture_fixture::CaptureBuilder c;
    c.header(1700000000000).event(1700000000001, "connect").data(1700000000002, {0x01});
    c.write(bin);

    // Standard output alone: what the tool says goes to standard error.
    const auto piped =
        run_command("(" + std::string(KELVANA_TOOL_PATH) + " export " + bin + " --format records --out - 2>/dev/null)");
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_TRUE(piped.out.starts_with("timestamp,mac,type,raw_hex,")) << piped.out;
    EXPECT_NE(piped.out.find(",raw,01,"), std::string::npos) << piped.out;
    EXPECT_FALSE(fs::exists(dir / "-"));
    EXPECT_FALSE(fs::exists("-"));
    // BDF+ and EDF+ are no CSV: refused as the command line's problem, nothing on standard output.
    for (const std::string format : {"bdf", "edf"}) {
        const auto refused = run_tool("export " + bin + " --format " + format + " --out -");
        EXPECT_EQ(refused.status, 2) << refused.out;
        EXPECT_EQ(refused.out, "export failed: standard output takes a CSV only; a BDF+ or EDF+ conversion needs a file "
                               "or folder; nothing written\n");
    }

    { std::ofstream(dir / "cap.csv") << "an earlier export\n"; }
    const auto kept = run_tool("export " + bin + " --format records");
    EXPECT_EQ(kept.status, 2) << kept.out;
    EXPECT_NE(kept.out.find((dir / "cap.csv").string() + " exists; add --replace to replace it"), std::string::npos)
        << kept.out;
    std::ifstream earlier(dir / "cap.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier export\n");
    const auto replaced = run_tool("export " + bin + " --format records --replace");
    EXPECT_EQ(replaced.status, 0) << replaced.out;

    const auto nowhere = run_tool("export " + bin + " --format bdf --out " + (dir / "missing").string() + "/");
    EXPECT_EQ(nowhere.status, 1) << nowhere.out;
    EXPECT_NE(nowhere.out.find("export failed: output folder " + (dir / "missing").string() +
                               "/: No such file or directory; nothing written"),
              std::string::npos)
        << nowhere.out;
    fs::remove_all(dir);
}

// Ctrl-C during a conversion ends it at its next progress step with exit code 130. The
// CSV is a FIFO this test empties only after the signal: the tool cannot get past its
// first large write before then, so the signal always arrives mid-conversion.
TEST(KelvanaExport, CtrlCEndsTheConversionWithExitCode130) {
    const fs::path dir = fresh_dir("ctrl_c");
    const std::string bin = (dir / "cap.bin").string();
    const std::string fifo = (dir / "out.csv").string();
    capture_fixture::CaptureBuilder c;
    c.header(1700000000000);
    for (int i = 0; i < 20000; ++i) c.data(1700000000001 + std::uint64_t(i), capture_fixture::Bytes(64, std::uint8_t(i)));
    c.write(bin);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close(output[0]);
        ::execl(KELVANA_TOOL_PATH, KELVANA_TOOL_PATH, "export", bin.c_str(), "--format", "records", "--out", fifo.c_str(),
                nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    // Signalled once the conversion shows itself (CSV bytes or a progress line); a tool
    // that failed before it began says why on its output, and its CSV reads as ended.
    const int csv = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(csv, 0);
    pollfd either[] = {{csv, POLLIN, 0}, {output[0], POLLIN, 0}};
    while (::poll(either, 2, -1) < 0 && errno == EINTR) {
    }
    ::kill(pid, SIGINT);
    ::fcntl(csv, F_SETFL, ::fcntl(csv, F_GETFL) & ~O_NONBLOCK);
    char buf[65536];
    std::size_t csv_bytes = 0;
    for (ssize_t n; (n = ::read(csv, buf, sizeof buf)) > 0;) csv_bytes += std::size_t(n);
    ::close(csv);
    std::string said;
    EXPECT_EQ(read_to_end_and_reap(output[0], pid, said), 130) << said;
    EXPECT_NE(said.find("export interrupted; " + fifo + " is incomplete\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("rows written"), std::string::npos) << said;
    EXPECT_LT(csv_bytes, 20000u * 128u) << "the whole conversion was written";
    fs::remove_all(dir);
}

// Ctrl-C during a conversion into a file leaves that file as it was: the conversion goes to
// a file beside it, which is removed. The signal comes once that file exists, and the
// capture is large enough that the conversion is still running then.
TEST(KelvanaExport, CtrlCLeavesAnExistingCsvAsItWasAndNoPartialFile) {
    const fs::path dir = fresh_dir("keep");
    const std::string bin = (dir / "cap.bin").string();
    const std::string csv = (dir / "cap.csv").string();
    capture_fixture::CaptureBuilder c;
    c.header(1700000000000);
    for (int i = 0; i < 200000; ++i) c.data(1700000000001 + std::uint64_t(i), capture_fixture::Bytes(64, std::uint8_t(i)));
    c.write(bin);
    {
        std::FILE* f = std::fopen(csv.c_str(), "wb");
        std::fputs("an earlier export\n", f);
        std::fclose(f);
    }
    const auto partial_exists = [&] {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".partial-") != std::string::npos) return true;
        return false;
    };
    const std::string said_file = (dir / "said.txt").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = ::open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(KELVANA_TOOL_PATH, KELVANA_TOOL_PATH, "export", bin.c_str(), "--format", "records", "--replace", nullptr);
        ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    while (!partial_exists()) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        ::usleep(1000);
    }
    if (!ended) {
        ::kill(pid, SIGINT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    std::ifstream said_in(said_file);
    const std::string said((std::istreambuf_iterator<char>(said_in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 130) << said;
    EXPECT_NE(said.find("export interrupted; no CSV written\n"), std::string::npos) << said;
    std::ifstream kept(csv);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "an earlier export\n");
    EXPECT_FALSE(partial_exists());
    fs::remove_all(dir);
}

// A signal while a conversion fills a long gap (a link restored 720 s later, 32 channels at
// 1000 Hz, after a few packages: some 69 MB of BDF+ fill, 110 MB of table rows, which a capture
// of 180 s of such data lets an export fill) stops it within the fill: the tool exits 130,
// saying so, and leaves none of the files it staged. The signal comes once the staged file has
// grown past what the packages before the gap make, and no file may grow past 64 MB, so a
// conversion the signal did not stop fails instead.
TEST(KelvanaExport, ASignalStopsAConversionWithinItsFillAndLeavesNothing) {
    const fs::path dir = fresh_dir("fill_signal");
    const std::string bin = (dir / "cap.bin").string();
    constexpr int kChannels = 32;
    constexpr std::uint64_t kStart = 1700000000000, kGapMs = 720 * 1000;
    constexpr rlim_t kMostWritten = 64 << 20;
    constexpr std::uintmax_t kFilling = 4 << 20;
    capture_fixture::SlotConfig eeg;
    eeg.sample_rate = 1000.0;
    eeg.channel_count = kChannels;
    eeg.channel_mask = 0xFFFFFFFF;
    capture_fixture::CaptureBuilder c;
    c.header(kStart - 5).config(kStart - 4, capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg}));
    const std::vector<std::vector<std::uint8_t>> rows(5, std::vector<std::uint8_t>(kChannels, 10));
    for (const std::uint64_t start : {kStart, kStart + kGapMs}) {
        const int packages = start == kStart ? 40 : 36000;
        c.event(start, "stream_start");
        for (int p = 0; p < packages; ++p)
            c.data(start + std::uint64_t(p) * 5, capture_fixture::eeg_package_8bit(std::uint16_t(p), rows));
        c.event(start + std::uint64_t(packages) * 5 + 50, start == kStart ? "disconnect" : "stream_stop");
    }
    c.write(bin);
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    };
    // The bytes of the staged file, once it is there.
    const auto staged_bytes = [&] {
        std::uintmax_t most = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (e.path().filename().string().find(".partial-") == std::string::npos) continue;
            const auto size = fs::file_size(e.path(), ec);
            if (!ec) most = std::max<std::uintmax_t>(most, size);
        }
        return most;
    };
    struct Case {
        const char* format;
        int signal;
    };
    for (const Case each : {Case{"bdf", SIGINT}, Case{"samples", SIGTERM}, Case{"bdf", SIGHUP}}) {
        const std::string what = std::string(each.format) + " " + ::strsignal(each.signal);
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit most{kMostWritten, kMostWritten};
            ::setrlimit(RLIMIT_FSIZE, &most);
            ::signal(SIGXFSZ, SIG_IGN);  // a write past it fails instead
            ::dup2(output[1], 1);
            ::dup2(output[1], 2);
            ::close(output[0]);
            ::execl(KELVANA_TOOL_PATH, KELVANA_TOOL_PATH, "export", bin.c_str(), "--format", each.format, nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        int status = 0;
        bool ended = false;
        while (staged_bytes() < kFilling && !ended) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            ::usleep(1000);
        }
        ASSERT_FALSE(ended) << what << ": ended before its fill";
        ::kill(pid, each.signal);
        std::string said;
        EXPECT_EQ(read_to_end_and_reap(output[0], pid, said), 130) << what << ": " << said;
        EXPECT_NE(said.find("export interrupted; nothing written\n"), std::string::npos) << what << ": " << said;
        EXPECT_EQ(names(), std::vector<std::string>{"cap.bin"}) << what;
    }
    fs::remove_all(dir);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An EEG stream at 10 Hz from `start_ms`, its link lost `gaps` times for 10 days: BDF+ goes on
// in a next file after each.
capture_fixture::CaptureBuilder eeg_recording(std::uint64_t start_ms, int gaps) {
    capture_fixture::SlotConfig eeg;
    eeg.sample_rate = 10.0;
    capture_fixture::CaptureBuilder c;
    c.header(start_ms - 5).config(start_ms - 4, capture_fixture::replay_config("C0:4B:10:00:00:01", {eeg}));
    for (int run = 0; run <= gaps; ++run) {
        const std::uint64_t at = start_ms + std::uint64_t(run) * 864000000;
        c.event(at, "stream_start");
        for (int p = 0; p < 20; ++p)
            c.data(at + 20 + std::uint64_t(p) * 500,
                   capture_fixture::eeg_package_8bit(std::uint16_t(p), std::vector<std::vector<std::uint8_t>>(5, {10, 20})));
        c.event(at + 10500, run == gaps ? "stream_stop" : "disconnect");
    }
    return c;
}

// An export never writes over a capture it reads: a continuation named by --out, or a link to
// it, is refused with --replace too (exit 2), every capture as it was. --replace replaces an
// earlier export whole: its next file that the new one does not write goes, and the tool says so.
TEST(KelvanaExport, NeverWritesOverACaptureAndReplacesAnEarlierExportWhole) {
    const fs::path dir = fresh_dir("over_capture");
    const std::string rec = (dir / "rec.bin").string(), cont = (dir / "rec-cont1.bin").string();
    const auto capture = eeg_recording(1700000000000, 0), continuation = eeg_recording(1700000060000, 0);
    capture.write(rec);
    continuation.write(cont);
    fs::create_symlink("rec-cont1.bin", dir / "link.bin");
    const auto bytes_of = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string cont_bytes = bytes_of(cont);
    for (const std::string& out : {cont, (dir / "link.bin").string()}) {
        for (const char* format : {"bdf", "edf", "samples"}) {
            continuation.write(cont);  // as it was, whatever a case before did
            const auto r = run_tool("export " + rec + " " + cont + " --format " + format + " --out " + out + " --replace");
            EXPECT_EQ(r.status, 2) << out << " " << format << "\n" << r.out;
            EXPECT_NE(r.out.find("export failed: the output " + out + " is the capture " + cont), std::string::npos)
                << out << " " << format << "\n" << r.out;
            EXPECT_EQ(bytes_of(cont), cont_bytes) << out << " " << format;
            EXPECT_EQ(names_in(dir), (std::vector<std::string>{"link.bin", "rec-cont1.bin", "rec.bin"})) << out << " " << format;
        }
    }

    // Nor over any other capture, named or falling on a next file's name, whatever the format.
    const std::string gap = (dir / "gap.bin").string(), part2 = (dir / "gap-part2.bdf").string();
    eeg_recording(1700000000000, 1).write(gap);
    struct Other {
        std::string args;     // after "export"
        std::string capture;  // refused, as it was
    };
    const Other others[] = {
        {rec + " --out " + cont, cont},  // the recording's continuation, not listed
        {gap + " --format edf --out " + (dir / "out.bin").string(), (dir / "out-part2.bin").string()},
        {gap, part2},
        {rec + " --format records --out " + cont, cont},
    };
    for (const auto& o : others) {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path() != rec && e.path() != gap) fs::remove(e.path());
        continuation.write(o.capture);
        const std::string capture_bytes = bytes_of(o.capture);
        const auto r = run_tool("export " + o.args + " --replace");
        EXPECT_EQ(r.status, 2) << o.args << "\n" << r.out;
        EXPECT_NE(r.out.find("export failed: the output " + o.capture + " is a capture file"), std::string::npos)
            << o.args << "\n" << r.out;
        EXPECT_TRUE(bytes_of(o.capture) == capture_bytes) << o.args;
        EXPECT_EQ(names_in(dir).size(), 3u) << o.args << ::testing::PrintToString(names_in(dir));
    }
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path() != rec && e.path() != gap) fs::remove(e.path());

    const auto earlier = run_tool("export " + gap);
    ASSERT_EQ(earlier.status, 0) << earlier.out;
    ASSERT_TRUE(fs::exists(part2)) << earlier.out;
    eeg_recording(1700000000000, 0).write(gap);
    const auto replaced = run_tool("export " + gap + " --replace");
    EXPECT_EQ(replaced.status, 0) << replaced.out;
    EXPECT_NE(replaced.out.find("note: " + gap + ": removed " + part2 + ": the next files of the earlier export to " +
                                (dir / "gap.bdf").string() + ", which this one replaced"),
              std::string::npos)
        << replaced.out;
    EXPECT_FALSE(fs::exists(part2));
    fs::remove_all(dir);
}

}  // namespace
