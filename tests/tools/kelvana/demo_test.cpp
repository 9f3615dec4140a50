// The command-line tool run as a user runs it, on the simulated sensors, through the kit's
// hub and its spawned worker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace {

namespace fs = std::filesystem;
namespace cw = sensor::capture_writer;

// The armband's first packets come 60 ms after the others' at every start: far more than
// the aligned start's 5 ms, whatever a loaded machine's jitter adds or takes away.
constexpr const char* kMisalignedStart = "KELVANA_SIM_FAULTS=start_delay_ms@C0:4B:30:00:00:01=60";

// Generous: the tool spawns its worker and the simulated sensors run in real time.
constexpr auto kOutputLimit = std::chrono::minutes(3);

struct ToolRun {
    int status = -1;
    std::string out;
};

std::string command_line(const std::string& args, const std::string& env) {
    return "env -u KELVANA_SIM_FAULTS " + env + " " + KELVANA_TOOL_PATH + " " + args;
}

// Runs the tool with `args` (and `env` assignments in front), stdout and stderr together.
// Runs that expect devices give the scan a generous limit: it ends with the first round that
// finds any, and a loaded machine can take long to start the worker.
ToolRun run_tool(const std::string& args, const std::string& env = "") {
    ToolRun r;
    FILE* pipe = ::popen((command_line(args, env) + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("kelvana_demo_test_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// The tool in the background, its output going to a file, so a test can act on what it
// has printed so far (Ctrl-C once a phase is reached).
class BackgroundTool {
public:
    BackgroundTool(const std::string& args, const std::string& env, const fs::path& output) : _output(output) {
        const std::string cmd = "exec " + command_line(args, env) + " > '" + output.string() + "' 2>&1";
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);  // a group of its own, as a shell gives a foreground job
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~BackgroundTool() {
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            finish();
        }
    }

    std::string output() const {
        std::ifstream in(_output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until every text of `wanted` was printed; false when the tool ended first.
    bool wait_for(const std::vector<std::string>& wanted) {
        return wait_until([&](const std::string& out) {
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& w) { return out.find(w) != std::string::npos; });
        });
    }

    // Waits until what was printed so far satisfies `done`; false when the tool ended first.
    bool wait_until(const std::function<bool(const std::string&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kOutputLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(output())) return true;
            int raw = 0;
            if (::waitpid(_pid, &raw, WNOHANG) == _pid) {
                _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void interrupt() const { ::kill(_pid, SIGINT); }
    // Ctrl-C at a terminal: the tool's whole process group, its worker too.
    void interrupt_group() const { ::kill(-_pid, SIGINT); }
    // Ends the kit's worker process under the tool (its only child).
    bool end_worker(int sig) const {
        std::ifstream children("/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children");
        pid_t worker = 0;
        return (children >> worker) && worker > 0 && ::kill(worker, sig) == 0;
    }

    int finish() {
        if (!_status) {
            int raw = 0;
            ::waitpid(_pid, &raw, 0);
            _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return *_status;
    }

private:
    fs::path _output;
    pid_t _pid = -1;
    std::optional<int> _status;
};

// One line of the per-second table.
struct Row {
    std::string when;  // "1s", "2s", ..., "total"
    std::string device, kind, configured;
    uint64_t samples = 0;
    double per_second = 0;
    uint64_t lost = 0;
};

std::vector<Row> table(const std::string& out) {
    static const std::regex line_form(R"(\[ *(\d+s|total)\] +(\S+) +(\S+) +(\S+) Hz +(\d+) +([0-9.]+) +(\d+))");
    std::vector<Row> rows;
    std::istringstream in(out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, line_form))
            rows.push_back({m[1], m[2], m[3], m[4], std::stoull(m[5]), std::stod(m[6]), std::stoull(m[7])});
    return rows;
}

std::vector<std::string> kinds_of(const std::vector<Row>& rows, const std::string& device, const std::string& when) {
    std::vector<std::string> kinds;
    for (const auto& r : rows)
        if (r.device == device && r.when == when) kinds.push_back(r.kind);
    return kinds;
}

size_t data_records(const fs::path& capture) {
    size_t data = 0;
    for (const auto& rec : cw::iter_bin_records(capture.string())) data += rec.record_type == cw::BIN_RECORD_DATA;
    return data;
}

// The temporary capture directory the demo chose, from its output.
fs::path temporary_capture_dir(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("capture directory: (\\S+)")) ? fs::path(m[1].str()) : fs::path();
}

// Every simulated device of the mixed scenario shows every data kind it offers, at the rate
// its configuration gives (the ZAQ devices turn motion and gestures off unless asked), in
// the same column order every second; the totals are the sum of the lines; each device
// leaves a capture of its stream.
TEST(KelvanaDemo, StreamsEveryKindOfEverySimulatedDeviceAndTotalsAddUp) {
    TempDir dir;
    const int seconds = 3;
    const ToolRun r = run_tool("demo --scan-seconds 300 --scenario mixed --seconds " + std::to_string(seconds) + " --capture-dir " +
                               dir.path.string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("samples per channel"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("streaming 3 device(s)"), std::string::npos) << r.out;
    // The three families start aligned: a retry takes another connection-event phase.
    EXPECT_EQ(r.out.find("aligned start failed"), std::string::npos) << r.out;
    const auto rows = table(r.out);

    const std::map<std::string, std::string> headband = {
        {"EEG", "250.0"}, {"ECG", "250.0"}, {"BRTH", "25.0"}, {"IMPEDANCE", "1.0"}, {"IMU", "50.0"}};
    const std::map<std::string, std::map<std::string, std::string>> offered = {
        {"Kelvana-H1", headband},
        {"Kelvana-HR1", headband},
        {"Kelvana-A1", {{"EMG", "500.0"}, {"GEST", "15.6"}, {"IMPEDANCE", "1.0"}, {"IMU", "50.0"}}},
    };
    for (const auto& [device, kinds] : offered) {
        const auto order = kinds_of(rows, device, "total");
        ASSERT_EQ(order.size(), kinds.size()) << device << "\n" << r.out;
        for (int s = 1; s <= seconds; ++s)
            EXPECT_EQ(kinds_of(rows, device, std::to_string(s) + "s"), order) << device << " second " << s;
        for (const auto& [kind, rate] : kinds) {
            uint64_t per_second = 0, total = 0;
            for (const auto& row : rows) {
                if (row.device != device || row.kind != kind) continue;
                EXPECT_EQ(row.configured, rate) << device << " " << kind;
                EXPECT_EQ(row.lost, 0u) << device << " " << kind;
                (row.when == "total" ? total : per_second) += row.samples;
            }
            EXPECT_GT(total, 0u) << device << " " << kind << "\n" << r.out;
            EXPECT_EQ(total, per_second) << device << " " << kind;
        }
    }

    // Each capture holds the configuration and the notifications that crossed.
    std::vector<fs::path> captures;
    for (const auto& e : fs::directory_iterator(dir.path)) captures.push_back(e.path());
    ASSERT_EQ(captures.size(), 3u) << r.out;
    for (const auto& capture : captures) {
        EXPECT_NE(r.out.find("capture " + capture.string()), std::string::npos) << capture;
        EXPECT_GT(data_records(capture), 20u) << capture;
        EXPECT_TRUE(cw::read_bin_config(capture.string()).has_value()) << capture;
        // Impedance is recorded at the rate its samples came at, as the table showed it.
        const ToolRun info = run_tool("info " + capture.string());
        EXPECT_NE(info.out.find("signal: IMPEDANCE 1 Hz"), std::string::npos) << info.out;
        // Motion is named as the table names it, with the parts the capture lists.
        EXPECT_EQ(info.out.find("NTF_"), std::string::npos) << info.out;
        // A replay counts each kind's samples on its own: kinds of other rates do not add up.
        if (capture.filename().string().find("Kelvana-H") == std::string::npos) continue;
        const ToolRun replay = run_tool("replay --full-speed " + capture.string());
        EXPECT_EQ(replay.status, 0) << replay.out;
        const std::regex counted(R"(: \d+ batches, samples per channel: EEG \d+ \(\d+ lost\), ECG \d+ \(\d+ lost\), )");
        EXPECT_TRUE(std::regex_search(replay.out, counted))
            << replay.out;
    }
}

// When the first packets of every attempt come further apart than the limit, the devices
// are started one at a time, and the demo says by how much the aligned start missed.
TEST(KelvanaDemo, AnAlignedStartThatMissesItsLimitSaysByHowMuchAndStreamsAnyway) {
    const ToolRun r = run_tool("demo --scan-seconds 300 --scenario mixed --seconds 1",
                               kMisalignedStart);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::regex fallback(R"(warning: the aligned start failed for 3 of 3 device\(s\) \(first packet delay )"
                              R"(dispersion [0-9]+ms > 5ms\); starting them one at a time)");
    EXPECT_TRUE(std::regex_search(r.out, fallback)) << r.out;
    EXPECT_NE(r.out.find("streaming 3 device(s)"), std::string::npos) << r.out;
}

// The seconds shown count from when the data flows, not from when the start was answered: a
// device whose first packet comes 2.5 s after its start (too late for the aligned start, so it
// is started on its own, whose answer does not wait for data) still shows every kind, the 1 Hz
// one too, in every line of a 2-second run.
TEST(KelvanaDemo, DataThatComesLateAfterTheStartStillFillsEverySecond) {
    TempDir dir;
    const ToolRun r = run_tool("demo --scan-seconds 300 --scenario headband --seconds 2 --capture-dir " +
                                   dir.path.string(),
                               "KELVANA_SIM_FAULTS=first_packet_delay_ms=2500");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = table(r.out);
    const auto kinds = kinds_of(rows, "Kelvana-H1", "total");
    EXPECT_EQ(kinds, (std::vector<std::string>{"EEG", "ECG", "IMPEDANCE", "IMU", "BRTH"})) << r.out;
    for (const char* when : {"1s", "2s"}) {
        EXPECT_EQ(kinds_of(rows, "Kelvana-H1", when), kinds) << when << "\n" << r.out;
        for (const auto& row : rows) {
            if (row.when != when || row.kind == "IMPEDANCE") continue;  // 1 Hz: a second may fall between two
            EXPECT_GT(row.samples, 0u) << when << " " << row.kind;
        }
    }
    for (const auto& row : rows) {
        if (row.when != "total") continue;
        EXPECT_GT(row.samples, 0u) << row.kind << "\n" << r.out;
    }
}

// Ctrl-C while streaming: the devices are still stopped and closed, the capture kept.
// Sent to the tool alone, or as a terminal sends Ctrl-C, to its whole process group: the
// worker is left running for the tool to close the devices (it used to end at once, so the
// capture never reached its directory and the tool saw the link lost).
TEST(KelvanaDemo, InterruptStopsEarlyAndStillLeavesTheCapture) {
    for (const bool whole_group : {false, true}) {
        SCOPED_TRACE(whole_group ? "the process group" : "the tool alone");
        TempDir dir;
        fs::create_directories(dir.path / "captures");
        BackgroundTool tool("demo --scan-seconds 300 --seconds 600 --capture-dir " + (dir.path / "captures").string(),
                            "-u KELVANA_SIM_SCENARIO", dir.path / "out.txt");
        ASSERT_TRUE(tool.wait_for({"[  1s]"})) << tool.output();
        whole_group ? tool.interrupt_group() : tool.interrupt();
        EXPECT_EQ(tool.finish(), 130) << tool.output();
        const std::string out = tool.output();
        EXPECT_NE(out.find("interrupted: stopping"), std::string::npos) << out;
        EXPECT_NE(out.find("stopped and disconnected 1 device(s)"), std::string::npos) << out;
        EXPECT_EQ(out.find("link lost"), std::string::npos) << out;
        EXPECT_EQ(table(out).back().when, "total") << out;
        size_t data = 0;
        for (const auto& e : fs::directory_iterator(dir.path / "captures")) data += data_records(e.path());
        EXPECT_GT(data, 0u);
    }
}

// Ctrl-C before anything streams (a scan that would run for ten minutes, a connect that
// never answers, an aligned start still waiting for the first data) ends the demo at once,
// without waiting for the step to give up. The tool's own disconnects are no lost links. The
// temporary capture directory it made is gone when still empty; once the devices were set
// up, their captures begun are kept there and listed.
TEST(KelvanaDemo, InterruptBeforeStreamingEndsAtOnceAndListsWhatItKept) {
    struct Case {
        const char* phase;
        const char* env;
        const char* args;
        const char* reached;
        const char* never;  // what the step prints when it ends by itself
        bool captured;
    };
    const Case cases[] = {
        {"scan", "", "demo --scenario empty --scan-seconds 600", "scanning (Ctrl-C", "found", false},
        {"connect", "KELVANA_SIM_FAULTS=connect_hang=1", "demo --scan-seconds 300 --scenario headband", "found 1 device(s)",
         "connect failed", false},
        {"start", "KELVANA_SIM_FAULTS=first_packet_delay_ms=60000", "demo --scan-seconds 300 --scenario headband",
         "data kind(s) on", "streaming", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir.path);
        // The fault setting stays: env -u comes first, the case's assignment after it.
        BackgroundTool tool(c.args, c.env, dir.path / "out.txt");
        ASSERT_TRUE(tool.wait_for({c.reached})) << c.phase << "\n" << tool.output();
        tool.interrupt();
        EXPECT_EQ(tool.finish(), 130) << c.phase << "\n" << tool.output();
        const std::string out = tool.output();
        EXPECT_NE(out.find("interrupted: closing"), std::string::npos) << c.phase << "\n" << out;
        EXPECT_EQ(out.find(c.never, out.find(c.reached) + std::string(c.reached).size()), std::string::npos)
            << c.phase << "\n" << out;
        EXPECT_EQ(out.find("link lost"), std::string::npos) << c.phase << "\n" << out;
        const fs::path made = temporary_capture_dir(out);
        ASSERT_FALSE(made.empty()) << out;
        if (!c.captured) {
            EXPECT_FALSE(fs::exists(made)) << made;
            continue;
        }
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(made)) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u) << out;
        EXPECT_NE(out.find("  Kelvana-H1: capture " + kept[0].string() + " ("), std::string::npos) << out;
        fs::remove_all(made);
    }
}

// Log files: a run writes none unless given --log-dir (the kit's default directory under
// HOME stays empty), and log-settings says so besides the kit's defaults for an application
// (that its worker writes the common log from its start: HubOverSpawnedWorker shows it).
// Given a directory, the demo writes there the common log, which both processes append
// to, and the device's own log.
TEST(KelvanaDemo, LogFilesOnlyWhereAskedAndLogSettingsSaysSo) {
    TempDir dir;
    const fs::path home = dir.path / "home";
    fs::create_directories(home);
    const std::string in_home = "HOME=" + home.string();
    const ToolRun settings = run_tool("log-settings", in_home);
    EXPECT_EQ(settings.status, 0) << settings.out;
    for (const std::string& says : std::vector<std::string>{"kelvana writes no log files unless a command is given --log-dir",
                                   "log directory: " + (home / "Documents" / "kelvanalog").string() + "\n",
                                   "file output: on (one log file per device, once connected)\n"
                                   "common log file: none yet: the kit's worker process opens one in the log directory "
                                   "as it starts.\n  The application's own lines wait until it calls "
                                   "DeviceHub::setLogPath or\n  setDebugEnabled(true), which opens a common log the "
                                   "worker then writes to as well\ndebug: on\n"})
        EXPECT_NE(settings.out.find(says), std::string::npos) << says << "\n" << settings.out;

    const ToolRun quiet = run_tool("demo --scan-seconds 300 --seconds 1 --capture-dir " + (dir.path / "quiet").string(),
                                   "-u KELVANA_SIM_SCENARIO " + in_home);
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_FALSE(fs::exists(home / "Documents")) << quiet.out;

    const fs::path logs = dir.path / "logs";
    const ToolRun r = run_tool("demo --scan-seconds 300 --seconds 1 --capture-dir " + (dir.path / "captures").string() + " --log-dir " +
                                   logs.string(),
                               "-u KELVANA_SIM_SCENARIO " + in_home);
    EXPECT_EQ(r.status, 0) << r.out;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(r.out, named, std::regex("log files: " + logs.string() + " \\(common log (\\S+),")))
        << r.out;
    const fs::path common = named[1].str();
    EXPECT_EQ(common.parent_path(), logs);
    std::vector<fs::path> others;
    for (const auto& e : fs::directory_iterator(logs))
        if (e.path() != common) others.push_back(e.path());
    ASSERT_EQ(others.size(), 1u) << r.out;
    EXPECT_EQ(others[0].filename().string().rfind("Kelvana-H1_log_", 0), 0u) << others[0];
    std::ifstream in(common);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[DeviceHub]"), std::string::npos) << text;
    EXPECT_NE(text.find("[RadioWorker]"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(home / "Documents")) << r.out;
}

// A device that streams but whose every package is lost delivers nothing: its kinds still
// show, at zero, and the demo says so and fails, after stopping and closing it all the same.
TEST(KelvanaDemo, ADeviceThatDeliversNothingFailsTheDemo) {
    TempDir dir;
    const ToolRun r = run_tool("demo --scan-seconds 300 --seconds 1 --capture-dir " + dir.path.string(),
                               "-u KELVANA_SIM_SCENARIO KELVANA_SIM_FAULTS=loss=1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("simulated faults: loss=1\n"), std::string::npos) << r.out;
    const auto rows = table(r.out);
    EXPECT_FALSE(kinds_of(rows, "Kelvana-H1", "1s").empty()) << r.out;
    for (const auto& row : rows) EXPECT_EQ(row.samples, 0u) << row.kind << " " << row.when;
    EXPECT_NE(r.out.find("  Kelvana-H1: nothing was delivered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped and disconnected 1 device(s)"), std::string::npos) << r.out;
}

// The command line: help without arguments lists the scenarios, fault keys and exit codes;
// the scenario comes from the option, else from KELVANA_SIM_SCENARIO; an unusable command
// line or setting exits 2 before anything runs; a scan that finds nothing exits 1.
TEST(KelvanaDemo, CommandLineAnswersAndRefusals) {
    struct Case {
        const char* env;
        const char* args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"", "", 0, "headband-rfstar, armband, mixed, empty"},
        {"", "", 0, "drop_after_connect_ms"},
        {"", "", 0, "130  interrupted by Ctrl-C"},
        {"", "--version", 0, "kelvana 0."},
        {"", "help", 0, "130  interrupted by Ctrl-C"},
        {"", "help demo", 0, "--scenario"},
        {"", "help bogus", 2, "kelvana help: bogus is no command"},
        {"", "", 0, "its keys: loss=0..1,"},
        {"", "", 0, "drop_on_write=N (the Nth write)"},
        {"", "bogus", 2, "bogus"},
        {"", "scan --seconds 0", 2, "--seconds"},
        {"", "stream", 2, "MAC"},
        {"KELVANA_SIM_SCENARIO=nowhere", "demo", 2, "unknown scenario"},
        {"-u KELVANA_SIM_SCENARIO", "demo --scenario nowhere", 2, "unknown scenario"},
        {"-u KELVANA_SIM_SCENARIO", "demo --seconds 0", 2, "--seconds"},
        {"KELVANA_SIM_SCENARIO=nowhere", "demo --scenario empty --scan-seconds 1", 1, "found no device"},
        {"KELVANA_SIM_FAULTS=los=0.5", "demo", 2, "KELVANA_SIM_FAULTS: bad entry \"los=0.5\": unknown key"},
        {"KELVANA_SIM_FAULTS=loss=5", "demo", 2, "bad entry \"loss=5\""},
        {"KELVANA_SIM_FAULTS=garbage", "demo", 2, "bad entry \"garbage\""},
        {"-u KELVANA_SIM_SCENARIO", "demo --capture-dir /proc/1", 2, "capture directory is not writable"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.env << " " << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        const fs::path made = temporary_capture_dir(r.out);
        if (!made.empty()) {
            EXPECT_FALSE(fs::exists(made)) << c.args << ": left " << made;
        }
    }
}

// Every command checks what it is given before anything runs, the same way: a number of
// seconds or a MAC that is none, a simulation setting that cannot be used (exit 2). A scan
// that hears nothing says so plainly; a listed device not heard is not tried (exit 1).
TEST(KelvanaCommandLine, EveryCommandRefusesUnusableInputTheSameWay) {
    struct Case {
        const char* env;
        const char* args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"", "", 0, "drop_after_connect_ms@C0:4B:10:00:00:01=3000: connect_hang=1"},
        {"", "scan --seconds abc", 2, "\"abc\" is not a whole number of seconds"},
        {"", "stream C0:4B:10:00:00:01 --seconds 1.5", 2, "\"1.5\" is not a whole number of seconds"},
        {"", "demo --seconds 86401", 2, "86401 s is out of range: 1 to 86400"},
        {"", "stream ZZ:11", 2, "\"ZZ:11\" is not a MAC address"},
        {"", "stream C0:4B:10:00:00:01 C0-4B-10-00-00-02", 2, "\"C0-4B-10-00-00-02\" is not a MAC address"},
        {"KELVANA_SIM_SCENARIO=nosuch", "scan", 2, "KELVANA_SIM_SCENARIO=nosuch is no scenario; choose one of: headband"},
        {"KELVANA_SIM_SCENARIO=nosuch", "stream C0:4B:10:00:00:01", 2, "KELVANA_SIM_SCENARIO=nosuch is no scenario"},
        {"KELVANA_SIM_SCENARIO=headband KELVANA_SIM_FAULTS=los=1", "scan", 2, "bad entry \"los=1\""},
        {"KELVANA_SIM_SCENARIO=empty", "scan --seconds 1", 1, "found no device\n"},
        {"KELVANA_SIM_SCENARIO=headband", "stream C0:4B:10:00:00:01 --capture-dir /proc/1", 2,
         "kelvana stream: capture directory is not writable: /proc/1"},
        // The device's family comes with what it advertises: one not heard is not tried.
        {"KELVANA_SIM_SCENARIO=headband", "stream C0:4B:99:00:00:01 --scan-seconds 1", 1,
         "  C0:4B:99:00:00:01: not heard in 1 s of scanning"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.env << " " << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("found 0"), std::string::npos) << c.args << "\n" << r.out;
    }
}

// `scan` lists each device as it is found and, when it ends, all of them with their signal
// strength; Ctrl-C ends it.
TEST(KelvanaScan, ListsTheDevicesInReachUntilInterrupted) {
    TempDir dir;
    fs::create_directories(dir.path);
    const std::vector<std::string> addresses = {"C0:4B:10:00:00:01", "C0:4B:20:00:00:01", "C0:4B:30:00:00:01"};
    BackgroundTool tool("scan --seconds 600", "KELVANA_SIM_SCENARIO=mixed", dir.path / "out.txt");
    ASSERT_TRUE(tool.wait_for(addresses)) << tool.output();
    tool.interrupt();
    EXPECT_EQ(tool.finish(), 130) << tool.output();
    const std::string out = tool.output();
    EXPECT_NE(out.find("found 3 device(s)"), std::string::npos) << out;
    for (const auto& address : addresses)
        EXPECT_TRUE(std::regex_search(out, std::regex(address + "  RSSI -\\d+ dBm"))) << address << "\n" << out;
}

// Every duration `scan` takes reports what was heard, the shortest one too: the round
// running at the end is waited for.
TEST(KelvanaScan, TheShortestScanStillReportsWhatItHeard) {
    const ToolRun r = run_tool("scan --seconds 1", "KELVANA_SIM_SCENARIO=mixed");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("found 3 device(s), with their newest signal strength:\n"), std::string::npos) << r.out;
}

// Each subcommand's help is its own: the simulation text is the tool's, said once (the demo,
// which is all simulation, keeps it), and the exit codes are those the command ends with,
// said as they fit it.
TEST(KelvanaHelp, EachCommandListsItsOwnExitCodesAndTheSharedTextOnce) {
    struct Case {
        const char* args;
        bool simulation, pointer;
        std::vector<std::string> says, never;
    };
    const Case cases[] = {
        {"--help", true, false, {"Exit codes (`kelvana COMMAND --help`", "130  interrupted by Ctrl-C"}, {}},
        {"demo --help", true, false, {"1    no device found", "130  interrupted by Ctrl-C: the devices were still stopped"}, {}},
        {"scan --help", false, true, {"1    no device found", "130  interrupted by Ctrl-C: what was heard"}, {"devices were"}},
        {"stream --help", false, true, {"1    a listed device", "unless a lost link was still being restored"}, {}},
        {"export --help", false, false, {"1    a file is missing, empty or no capture, cannot be read",
                                          "130  interrupted by Ctrl-C: nothing was written"},
         {"device"}},
        {"replay --help", false, false, {"130  interrupted by Ctrl-C: the replays were stopped"}, {"devices were"}},
        {"info --help", false, false, {"1    the file is missing"}, {"130"}},
        {"radio --help", false, true, {"1    no Bluetooth radio here"}, {"130"}},
        {"log-settings --help", false, false, {"0    done\n  2    unusable"}, {"130"}},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("Simulated sensors:") != std::string::npos, c.simulation) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("see `kelvana --help`") != std::string::npos, c.pointer) << c.args << "\n" << r.out;
        const std::string codes = r.out.substr(std::min(r.out.find("Exit codes"), r.out.size()));
        ASSERT_FALSE(codes.empty()) << c.args << "\n" << r.out;
        for (const auto& text : c.says) EXPECT_NE(codes.find(text), std::string::npos) << c.args << ": " << text << "\n" << codes;
        for (const auto& text : c.never) EXPECT_EQ(codes.find(text), std::string::npos) << c.args << ": " << text << "\n" << codes;
    }
}

// Each cause `export` and `replay` exit 1 for is in their help's line for code 1 (read with its
// wrapped lines joined): the continuation refusal and a device that delivered nothing were left
// out of it.
TEST(KelvanaHelp, EveryCauseOfExitCode1OfExportAndReplayIsInTheirHelp) {
    struct Case {
        const char* command;
        std::vector<std::string> causes;
    };
    const Case cases[] = {
        {"export",
         {"a file is missing", "empty or no capture", "cannot be read",
          "named as a continuation of a capture it does not continue", "holds nothing to convert",
          "a configuration the decoder cannot take", "a scale factor whose values no file can carry",
          "a date outside the years 1 to 9999", "more fill than a file may hold",
          "damaged (then what came before the damage is written)", "changed while it was converted",
          "an output cannot be written"}},
        {"replay",
         {"a file is missing", "no capture", "holds no device configuration",
          "named as a continuation of a capture it does not continue",
          "damaged (then what came before the damage is replayed)", "a replay failed or did not end",
          "a device delivered nothing", "a kind was left out"}},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(std::string(c.command) + " --help");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto from = r.out.find("\n  1    ");
        const auto to = r.out.find("\n  2    ");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << r.out;
        const std::string line = std::regex_replace(r.out.substr(from + 8, to - from - 8), std::regex(R"(\s+)"), " ");
        for (const auto& cause : c.causes)
            EXPECT_NE(line.find(cause), std::string::npos) << c.command << ": " << cause << "\n" << line;
    }
}

// Without any radio `scan` and `stream` point to `kelvana radio` (`stream` asked only whether
// the device was on and in reach). The worker's log names the backend it uses, and warns that
// scans will find nothing only when no USB dongle serves either.
TEST(KelvanaRadio, ScanAndTheWorkerDescribeTheBackendInUse) {
    const std::string no_bus = "KELVANA_SIM_SCENARIO= DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kelvana-no-bus ";
    const std::string dongle = no_bus + "KELVANA_BLE_BACKEND=bumble KELVANA_BUMBLE_TRANSPORT=usb:0";
    const std::string none = no_bus + "KELVANA_BLE_BACKEND=rudiz";
    const ToolRun scan = run_tool("scan --seconds 1", none);
    EXPECT_EQ(scan.status, 1) << scan.out;
    EXPECT_NE(scan.out.find("found no device\nno Bluetooth radio here: `kelvana radio` says why"), std::string::npos)
        << scan.out;
    const ToolRun stream = run_tool("stream C0:4B:10:00:00:01 --scan-seconds 1", none);
    EXPECT_EQ(stream.status, 1) << stream.out;
    EXPECT_NE(stream.out.find("not heard\nno Bluetooth radio here: `kelvana radio` says why"), std::string::npos)
        << stream.out;

    struct WorkerLog {
        std::string env;
        bool warns_of_no_radio;
    };
    for (const auto& w : {WorkerLog{dongle, false}, WorkerLog{none, true}}) {
        TempDir dir;
        const ToolRun r = run_tool("scan --seconds 1 --log-dir " + dir.path.string(), w.env);
        std::string text;
        for (const auto& e : fs::directory_iterator(dir.path)) {
            std::ifstream in(e.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_NE(text.find("BLE backend: "), std::string::npos) << w.env << "\n" << r.out << text;
        EXPECT_EQ(text.find("No Bluetooth radio") != std::string::npos, w.warns_of_no_radio) << w.env << "\n" << text;
        // A radio that cannot scan ends each round at once; the rounds still come a round's
        // length apart, not hundreds a second.
        size_t rounds = 0;
        for (size_t at = 0; (at = text.find("asyncScan called", at)) != std::string::npos; ++at) ++rounds;
        EXPECT_GE(rounds, 1u) << w.env << "\n" << text;
        EXPECT_LE(rounds, 3u) << w.env << "\n" << text;
    }
}

// A radio that cannot scan says why where the user reads it (it used to be in the log only,
// behind "found no device" and "is it on, in reach?"), and `radio` checks the transport it
// names (it used to describe any text there and exit 0).
TEST(KelvanaRadio, ATransportThatCannotBeOpenedSaysWhy) {
    const std::string no_bus = "-u KELVANA_BLE_BACKEND KELVANA_SIM_SCENARIO= "
                               "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kelvana-no-bus ";
    const std::string missing = no_bus + "KELVANA_BUMBLE_TRANSPORT=unix:/nonexistent/hci.sock";
    const std::string why = "the scan failed: scan_once failed: connect /nonexistent/hci.sock: No such file or directory\n";
    struct Case {
        std::string env;
        const char* args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {missing, "scan --seconds 1", 1, "found no device\n" + why},
        {missing, "stream C0:4B:10:00:00:01 --scan-seconds 1", 1, "nothing streamed: no device was heard\n" + why},
        {missing, "radio", 1,
         "over unix:/nonexistent/hci.sock, which cannot be used: unix:/nonexistent/hci.sock: connect "
         "/nonexistent/hci.sock: No such file or directory\n"},
        {no_bus + "KELVANA_BUMBLE_TRANSPORT=garbage", "radio", 1,
         "over garbage, which cannot be used: garbage: unknown transport scheme: garbage"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.env << " " << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("is it on"), std::string::npos) << c.args << "\n" << r.out;
    }
}

// The demo runs on the simulated sensors it names, whatever dongle is named (it used to
// scan the dongle while it said it simulated), and says it does not use that setting. A
// disconnect that keeps the run waiting is said while it lasts (it used to print nothing).
TEST(KelvanaDemo, RunsOnTheSimulatedSensorsWhateverDongleIsNamedAndSaysWhatHoldsItUp) {
    const ToolRun r = run_tool("demo --scan-seconds 300 --scenario headband --seconds 1",
                               "-u KELVANA_SIM_SCENARIO KELVANA_BLE_BACKEND=bumble "
                               "KELVANA_BUMBLE_TRANSPORT=unix:/nonexistent/hci.sock KELVANA_SIM_FAULTS=disconnect_hang=1");
    EXPECT_NE(r.out.find("the demo runs on the simulated sensors only: KELVANA_BLE_BACKEND=bumble "
                         "KELVANA_BUMBLE_TRANSPORT=unix:/nonexistent/hci.sock is not used here"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("found 1 device(s)"), std::string::npos) << r.out;
    EXPECT_GT(kinds_of(table(r.out), "Kelvana-H1", "total").size(), 0u) << r.out;
    EXPECT_NE(r.out.find("  Kelvana-H1: still disconnecting: the device has not answered for 2 s"), std::string::npos)
        << r.out;
}

// A capture that cannot be written where it was asked for says why: the worker's failure
// reaches the session's error callback (it was only logged, after setParam had said "OK").
TEST(KelvanaStream, ACaptureThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    const fs::path captures = dir.path / "captures";
    fs::create_directories(captures);
    BackgroundTool tool("stream C0:4B:10:00:00:01 --scan-seconds 300 --seconds 2 --capture-dir " + captures.string(),
                        "KELVANA_SIM_SCENARIO=headband", dir.path / "out.txt");
    ASSERT_TRUE(tool.wait_for({"streaming 1 device(s)"})) << tool.output();
    // The capture is copied to its place at the disconnect: by then its directory is a file.
    fs::remove_all(captures);
    std::ofstream(captures) << "not a directory";
    EXPECT_EQ(tool.finish(), 1) << tool.output();
    const std::string out = tool.output();
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(out, kept,
                                  std::regex(R"(  Kelvana-H1: no capture at \S+: the capture failed: not copied to )"
                                             R"(\S+ \(.*\); the recording is kept at (\S+)\n)")))
        << out;
    EXPECT_TRUE(fs::exists(kept[1].str())) << out;
    fs::remove_all(fs::path(kept[1].str()).parent_path());
}

// `stream` takes the addresses in any case and once each, streams the device with every
// kind it offers and writes its capture where asked.
TEST(KelvanaStream, StreamsTheListedDeviceAndWritesItsCapture) {
    TempDir dir;
    const ToolRun r = run_tool("stream c0:4b:30:00:00:01 C0:4B:30:00:00:01 --scan-seconds 300 --seconds 2 --capture-dir " +
                                   dir.path.string(),
                               "KELVANA_SIM_SCENARIO=armband");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("looking for 1 device(s)\ncapture directory: " + dir.path.string() + "\n"), std::string::npos)
        << r.out;
    const auto kinds = kinds_of(table(r.out), "Kelvana-A1", "total");
    EXPECT_EQ(kinds.size(), 4u) << r.out;  // EMG, gestures, impedance, motion
    EXPECT_NE(r.out.find("stopped and disconnected 1 device(s)"), std::string::npos) << r.out;
    std::vector<fs::path> captures;
    for (const auto& e : fs::directory_iterator(dir.path)) captures.push_back(e.path());
    ASSERT_EQ(captures.size(), 1u) << r.out;
    EXPECT_GT(data_records(captures[0]), 0u);
}

// Ctrl-C before the first second of the table is an interruption, not a failure: exit 130
// with the totals so far, with or without a set duration, and no "nothing was delivered".
TEST(KelvanaStream, AnEarlyInterruptExits130WithTheTotalsSoFar) {
    for (const std::string duration : {" --seconds 600", ""}) {
        TempDir dir;
        fs::create_directories(dir.path);
        BackgroundTool tool("stream C0:4B:10:00:00:01 --scan-seconds 300" + duration, "KELVANA_SIM_SCENARIO=headband",
                            dir.path / "out.txt");
        ASSERT_TRUE(tool.wait_for({"samples per channel, per device"})) << tool.output();
        tool.interrupt();
        EXPECT_EQ(tool.finish(), 130) << duration << "\n" << tool.output();
        const std::string out = tool.output();
        // Without --capture-dir nothing is recorded, and the opening lines say so.
        EXPECT_NE(out.find("looking for 1 device(s)\nno capture files: give --capture-dir DIR to record each device\n"),
                  std::string::npos)
            << out;
        const auto kinds = kinds_of(table(out), "Kelvana-H1", "total");  // motion shows once it arrives
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "EEG"), kinds.end()) << duration << "\n" << out;
        EXPECT_EQ(out.find("nothing was delivered"), std::string::npos) << duration << "\n" << out;
    }
}

// A link the kit restores is said as it happens (lost, reconnecting, restored) and, once data
// flows again, is no failure: Ctrl-C then ends `stream` without --seconds with exit 0.
TEST(KelvanaStream, ALinkLostAndRestoredIsReportedLiveAndIsNoFailure) {
    TempDir dir;
    fs::create_directories(dir.path);
    // The sensor ends its link once, after about three seconds of streaming (its 240th data
    // notification, at about 80 a second), however long the machine took to get there.
    BackgroundTool tool("stream C0:4B:10:00:00:01 --scan-seconds 300",
                        "KELVANA_SIM_SCENARIO=headband KELVANA_SIM_FAULTS=drop_on_notification@C0:4B:10:00:00:01=240",
                        dir.path / "out.txt");
    const std::regex data_row(R"(\] +Kelvana-H1 EEG +250\.0 Hz +[1-9]\d*)");
    ASSERT_TRUE(tool.wait_until([&](const std::string& out) {
        const auto restored = out.find("  Kelvana-H1: link restored\n");
        return restored != std::string::npos && std::regex_search(out.substr(restored), data_row);
    })) << tool.output();
    tool.interrupt();
    EXPECT_EQ(tool.finish(), 0) << tool.output();
    const std::string out = tool.output();
    const auto lost = out.find("  Kelvana-H1: link lost\n");
    const auto reconnecting = out.find("  Kelvana-H1: reconnecting\n");
    const auto restored = out.find("  Kelvana-H1: link restored\n");
    const auto end = out.find("interrupted: stopping");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_LT(lost, reconnecting) << out;
    EXPECT_LT(reconnecting, restored) << out;
    EXPECT_LT(restored, end) << out;
    EXPECT_NE(out.find("  Kelvana-H1: the link was lost 1 time(s) and restored; data flowed again\n"), std::string::npos)
        << out;
}

// The kit's worker killed mid-stream: the tool says so once, the kit starts a new worker and
// restores the stream, the gap counts as lost samples, and the recording goes on in a
// continuation beside the capture, both kept.
TEST(KelvanaDemo, AWorkerKilledMidStreamIsRestartedAndItsRecordingGoesOnInAContinuation) {
    TempDir dir;
    fs::create_directories(dir.path / "captures");
    BackgroundTool tool("demo --scan-seconds 300 --seconds 600 --capture-dir " + (dir.path / "captures").string(),
                        "KELVANA_SIM_SCENARIO=headband", dir.path / "out.txt");
    ASSERT_TRUE(tool.wait_for({"[  2s]"})) << tool.output();
    ASSERT_TRUE(tool.end_worker(SIGKILL));
    const std::regex data_row(R"(\] +Kelvana-H1 EEG +250\.0 Hz +[1-9]\d*)");
    ASSERT_TRUE(tool.wait_until([&](const std::string& out) {
        const auto restored = out.find("  Kelvana-H1: link restored\n");
        return restored != std::string::npos && std::regex_search(out.substr(restored), data_row);
    })) << tool.output();
    tool.interrupt();
    EXPECT_EQ(tool.finish(), 130) << tool.output();
    const std::string out = tool.output();
    const auto ended = out.find("worker ended (signal 9): restarting\n");
    ASSERT_NE(ended, std::string::npos) << out;
    EXPECT_EQ(out.find("worker ended", ended + 1), std::string::npos) << "said once";
    EXPECT_LT(ended, out.find("  Kelvana-H1: link restored\n")) << out;
    uint64_t eeg_lost = 0;
    for (const auto& row : table(out))
        if (row.when == "total" && row.kind == "EEG") eeg_lost = row.lost;
    EXPECT_GT(eeg_lost, 0u) << "the gap's samples count as lost\n" << out;
    std::vector<fs::path> captures;
    for (const auto& e : fs::directory_iterator(dir.path / "captures")) captures.push_back(e.path());
    // The capture first, then its continuation.
    std::sort(captures.begin(), captures.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() < b.string().size();
    });
    ASSERT_EQ(captures.size(), 2u) << out;
    EXPECT_EQ(captures[1].stem().string(), captures[0].stem().string() + "-cont1");
    for (const auto& capture : captures) {
        EXPECT_GT(data_records(capture), 0u) << capture;
        EXPECT_NE(out.find(capture.string()), std::string::npos) << out;
    }
    // The continuation is the same device's next recording, dated after the capture: exported
    // together, they are one recording.
    const auto exported = run_tool("export " + captures[1].string() + " " + captures[0].string() + " --format samples");
    EXPECT_EQ(exported.status, 0) << exported.out;
    EXPECT_NE(exported.out.find("converted as one recording with its continuation"), std::string::npos) << exported.out;
}

// Ctrl-C while the kit restores a lost link (here one that never comes back, lost after about
// three seconds of streaming) still ends the run cleanly: the stream the kit would restore
// needs no stop, the reconnecting ends with the disconnect, and the run exits 130, without
// --seconds too.
TEST(KelvanaStream, CtrlCWhileALostLinkIsBeingRestoredEndsCleanly) {
    for (const std::string duration : {" --seconds 600", ""}) {
        TempDir dir;
        fs::create_directories(dir.path);
        BackgroundTool tool("stream C0:4B:10:00:00:01 --scan-seconds 300 --capture-dir " + dir.path.string() + duration,
                            "KELVANA_SIM_SCENARIO=headband KELVANA_SIM_FAULTS=drop_on_notification@C0:4B:10:00:00:01=240,"
                            "reconnect_hang@C0:4B:10:00:00:01=1",
                            dir.path / "out.txt");
        ASSERT_TRUE(tool.wait_for({"  Kelvana-H1: link lost\n"})) << duration << "\n" << tool.output();
        tool.interrupt();
        EXPECT_EQ(tool.finish(), 130) << duration << "\n" << tool.output();
        const std::string out = tool.output();
        EXPECT_NE(out.find("  Kelvana-H1: interrupted while the kit was restoring its lost link\n"), std::string::npos)
            << duration << "\n" << out;
        for (const char* failure : {"stop failed", "disconnect failed", "not restored", "nothing was delivered"})
            EXPECT_EQ(out.find(failure), std::string::npos) << duration << ": " << failure << "\n" << out;
        EXPECT_NE(out.find("stopped and disconnected 1 device(s)"), std::string::npos) << duration << "\n" << out;
        EXPECT_NE(out.find("  Kelvana-H1: capture "), std::string::npos) << duration << "\n" << out;
    }
}

// A worker the system cannot run (here one that ends as such a program ends, exit status 127,
// before its first message) is said to be one, where the tool used to say "found no device".
TEST(KelvanaScan, AWorkerThatCannotBeStartedIsSaidToBeOne) {
    TempDir dir;
    fs::create_directories(dir.path);
    // The tool looks for its worker beside itself.
    fs::copy_file(KELVANA_TOOL_PATH, dir.path / "kelvana");
    std::ofstream(dir.path / "kelvana_worker") << "#!/bin/sh\nexit 127\n";
    fs::permissions(dir.path / "kelvana_worker", fs::perms::owner_all);
    FILE* pipe = ::popen(((dir.path / "kelvana").string() + " scan --seconds 1 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int raw = ::pclose(pipe);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << out;
    EXPECT_EQ(out, "scanning for 1 s (Ctrl-C ends it)\n"
                   "kelvana scan: Worker process could not be started: " + (dir.path / "kelvana_worker").string() +
                       ": exit status 127 (the system could not run it)\n");
}

}  // namespace
