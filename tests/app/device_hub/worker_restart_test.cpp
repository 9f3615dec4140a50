// The worker process ending under streaming devices (killed, crashed, terminated): the kit
// starts a new worker, connects the devices again and restores their streams; every capture
// lands where it was asked to go, the restored recording in a file of its own; the first
// batch of each restored stream says how long the gap was.
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include "sensor/app/device_hub/hub_worker_restart.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/capture/capture_export/capture_to_csv.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tests/support/kit_e2e.h"
#include "tests/support/records_csv.h"

namespace sensor::e2e {
namespace {

namespace fs = std::filesystem;
using State = DeviceStateEx;

pid_t the_worker() {
    std::vector<pid_t> workers;
    EXPECT_TRUE(eventually([&] { return (workers = child_pids()).size() == 1; }));
    return workers.empty() ? 0 : workers.front();
}

void end_worker(int sig) {
    const pid_t pid = the_worker();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

struct ScratchDir {
    ScratchDir() : path(fs::temp_directory_path() / ("kelvana_worker_restart_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    fs::path path;
};

// Samples per channel of each kind that a capture's data decode to (its CSV's parsed rows).
std::map<std::string, int64_t> samples_in_capture(const std::string& capture) {
    const std::string csv = capture + ".csv";
    capture_export::capture_export(capture, csv);
    std::map<std::string, int64_t> out;
    std::ifstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        // timestamp,mac,parsed,,KIND,rate,channels,lost,"[n, n]",first
        const auto fields = kelvana_test::records_csv_fields(line);
        if (fields.size() < 9 || fields[2] != "parsed") continue;
        out[fields[4]] += std::stoll(fields[8].substr(1));
    }
    fs::remove(csv);
    return out;
}

std::string kind_name(SignalKind kind) { return std::string(signal_kind_name(kind)); }

// Waits until every kind the session streams has `seconds` of samples in its newest stream.
bool wait_for_seconds_of_data(SessionWatch& watch, size_t stream_count, double seconds) {
    return watch.wait([&](const SessionWatch::Records& r) {
        if (r.streams.empty()) return false;
        for (const auto& [kind, streams] : r.streams)
            if (streams.size() < stream_count || double(streams.back().indices.size()) < seconds * streams.back().rate)
                return false;
        return true;
    });
}

// A 20 s stream of two sensors; the worker is killed after 5 s and terminated after 12 s.
TEST(WorkerRestart, StreamsGoOnThroughTwoWorkerEndsWithEveryCaptureKeptAndNothingDeliveredTwice) {
    LogLines log;
    ScratchDir dir;
    Kit kit;
    const std::vector<std::string> macs = {kHeadband, kArmband};
    auto sessions = kit.find(macs);
    ASSERT_EQ(sessions.size(), 2u) << log.text();
    std::vector<std::unique_ptr<SessionWatch>> watches;
    std::vector<std::string> captures;
    std::vector<std::shared_ptr<std::vector<std::string>>> errors;
    for (size_t i = 0; i < sessions.size(); ++i) {
        auto& s = sessions[i];
        watches.push_back(std::make_unique<SessionWatch>(s));
        errors.push_back(std::make_shared<std::vector<std::string>>());
        s->setOnErrorCallback([e = errors.back(), m = std::make_shared<std::mutex>()](DeviceSession&, const std::string& t) {
            std::lock_guard lock(*m);
            e->push_back(t);
        });
        ASSERT_EQ(s->connect(), std::optional<bool>(true)) << log.text();
        ASSERT_EQ(s->init(10, 0), std::optional<bool>(true)) << log.text();
        captures.push_back((dir.path / ("capture_" + std::to_string(i) + ".bin")).string());
        ASSERT_EQ(s->setParam("DEBUG_BLE_DATA_PATH", captures.back()), std::optional<std::string>("OK"));
        ASSERT_EQ(s->startDataNotification(), std::optional<bool>(true)) << log.text();
    }
    // Event-driven "seconds": each stream's own samples at its own rate.
    const std::pair<int, double> ends[] = {{SIGKILL, 5.0}, {SIGTERM, 7.0}};
    size_t stream_count = 1;
    for (const auto& [sig, seconds] : ends) {
        for (auto& w : watches) ASSERT_TRUE(wait_for_seconds_of_data(*w, stream_count, seconds)) << log.text();
        end_worker(sig);
        ++stream_count;
        for (auto& w : watches) ASSERT_TRUE(w->wait_for_state(State::Ready, stream_count)) << log.text();
    }
    for (auto& w : watches) ASSERT_TRUE(wait_for_seconds_of_data(*w, stream_count, 8.0)) << log.text();
    for (auto& s : sessions) {
        ASSERT_EQ(s->stopDataNotification(), std::optional<bool>(true));
        ASSERT_EQ(s->disconnect(), std::optional<bool>(true));
    }
    EXPECT_TRUE(log.wait_for("WorkerProxy", "Worker process lost: signal 9")) << log.text();
    EXPECT_TRUE(log.wait_for("WorkerProxy", "Worker process lost: signal 15")) << log.text();

    for (size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(macs[i]);
        // Each end was heard once through the error callback.
        {
            const std::vector<std::string> expected = {"Worker process ended: signal 9", "Worker process ended: signal 15"};
            EXPECT_TRUE(eventually([&] { return *errors[i] == expected; })) << ::testing::PrintToString(*errors[i]);
        }
        const auto streams = watches[i]->streams();
        ASSERT_FALSE(streams.empty());
        // delivered[k][kind]: samples per channel of stream k.
        std::vector<std::map<std::string, int64_t>> delivered(3);
        for (const auto& [kind, list] : streams) {
            SCOPED_TRACE(kind_name(kind));
            ASSERT_EQ(list.size(), 3u) << "one stream before the first end and one after each";
            for (size_t k = 0; k < list.size(); ++k) {
                EXPECT_TRUE(SessionWatch::complete(list[k])) << "stream " << k;
                delivered[k][kind_name(kind)] = int64_t(list[k].indices.size());
                if (k == 0) continue;
                // Nothing delivered twice: the restored stream begins after the last sample
                // before the end, and its first batch says how long nothing came.
                EXPECT_GT(list[k].times.front(), list[k - 1].times.back());
                EXPECT_GT(list[k].gap_samples, 0);
                const double gap = list[k].times.front() - list[k - 1].times.back() - 1.0 / list[k].rate;
                EXPECT_NEAR(list[k].gap_sec, gap, 1e-6);
                EXPECT_NEAR(double(list[k].gap_samples), gap * list[k].rate, 1.0);
            }
        }
        // The first capture where it was asked to go, the restored ones in continuations, each
        // one a capture the kit's readers take. A capture holds the samples its stream
        // delivered (and what arrived but was not delivered when the stream ended). The killed
        // worker's holds every one it delivered too: a batch goes out only once the records it
        // came from are with the system. The terminated worker's as well: it stops giving out
        // batches before it closes its captures.
        const auto continued = sensor::capture_continuations(captures[i]);
        ASSERT_EQ(continued.size(), 2u);
        const std::string files[] = {captures[i], continued[0], continued[1]};
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(files[k]);
            EXPECT_EQ(capture_writer::capture_file_problem(files[k]), std::nullopt);
            EXPECT_TRUE(get_bin_file_info(files[k]).has_value());
            auto recorded = samples_in_capture(files[k]);
            for (const auto& [kind, n] : delivered[k]) {
                const int64_t slack = n / 10 + 100;
                EXPECT_LE(recorded[kind], n + slack) << kind;
                EXPECT_GE(recorded[kind], n) << kind;
            }
        }
    }
}

TEST(WorkerEnds, ThreeEndsWithinAMinuteGiveUpAndAnEndALongerTimeAgoIsForgotten) {
    using device_hub::WorkerEnds;
    const auto t0 = TimerClock::time_point{} + std::chrono::hours(1);
    struct Case {
        std::vector<int> seconds;  // when the worker ended
        bool restarted_last;
    };
    const Case cases[] = {
        {{0}, true},
        {{0, 10}, true},
        {{0, 10, 59}, false},
        {{0, 10, 60}, true},   // the first end is a minute old
        {{0, 70, 80}, true},
        {{0, 1, 2, 100}, true},
    };
    for (const auto& c : cases) {
        WorkerEnds ends;
        bool restarted = true;
        for (int s : c.seconds) restarted = ends.restart_after(t0 + std::chrono::seconds(s));
        EXPECT_EQ(restarted, c.restarted_last) << ::testing::PrintToString(c.seconds);
    }
}

}  // namespace
}  // namespace sensor::e2e
