#pragma once
// The worker executable in a child process over private socketpair channels.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sensor/app/worker_proxy/worker_launcher.h"

namespace sensor {

class SpawnedWorkerLauncher final : public WorkerLauncher {
public:
    struct Options {
        // The worker executable; found beside the kit's library when absent.
        std::optional<std::filesystem::path> executable;
        // Variables set on top of the application's environment.
        std::vector<std::pair<std::string, std::string>> env;
    };

    SpawnedWorkerLauncher() = default;
    explicit SpawnedWorkerLauncher(Options options) : _options(std::move(options)) {}

    std::unique_ptr<WorkerChannelSet> open_channels(const ChannelBounds& bounds) override;

private:
    Options _options;
};

}  // namespace sensor
