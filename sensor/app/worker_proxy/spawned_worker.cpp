#include "sensor/app/worker_proxy/spawned_worker.h"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace sensor {
namespace {

constexpr std::chrono::milliseconds kReapPoll{2};
// After SIGKILL the process is gone at once; this only covers the reaping.
constexpr std::chrono::milliseconds kKillReap{500};

class SpawnedWorkerHandle final : public WorkerHandle {
public:
    explicit SpawnedWorkerHandle(WorkerProcess process) : _process(std::move(process)) {}

    bool alive() override {
        std::lock_guard lock(_mutex);
        return _process.alive();
    }

    // Polls rather than blocking under the lock, so another thread can look at the
    // process while this one waits.
    bool join(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!alive()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kReapPoll);
        }
    }

    void terminate() override {
        std::lock_guard lock(_mutex);
        _process.terminate();
    }

    void release() override {
        if (alive()) throw std::runtime_error("Cannot close a worker process while it is still running");
    }

    void abandon() override {
        {
            std::lock_guard lock(_mutex);
            _process.kill();
        }
        join(kKillReap);
    }

    std::string exit_description() override {
        std::lock_guard lock(_mutex);
        if (_process.alive()) return "still running";
        if (auto status = _process.exit_status()) return "exit status " + std::to_string(*status);
        if (auto signal = _process.term_signal()) return "signal " + std::to_string(*signal);
        return "exit status unknown";
    }

private:
    std::mutex _mutex;
    WorkerProcess _process;
};

class SpawnedChannelSet final : public WorkerChannelSet {
public:
    SpawnedChannelSet(WorkerChannels channels, SpawnedWorkerLauncher::Options options)
        : _channels(std::move(channels)), _options(std::move(options)) {
        commands = _channels.commands;
        results = _channels.results;
        data = _channels.data;
    }

    std::shared_ptr<WorkerHandle> start_worker(const WorkerLogSettings& log) override {
        const auto executable = find_worker_executable(_options.executable);
        if (!executable) throw std::runtime_error(std::string("worker executable not found: ") + kWorkerExecutableName);
        WorkerProcess::Options spawn_options{*executable, _options.env};
        return std::make_shared<SpawnedWorkerHandle>(WorkerProcess::spawn(spawn_options, _channels, log));
    }

private:
    WorkerChannels _channels;
    SpawnedWorkerLauncher::Options _options;
};

}  // namespace

std::unique_ptr<WorkerChannelSet> SpawnedWorkerLauncher::open_channels(const ChannelBounds& bounds) {
    // The result loop reads the data channel's socket itself: no reader thread between them.
    return std::make_unique<SpawnedChannelSet>(WorkerChannels::create(bounds, ReaderDrive::by_owner), _options);
}

}  // namespace sensor
