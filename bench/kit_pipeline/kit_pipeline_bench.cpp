// The kit's data path across the real process boundary: simulated headbands at their top
// EEG rate in the benchmark's worker process, the hub, sessions and data callbacks here.
// For 1 to 128 sensors it measures, per EEG notification (one per headband every 10 ms):
// the CPU time of both processes as a multiple of the same run's bare hop, thread switches
// and system calls (a separate window, so that counting the calls does not weigh on the
// CPU figure), and the age at the data callback (time since the worker's radio handed it
// over: p50 and p99). It also counts the notifications delivered against those offered and
// says from how many sensors on the pipeline no longer keeps up. The baseline of the same
// run is a bare socketpair between two processes carrying the same packages, paced like one
// headband: its CPU per package, its rate and its one-way latency.
//   --sensors=1,8   runs only these sensor counts (the baseline always runs)
//   --threads       also prints each thread group's switches and system calls per notification
//   --capture       every session records a capture (in the system temporary directory), so the
//                   figures include the worker's capture writes and their hand-over
//   --lsl           also runs each sensor count with every session published on LSL, against the
//                   tests' stand-in liblsl (or KELVANA_LSL_LIBRARY), and prints its CPU per
//                   notification as a multiple of the same count's run without; the two runs
//                   alternate kLslRounds times, each going first in turn (a loaded machine moves
//                   one run's figure by a fifth, and a later run in this process costs more)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include "bench/kit_pipeline/pipeline_stamp.h"
#include "bench/kit_pipeline/process_counters.h"
#include "bench/support/ratio_reporter.h"
#include "kelvana/device_hub.h"
#include "kelvana/lsl_outlet.h"
#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace {

using namespace std::chrono_literals;
using sensor::bench::stamp_age_us;

constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 6s;
constexpr auto kCountWindow = 3s;  // thread switches and system calls
// Delivered notifications at or above this share of those offered count as keeping up.
constexpr double kKeepingUp = 0.98;
constexpr int kTopEegRate = 1000;            // Hz, the headband's highest
constexpr int kRowsPerPackage = 10;
constexpr int kSamplesPerPackage = kRowsPerPackage * 8;  // 10 rows of 8 EEG channels: one 243-byte notification
constexpr int kNotificationPeriodUs = 1'000'000 * kRowsPerPackage / kTopEegRate;  // one headband's
constexpr size_t kPackageBytes = 243;
constexpr double kGoalP99Us = 2000;
constexpr double kGoalCpuPctPerSensor = 1.0;

struct Latencies {
    std::vector<int64_t> us;
    int64_t percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
    }
};

// The bare boundary, measured first: its p50 and p99 serve the pipeline's latency ratios, and
// the CPU both its processes spend per paced package (one wake-up on each side) serves the
// pipeline's CPU per notification.
struct RawFigures {
    double p50_us = 0;
    double p99_us = 0;
    double cpu_us_per_package = 0;
} g_raw;

// ---- CPU time ------------------------------------------------------------------------------

double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double self_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

double process_cpu_seconds(pid_t pid) {
    return double(sensor::bench::cpu_ticks_in_stat_file("/proc/" + std::to_string(pid) + "/stat")) / double(::sysconf(_SC_CLK_TCK));
}

pid_t only_child() {
    for (int round = 0; round < 200; ++round) {
        std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
        pid_t pid = 0;
        if (children >> pid) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// ---- baseline: packages over a socketpair to this process from a child ----------------------

// A child process writes `packages` stamped packages to this one, `pause_us` apart (none when
// zero); `on_package` sees each as it is read. Returns the CPU seconds both processes spent.
template <typename OnPackage>
std::optional<double> hop_packages(int packages, int pause_us, OnPackage on_package) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    const double self_before = self_cpu_seconds();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[1]);
        std::array<char, kPackageBytes> package{};
        for (int i = 0; i < packages; ++i) {
            const int64_t stamp = sensor::bench::stamp_now();
            std::memcpy(package.data(), &stamp, sizeof stamp);
            for (size_t sent = 0; sent < package.size();) {
                const ssize_t n = ::write(fds[0], package.data() + sent, package.size() - sent);
                if (n <= 0) ::_exit(1);
                sent += size_t(n);
            }
            if (pause_us > 0) ::usleep(pause_us);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    std::array<char, kPackageBytes> package{};
    for (int i = 0; i < packages; ++i) {
        for (size_t got = 0; got < package.size();) {
            const ssize_t n = ::read(fds[1], package.data() + got, package.size() - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        int64_t stamp = 0;
        std::memcpy(&stamp, package.data(), sizeof stamp);
        on_package(i, stamp);
    }
    ::close(fds[1]);
    rusage child_usage{};
    ::wait4(child, nullptr, 0, &child_usage);
    return self_cpu_seconds() - self_before + cpu_seconds(child_usage);
}

void BM_RawProcessHop(benchmark::State& state) {
    for (auto _ : state) {
        // Paced like one headband's notifications (one wake-up per package on each side, each
        // finding the other side idle, as the pipeline's threads are between two instants):
        // latency and CPU. A faster pace keeps both sides warm and makes a hop look a third as
        // costly as it is.
        constexpr int kPaced = 600, kFlat = 50000;
        Latencies latency;
        const auto paced_cpu = hop_packages(kPaced, kNotificationPeriodUs,
                                            [&](int, int64_t stamp) { latency.us.push_back(stamp_age_us(stamp)); });
        // Back to back: the most the boundary carries.
        auto flat_start = std::chrono::steady_clock::now();
        const auto flat_cpu = hop_packages(kFlat + 1, 0, [&](int i, int64_t) {
            if (i == 0) flat_start = std::chrono::steady_clock::now();
        });
        if (!paced_cpu || !flat_cpu) {
            state.SkipWithError("socketpair");
            return;
        }
        const double flat = std::chrono::duration<double>(std::chrono::steady_clock::now() - flat_start).count();
        state.SetIterationTime(flat);
        state.SetItemsProcessed(int64_t(kFlat) * kSamplesPerPackage);
        g_raw.p50_us = double(latency.percentile(0.50));
        g_raw.p99_us = double(latency.percentile(0.99));
        g_raw.cpu_us_per_package = *paced_cpu * 1e6 / kPaced;
        state.counters["p50_us"] = g_raw.p50_us;
        state.counters["p99_us"] = g_raw.p99_us;
        state.counters["cpu_us_per_package"] = g_raw.cpu_us_per_package;
    }
}

// ---- the pipeline ------------------------------------------------------------------------------

// Share of the offered notifications delivered, per sensor count of this run.
std::vector<std::pair<int, double>> g_delivered_share;
bool g_print_threads = false;  // --threads
bool g_lsl = false;            // --lsl
bool g_capture = false;        // --capture
// CPU microseconds per notification (both processes, and the application's alone) per sensor
// count, without and with LSL.
struct CpuPerNotification {
    double both = 0;
    double app = 0;
};
std::map<int, std::vector<CpuPerNotification>> g_cpu_plain, g_cpu_lsl;  // per round
constexpr int kLslRounds = 3;

// One process's thread groups: switches and system calls per notification counted, and CPU
// as a share of one core (all the group's threads, and its busiest thread: a thread near 100 %
// is where the pipeline cannot go faster).
void print_thread_groups(const char* process, const std::map<std::string, sensor::bench::GroupFigures>& groups,
                         double notifications, double window_s) {
    std::printf("  %s threads [name xthreads: switches/ntf, calls/ntf, %% of a core, busiest thread's %%]:\n   ",
                process);
    for (const auto& [name, g] : groups) {
        if (g.switches == 0 && g.calls <= 0 && g.cpu_seconds == 0) continue;
        std::printf(" [%s x%d: %.2f, %.2f, %.0f%%, %.0f%%]", name.c_str(), g.threads, double(g.switches) / notifications,
                    g.calls < 0 ? -1.0 : double(g.calls) / notifications, 100 * g.cpu_seconds / window_s,
                    100 * g.busiest_cpu_seconds / window_s);
    }
    std::printf("\n");
}

// What the data callbacks saw during the measuring window.
struct Tally {
    std::mutex mutex;
    bool measuring = false;
    Latencies latency;
    int64_t samples = 0;  // every channel's samples of every kind
    int64_t lost = 0;     // placeholders of lost packages
    int64_t eeg_rows = 0;         // delivered EEG rows (channel 0, lost ones aside)
    bool counting = false;        // the window of switches and system calls
    int64_t counted_eeg_rows = 0;

    // Each EEG notification carries kRowsPerPackage rows.
    int64_t notifications() const { return eeg_rows / kRowsPerPackage; }
    int64_t counted_notifications() const { return counted_eeg_rows / kRowsPerPackage; }

    void add(const std::vector<sensor::SignalBatchPtr>& batches) {
        std::lock_guard lock(mutex);
        if (!measuring && !counting) return;
        for (const auto& batch : batches) {
            if (batch->getSignalKind() != sensor::SignalKind::NTF_EEG || batch->channelSamples().empty()) continue;
            const auto& first = batch->channelSamples()[0];
            const int64_t rows = std::count_if(first.begin(), first.end(), [](const auto& s) { return !s.isLost(); });
            (counting ? counted_eeg_rows : eeg_rows) += rows;
        }
        if (!measuring) return;
        for (const auto& batch : batches) {
            const auto& channels = batch->channelSamples();
            for (const auto& channel : channels) samples += int64_t(channel.size());
            if (channels.empty()) continue;
            const int64_t rows = std::max(batch->getSampleCount(), 1);
            for (const auto& sample : channels[0]) {
                lost += sample.isLost();
                // The first row of each package: the package's notification.
                if (batch->getSignalKind() == sensor::SignalKind::NTF_EEG && !sample.isLost() &&
                    sample.sampleIndex() % rows == 0)
                    latency.us.push_back(stamp_age_us(sample.rawData()));
            }
        }
    }
};

std::string headband_mac(int id) {
    char text[32];
    std::snprintf(text, sizeof text, "C0:4B:10:00:00:%02X", id);
    return text;
}

void run_pipeline(benchmark::State& state, bool lsl) {
    const int sensors = int(state.range(0));
    for (auto _ : state) {
        sensor::SpawnedWorkerLauncher::Options launch;
        launch.executable = std::filesystem::path(KIT_PIPELINE_WORKER_PATH);
        launch.env = {{sensor::bench::kSensorCountEnv, std::to_string(sensors)}};
        sensor::WorkerProxy::Options proxy_options;
        proxy_options.launcher = std::make_shared<sensor::SpawnedWorkerLauncher>(std::move(launch));
        auto proxy = std::make_shared<sensor::WorkerProxy>(std::move(proxy_options));
        sensor::device_hub::HubOptions hub_options;
        hub_options.port = sensor::device_hub::make_proxy_port(proxy);
        // Several hubs in one run: shut-down ends this hub's worker, not the kit's threads.
        hub_options.shutdown = {[] {}, [] { return false; }, [] {}, [] {}};
        auto hub = sensor::device_hub::HubAccess::create(std::move(hub_options));

        std::vector<sensor::DeviceSessionPtr> sessions;
        for (int round = 0; round < 10 && int(sessions.size()) < sensors; ++round) {
            hub->scan(1000);
            sessions.clear();
            for (int id = 1; id <= sensors; ++id)
                if (auto s = hub->getSensor(headband_mac(id))) sessions.push_back(s);
        }
        if (int(sessions.size()) < sensors) {
            state.SkipWithError("not every headband was found");
            hub->terminate();
            return;
        }
        Tally tally;
        std::vector<std::future<std::optional<bool>>> connects;
        for (auto& s : sessions) connects.push_back(s->asyncConnect());
        bool ready = true;
        for (auto& c : connects) ready = ready && c.get() == std::optional<bool>(true);
        for (auto& s : sessions) {
            s->setOnDataCallback([&tally](sensor::DeviceSession&, const auto& batches) { tally.add(batches); });
            ready = ready && s->init(10, 0) == std::optional<bool>(true) &&
                    s->setParam("EEG_SAMPLE_RATE", std::to_string(kTopEegRate)) == std::optional<std::string>("OK");
        }
        const auto capture_dir = std::filesystem::temp_directory_path() / ("kelvana_pipeline_" + std::to_string(::getpid()));
        for (size_t i = 0; g_capture && i < sessions.size(); ++i)
            ready = ready && sessions[i]->setParam("DEBUG_BLE_DATA_PATH",
                                                   (capture_dir / ("capture_" + std::to_string(i) + ".bin")).string()) ==
                                 std::optional<std::string>("OK");
        // With --lsl every session publishes from its data thread, as `kelvana stream --lsl` does.
        std::vector<std::shared_ptr<sensor::LslPublisher>> publishers;
        for (auto& s : sessions) {
            if (!lsl) break;
            std::string error;
            publishers.push_back(sensor::LslPublisher::publish(s, {}, &error));
            if (!publishers.back()) {
                state.SkipWithError(error.c_str());
                hub->terminate();
                return;
            }
        }
        const auto started = hub->multiStartDataNotification(sessions);
        for (auto& s : sessions)
            if (!started.at(s->BLEDevice().Address)) ready = ready && s->startDataNotification() == std::optional<bool>(true);
        const pid_t worker = only_child();
        if (!ready || worker == 0) {
            state.SkipWithError("the sensors did not start");
            hub->terminate();
            return;
        }

        std::this_thread::sleep_for(kWarmUp);
        const double app_before = self_cpu_seconds(), worker_before = process_cpu_seconds(worker);
        const auto window_start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(tally.mutex);
            tally.measuring = true;
        }
        std::this_thread::sleep_for(kWindow);
        {
            std::lock_guard lock(tally.mutex);
            tally.measuring = false;
        }
        const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
        const double app_cpu = self_cpu_seconds() - app_before, worker_cpu = process_cpu_seconds(worker) - worker_before;

        // Thread switches and system calls, in a window of their own.
        std::map<std::string, sensor::bench::GroupFigures> app_groups, worker_groups;
        const auto count_start = std::chrono::steady_clock::now();
        {
            sensor::bench::ThreadWindow app_window(::getpid()), worker_window(worker);
            {
                std::lock_guard lock(tally.mutex);
                tally.counting = true;
            }
            std::this_thread::sleep_for(kCountWindow);
            {
                std::lock_guard lock(tally.mutex);
                tally.counting = false;
            }
            app_groups = app_window.since();
            worker_groups = worker_window.since();
        }
        const double count_window = std::chrono::duration<double>(std::chrono::steady_clock::now() - count_start).count();
        const auto app_counts = sensor::bench::total_of(app_groups), worker_counts = sensor::bench::total_of(worker_groups);
        const int64_t app_switches = app_counts.switches, worker_switches = worker_counts.switches;
        const int64_t app_calls = app_counts.calls, worker_calls = worker_counts.calls;

        hub->multiStopDataNotification(sessions);
        for (auto& s : sessions) s->disconnect();
        publishers.clear();
        hub->terminate();
        std::error_code ignored;
        std::filesystem::remove_all(capture_dir, ignored);

        std::lock_guard lock(tally.mutex);
        state.SetIterationTime(window);
        state.SetItemsProcessed(tally.samples);
        const double p50 = double(tally.latency.percentile(0.50)), p99 = double(tally.latency.percentile(0.99));
        const double app_pct = 100.0 * app_cpu / window / sensors, worker_pct = 100.0 * worker_cpu / window / sensors;
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
        state.counters["p50_x_raw"] = g_raw.p50_us > 0 ? p50 / g_raw.p50_us : 0;
        state.counters["p99_x_raw"] = g_raw.p99_us > 0 ? p99 / g_raw.p99_us : 0;
        state.counters["p99_x_goal"] = p99 / kGoalP99Us;
        state.counters["app_cpu_pct_per_sensor"] = app_pct;
        state.counters["worker_cpu_pct_per_sensor"] = worker_pct;
        state.counters["cpu_x_goal"] = (app_pct + worker_pct) / kGoalCpuPctPerSensor;
        // CPU per notification (both processes) in bare hops of the same machine: how many
        // cross-process wake-ups' worth one notification costs.
        const double notifications_per_s = double(kTopEegRate) / kRowsPerPackage;  // per sensor
        const double cpu_us_per_notification = (app_pct + worker_pct) / 100.0 * 1e6 / notifications_per_s;
        state.counters["cpu_us_per_notification"] = cpu_us_per_notification;
        (lsl ? g_cpu_lsl : g_cpu_plain)[sensors].push_back(
            {cpu_us_per_notification, app_pct / 100.0 * 1e6 / notifications_per_s});
        // In bare hops, both processes and each (0 without a baseline in the run).
        const auto in_hops = [](double pct) {
            const double us = pct / 100.0 * 1e6 / (double(kTopEegRate) / kRowsPerPackage);
            return g_raw.cpu_us_per_package > 0 ? us / g_raw.cpu_us_per_package : 0;
        };
        state.counters["cpu_x_raw_hop"] = in_hops(app_pct + worker_pct);
        state.counters["app_cpu_x_raw_hop"] = in_hops(app_pct);
        state.counters["worker_cpu_x_raw_hop"] = in_hops(worker_pct);
        state.counters["lost"] = double(tally.lost);
        state.counters["notifications"] = double(tally.notifications());
        const double counted = double(std::max<int64_t>(tally.counted_notifications(), 1));
        if (g_print_threads) {
            std::printf("%d sensors, %.0f notifications counted\n", sensors, counted);
            print_thread_groups("application", app_groups, counted, count_window);
            print_thread_groups("worker", worker_groups, counted, count_window);
        }
        state.counters["switches_per_ntf"] = double(app_switches + worker_switches) / counted;
        state.counters["app_switches_per_ntf"] = double(app_switches) / counted;
        state.counters["worker_switches_per_ntf"] = double(worker_switches) / counted;
        if (app_calls >= 0 && worker_calls >= 0) {
            state.counters["syscalls_per_ntf"] = double(app_calls + worker_calls) / counted;
            state.counters["app_syscalls_per_ntf"] = double(app_calls) / counted;
            state.counters["worker_syscalls_per_ntf"] = double(worker_calls) / counted;
        }
        const double offered = window * sensors * notifications_per_s;
        const double delivered_share = double(tally.notifications()) / offered;
        state.counters["delivered_share"] = delivered_share;
        g_delivered_share.emplace_back(sensors, delivered_share);
        // Every headband offers the same rate: a per-sensor figure below the small runs'
        // means the pipeline no longer keeps up (its backlog then shows in the latency).
        state.counters["ksamples_s_per_sensor"] = double(tally.samples) / window / sensors / 1000.0;
    }
}

void BM_Pipeline(benchmark::State& state) { run_pipeline(state, false); }
void BM_PipelineLsl(benchmark::State& state) { run_pipeline(state, true); }

// Before any session is published: the stand-in liblsl unless one is named, with its
// journal of pushed values off (it would grow through the run); it still copies each chunk.
bool prepare_lsl() {
    if (!std::getenv("KELVANA_LSL_LIBRARY")) ::setenv("KELVANA_LSL_LIBRARY", KIT_PIPELINE_LSL_STUB, 1);
    const std::string reason = sensor::LslPublisher::unavailableReason();
    if (!reason.empty()) {
        std::fprintf(stderr, "--lsl: %s\n", reason.c_str());
        return false;
    }
    const char* library = std::getenv("KELVANA_LSL_LIBRARY");
    void* stub = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    auto record = stub ? reinterpret_cast<void (*)(int32_t)>(::dlsym(stub, "lsl_stub_record_data")) : nullptr;
    if (record) record(0);
    std::printf("--lsl: %s%s\n", library, record ? " (the stand-in liblsl, its journal off)" : "");
    return true;
}

// CPU per notification with LSL as a multiple of the same sensor count's without: each round's
// pair, and the median of the rounds.
void print_lsl_ratios() {
    if (g_cpu_lsl.empty()) return;
    std::printf("\nCPU per notification with LSL, as a multiple of the same round's without (both processes; the "
                "application alone):\n");
    for (const auto& [sensors, with] : g_cpu_lsl) {
        const auto& plain = g_cpu_plain[sensors];
        std::vector<double> both, app;
        for (size_t i = 0; i < with.size() && i < plain.size(); ++i) {
            if (plain[i].both <= 0 || plain[i].app <= 0) continue;
            both.push_back(with[i].both / plain[i].both);
            app.push_back(with[i].app / plain[i].app);
            std::printf("  %d sensors, round %zu: %.1f -> %.1f us = %.3fx; %.1f -> %.1f us = %.3fx\n", sensors, i + 1,
                        plain[i].both, with[i].both, both.back(), plain[i].app, with[i].app, app.back());
        }
        if (both.empty()) continue;
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("  %d sensors, median of %zu rounds: %.3fx; %.3fx\n", sensors, both.size(), median(both),
                    median(app));
    }
}

}  // namespace

constexpr std::array kSensorCounts = {1, 2, 4, 8, 16, 64, 128};

// Takes this benchmark's own options out of argv: the sensor counts to run (all when none are
// named) and whether to print per-thread figures. Returns false on a malformed list.
bool take_own_options(int& argc, char** argv, std::vector<int>& sensor_counts) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--threads") {
            g_print_threads = true;
        } else if (arg == "--lsl") {
            g_lsl = true;
        } else if (arg == "--capture") {
            g_capture = true;
        } else if (arg.rfind("--sensors=", 0) == 0) {
            std::string_view list = arg.substr(std::string_view("--sensors=").size());
            while (!list.empty()) {
                const auto comma = list.find(',');
                const auto item = list.substr(0, comma);
                int n = 0;
                const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), n);
                if (error != std::errc() || end != item.data() + item.size() || n < 1 || n > 255) {
                    std::fprintf(stderr, "--sensors: '%.*s' is not a sensor count (1-255)\n", int(item.size()),
                                 item.data());
                    return false;
                }
                sensor_counts.push_back(n);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (sensor_counts.empty()) {
                std::fprintf(stderr, "--sensors: no sensor count given\n");
                return false;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (sensor_counts.empty()) sensor_counts.assign(kSensorCounts.begin(), kSensorCounts.end());
    return true;
}

// Where the pipeline stops keeping up: the first sensor count that delivers less than
// kKeepingUp of the notifications offered.
void print_keeping_up() {
    if (g_delivered_share.empty()) return;
    std::printf("\nKeeping up (at least %.0f %% of the offered notifications delivered):", 100 * kKeepingUp);
    for (const auto& [sensors, share] : g_delivered_share) std::printf(" %d: %.3f", sensors, share);
    const auto behind = std::find_if(g_delivered_share.begin(), g_delivered_share.end(),
                                     [](const auto& run) { return run.second < kKeepingUp; });
    if (behind == g_delivered_share.end())
        std::printf("\n  keeps up at every sensor count run, up to %d\n", g_delivered_share.back().first);
    else
        std::printf("\n  falls behind at %d sensors\n", behind->first);
}

int main(int argc, char** argv) {
    sensor::TraceLog::set_log_dir(std::nullopt, false);  // no log files from a benchmark
    std::vector<int> sensor_counts;
    if (!take_own_options(argc, argv, sensor_counts)) return 2;
    benchmark::RegisterBenchmark("BM_RawProcessHop", BM_RawProcessHop)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (g_lsl && !prepare_lsl()) return 2;
    // With --lsl each count's two runs follow each other, round after round, so both meet the
    // same machine; which goes first alternates, since a later run in this process costs more.
    const auto add = [](const char* name, void (*fn)(benchmark::State&), int n) {
        benchmark::RegisterBenchmark(name, fn)->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for (const int n : sensor_counts) {
        if (!g_lsl) add("BM_Pipeline", BM_Pipeline, n);
        for (int round = 0; g_lsl && round < kLslRounds; ++round) {
            if (round % 2 == 1) add("BM_PipelineLsl", BM_PipelineLsl, n);
            add("BM_Pipeline", BM_Pipeline, n);
            if (round % 2 == 0) add("BM_PipelineLsl", BM_PipelineLsl, n);
        }
    }

    auto options = sensor::bench::RatioOptions::per_item("BM_RawProcessHop", "samples");
    for (const char* counter :
         {"cpu_us_per_package", "cpu_x_raw_hop", "app_cpu_x_raw_hop", "worker_cpu_x_raw_hop", "switches_per_ntf",
          "app_switches_per_ntf", "worker_switches_per_ntf", "syscalls_per_ntf", "app_syscalls_per_ntf",
          "worker_syscalls_per_ntf", "p50_us", "p99_us", "p99_x_goal", "lost", "ksamples_s_per_sensor",
          "delivered_share"})
        options.show(counter);
    for (const int n : sensor_counts)
        options.name_arg(std::to_string(n), std::to_string(n) + " sensors at 1000 Hz EEG");
    const int rc = sensor::bench::run_with_ratios(argc, argv, options);
    print_keeping_up();
    print_lsl_ratios();
    return rc;
}
