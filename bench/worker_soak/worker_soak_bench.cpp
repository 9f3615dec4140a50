// Soak run: simulated headbands stream for minutes while every link is dropped at the worker
// every 20 s and the worker process is killed every 2 minutes. Printed as ratios of counts
// taken in the same run:
//   delivered / sent while live   samples per channel the data callbacks got, against those
//                                 the sensors sent while their links were up (each stream's
//                                 index span from its first delivered sample to its last:
//                                 indices run without a hole while a link is up)
//                                 goal >= 0.999
//   captured / delivered          samples per channel the captures decode to (first files
//                                 and their continuations), against those delivered; goal 1.0
//   memory end / after 1 minute   this process's resident memory; goal <= 1.05
//                                 (beside it, for where a growth lies: the heap's bytes in
//                                 use and held by malloc, the threads, and the log records held
//                                 for log files not open, at the same times)
//   --seconds=600 --sensors=8 --drop-every=20 --kill-every=120 --kill-signal=9
//   --streams   also lists, per device, kind and cause, the samples only the captures or only the
//               deliveries hold (SOAK_STREAM_DETAIL=1: every such stream's index runs); what it
//               keeps per stream grows the memory measured, so the memory figures go without it
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/kit_pipeline/pipeline_stamp.h"
#include "bench/worker_soak/stream_tally.h"
#include "kelvana/device_hub.h"
#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "tests/support/records_csv.h"
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/capture/capture_export/capture_to_csv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Settings {
    int seconds = 600;
    int sensors = 8;
    int drop_every = 20;
    int kill_every = 120;
    int kill_signal = SIGKILL;
    bool streams = false;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view key) -> std::optional<int> {
            if (!arg.starts_with(key)) return std::nullopt;
            return std::atoi(std::string(arg.substr(key.size())).c_str());
        };
        if (arg == "--streams") s.streams = true;
        else if (auto v = value("--seconds=")) s.seconds = *v;
        else if (auto v = value("--sensors=")) s.sensors = *v;
        else if (auto v = value("--drop-every=")) s.drop_every = *v;
        else if (auto v = value("--kill-every=")) s.kill_every = *v;
        else if (auto v = value("--kill-signal=")) s.kill_signal = *v;
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    return s;
}

long resident_kib_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// What the resident memory is made of, where it can be told apart.
struct MemoryFigures {
    long resident_kib = 0;
    std::size_t heap_in_use = 0;  // bytes malloc has handed out and not had back
    std::size_t heap_held = 0;    // bytes malloc holds from the system, in use or not
    long threads = 0;
    std::size_t log_records = 0;  // the startup buffer's and every device buffer's
    std::size_t startup_records = 0;

    static MemoryFigures now() {
        MemoryFigures m;
        m.resident_kib = resident_kib_now();
        const struct mallinfo2 info = ::mallinfo2();
        m.heap_in_use = info.uordblks + info.hblkhd;
        m.heap_held = info.arena + info.hblkhd;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++m.threads;
        m.startup_records = sensor::detail::startup_buffer_size();
        m.log_records = m.startup_records;
        for (const auto& mac : sensor::TraceLog::registered_profiles())
            m.log_records += sensor::detail::profile_buffer_size(mac).value_or(0);
        return m;
    }
};

pid_t the_worker() {
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
}

// Per device and kind: channel 0's samples, split into streams where the index starts again.
struct Counts {
    std::mutex mutex;
    struct Kind {
        int64_t delivered = 0;       // samples that carry data
        int64_t sent_before = 0;     // index spans of the finished streams
        int64_t first_index = 0;     // of the current stream
        int64_t last_index = -1;     // in the current stream (-1: none yet)
        int64_t span() const { return last_index < 0 ? 0 : last_index - first_index + 1; }
    };
    std::map<std::string, std::map<int, Kind>> devices;

    void add(const std::string& mac, const sensor::SignalBatch& batch) {
        if (batch._channelSamples.empty()) return;
        std::lock_guard lock(mutex);
        auto& kind = devices[mac][static_cast<int>(batch._signalKind)];
        for (const auto& sample : batch._channelSamples.front()) {
            if (sample._sampleIndex <= kind.last_index) {
                kind.sent_before += kind.span();
                kind.last_index = -1;
            }
            if (kind.last_index < 0) kind.first_index = sample._sampleIndex;
            kind.last_index = sample._sampleIndex;
            kind.delivered += !sample._isLost;
        }
    }
    // Per kind over every device: delivered and sent while live, for a look at where a shortfall is.
    std::map<int, std::pair<int64_t, int64_t>> by_kind() {
        std::lock_guard lock(mutex);
        std::map<int, std::pair<int64_t, int64_t>> out;
        for (auto& [mac, kinds] : devices)
            for (auto& [k, kind] : kinds) {
                out[k].first += kind.delivered;
                out[k].second += kind.sent_before + kind.span();
            }
        return out;
    }
    std::pair<int64_t, int64_t> delivered_and_sent() {
        std::lock_guard lock(mutex);
        int64_t delivered = 0, sent = 0;
        for (auto& [mac, kinds] : devices)
            for (auto& [k, kind] : kinds) {
                delivered += kind.delivered;
                sent += kind.sent_before + kind.span();
            }
        return {delivered, sent};
    }
};

// Samples per channel of every kind a capture decodes to: its CSV's parsed rows.
int64_t samples_in_capture(const std::string& capture) {
    const std::string csv = capture + ".csv";
    try {
        sensor::capture_export::capture_export(capture, csv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export of %s failed: %s\n", capture.c_str(), e.what());
        return 0;
    }
    int64_t total = 0;
    std::ifstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        // timestamp,mac,parsed,,KIND,rate,channels,lost,"[n, n, ...]" (or [n]),first
        if (line.find(",parsed,") == std::string::npos) continue;
        const auto fields = kelvana_test::records_csv_fields(line);
        if (fields.size() >= 9 && fields[2] == "parsed" && fields[8].size() > 1) total += std::atoll(fields[8].c_str() + 1);
    }
    fs::remove(csv);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    sensor::TraceLog::set_log_dir(std::nullopt, false);
    const fs::path dir = fs::temp_directory_path() / ("kelvana_worker_soak_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    sensor::SpawnedWorkerLauncher::Options launch;
    launch.executable = fs::path(SOAK_WORKER_PATH);
    launch.env = {{sensor::bench::kSensorCountEnv, std::to_string(settings.sensors)}, {"KELVANA_SIM_SCENARIO", ""}};
    sensor::WorkerProxy::Options proxy_options;
    proxy_options.launcher = std::make_shared<sensor::SpawnedWorkerLauncher>(std::move(launch));
    auto proxy = std::make_shared<sensor::WorkerProxy>(std::move(proxy_options));
    sensor::device_hub::HubOptions hub_options;
    hub_options.port = sensor::device_hub::make_proxy_port(proxy);
    auto hub = sensor::device_hub::HubAccess::create(std::move(hub_options));

    std::vector<sensor::DeviceSessionPtr> sessions;
    for (int round = 0; round < 10 && int(sessions.size()) < settings.sensors; ++round) {
        sessions.clear();
        for (const auto& d : hub->scan(2000)) sessions.push_back(hub->getSensor(d.Address));
    }
    std::printf("soak: %zu sensors, %d s, links dropped every %d s, worker ended by signal %d every %d s\n",
                sessions.size(), settings.seconds, settings.drop_every, settings.kill_signal, settings.kill_every);
    auto counts = std::make_shared<Counts>();
    auto tally = settings.streams ? std::make_shared<soak::StreamTally>() : nullptr;
    std::vector<std::string> captures;
    for (size_t i = 0; i < sessions.size(); ++i) {
        auto& s = sessions[i];
        const std::string mac = s->BLEDevice().Address;
        s->setOnDataCallback([counts, tally, mac](sensor::DeviceSession&, const std::vector<sensor::SignalBatchPtr>& batches) {
            for (const auto& b : batches) {
                counts->add(mac, *b);
                if (tally) tally->add(mac, *b);
            }
        });
        if (s->connect() != std::optional<bool>(true) || s->init(10, 0) != std::optional<bool>(true)) {
            std::fprintf(stderr, "%s: not connected\n", mac.c_str());
            return 1;
        }
        captures.push_back((dir / ("soak_" + std::to_string(i) + ".bin")).string());
        s->setParam("DEBUG_BLE_DATA_PATH", captures.back());
    }
    hub->multiStartDataNotification(sessions);

    const auto started = Clock::now();
    MemoryFigures after_minute;
    int drops = 0, kills = 0;
    for (int t = 1; t <= settings.seconds; ++t) {
        std::this_thread::sleep_until(started + std::chrono::seconds(t));
        if (t == std::min(60, settings.seconds)) after_minute = MemoryFigures::now();
        // Ends 10 s after each full period, apart from the drops.
        if (settings.kill_every > 10 && t > settings.kill_every && t % settings.kill_every == 10) {
            if (const pid_t worker = the_worker(); worker > 0 && ::kill(worker, settings.kill_signal) == 0) ++kills;
        } else if (settings.drop_every > 0 && t % settings.drop_every == 0) {
            for (const auto& s : sessions)
                proxy->send_command(sensor::QueueMessage{{"type", "force_link_drop"}, {"device_mac", s->BLEDevice().Address}});
            ++drops;
        }
        if (t % 60 == 0) {
            const auto [delivered, sent] = counts->delivered_and_sent();
            const MemoryFigures m = MemoryFigures::now();
            std::printf("  %4d s: %lld samples delivered, %lld sent while live, %ld KiB resident, %zu KiB heap in use, "
                        "%ld threads\n",
                        t, (long long)delivered, (long long)sent, m.resident_kib, m.heap_in_use / 1024, m.threads);
            std::fflush(stdout);
        }
    }
    // Counted before the stop; what the stop still delivers is counted and captured alike.
    for (const auto& s : sessions) s->stopDataNotification();
    const auto [delivered, sent] = counts->delivered_and_sent();
    const MemoryFigures at_end = MemoryFigures::now();
    for (const auto& [kind, figures] : counts->by_kind())
        std::printf("  kind %2d: %lld delivered, %lld sent while live\n", kind, (long long)figures.first,
                    (long long)figures.second);
    for (const auto& s : sessions) s->disconnect();
    // The worker's orderly end finalises every capture; the conversion below needs the kit's
    // shared loop, which the hub's terminate stops, so that comes last.
    proxy->stop();

    int64_t captured = 0;
    size_t files = 0;
    std::uintmax_t bytes = 0;
    soak::CapturedStreams captured_streams;
    for (const auto& first : captures) {
        std::vector<std::string> all = {first};
        for (const auto& next : sensor::capture_continuations(first)) all.push_back(next);
        if (tally) soak::tally_captures(all, captured_streams);
        for (const auto& file : all) {
            std::error_code ec;
            bytes += fs::file_size(file, ec);
            captured += samples_in_capture(file);
            ++files;
        }
    }
    if (tally) {
        std::printf("samples only the captures or only the deliveries hold, per device and cause:\n");
        const int64_t differing = soak::report_differences(tally->take(), captured_streams);
        std::printf("  in all: %lld\n", (long long)differing);
    }
    hub->terminate();
    if (!std::getenv("SOAK_KEEP_CAPTURES")) fs::remove_all(dir);
    else std::printf("captures kept in %s\n", dir.c_str());

    std::printf("link drops %d, worker ends %d, capture files %zu (%ju bytes)\n", drops, kills, files, bytes);
    std::printf("delivered / sent while live:   %.6f  (%lld / %lld; goal >= 0.999)\n",
                sent ? double(delivered) / double(sent) : 0.0, (long long)delivered, (long long)sent);
    std::printf("captured / delivered:          %.6f  (%lld / %lld; goal 1.0)\n",
                delivered ? double(captured) / double(delivered) : 0.0, (long long)captured, (long long)delivered);
    const auto ratio = [](double end, double minute) { return minute > 0 ? end / minute : 0.0; };
    std::printf("memory end / after 1 minute:   %.4f  (%ld KiB / %ld KiB; goal <= 1.05)\n",
                ratio(at_end.resident_kib, after_minute.resident_kib), at_end.resident_kib, after_minute.resident_kib);
    std::printf("  heap in use:                 %.4f  (%zu / %zu bytes)\n",
                ratio(at_end.heap_in_use, after_minute.heap_in_use), at_end.heap_in_use, after_minute.heap_in_use);
    std::printf("  heap held by malloc:         %.4f  (%zu / %zu bytes)\n",
                ratio(at_end.heap_held, after_minute.heap_held), at_end.heap_held, after_minute.heap_held);
    std::printf("  threads:                     %.4f  (%ld / %ld)\n", ratio(at_end.threads, after_minute.threads),
                at_end.threads, after_minute.threads);
    std::printf("  log records held:            %.4f  (%zu / %zu; the startup buffer's %zu / %zu)\n",
                ratio(at_end.log_records, after_minute.log_records), at_end.log_records, after_minute.log_records,
                at_end.startup_records, after_minute.startup_records);
    return 0;
}
