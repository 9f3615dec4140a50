#include "sensor/app/worker_proxy/spawned_worker.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "sensor/app/worker_proxy/worker_proxy.h"
#include "sensor/base/platform_os/private_dir.h"
#include "sensor/base/platform_os/utf8_path.h"

namespace sensor {
namespace {

constexpr std::chrono::milliseconds kReapPoll{2};
// After SIGKILL the process is gone at once; this only covers the reaping.
constexpr std::chrono::milliseconds kKillReap{500};

// A fresh owner-only directory with an unpredictable name for the worker's temporary
// captures: what a worker that died leaves there is the application's to put in place.
std::string make_capture_root() {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    try {
        // In UTF-8, as the kit's paths are: the worker gets it on its command line.
        const auto made = make_private_dir(ec ? std::filesystem::path("/tmp") : tmp, "kelvana-worker-").u8string();
        return std::string(made.begin(), made.end());
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "cannot make the worker's capture directory");
    }
}

class SpawnedWorkerHandle final : public WorkerHandle {
public:
    SpawnedWorkerHandle(WorkerProcess process, std::string capture_root, std::string program)
        : _process(std::move(process)), _capture_root(std::move(capture_root)), _program(std::move(program)) {}

    std::optional<std::string> capture_root() override { return _capture_root; }
    std::string program() override { return _program; }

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
        return _process.end_description();
    }

    bool could_not_run() override {
        std::lock_guard lock(_mutex);
        return !_process.alive() && _process.could_not_run();
    }

private:
    std::mutex _mutex;
    WorkerProcess _process;
    const std::string _capture_root;
    const std::string _program;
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
        std::string root = make_capture_root();
        WorkerProcess::Options spawn_options{*executable, _options.env, root};
        try {
            return std::make_shared<SpawnedWorkerHandle>(WorkerProcess::spawn(spawn_options, _channels, log),
                                                         std::move(root), utf8_from_path(*executable));
        } catch (const std::system_error& e) {
            std::error_code ec;
            std::filesystem::remove(root, ec);
            throw std::system_error(e.code(), "Worker process " + std::string(WorkerProxy::kWorkerNotStarted) + ": " +
                                                  executable->string());
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(root, ec);
            throw;
        }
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
