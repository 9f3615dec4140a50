#pragma once
// Capture files for the hub's replay tests, in a fresh folder removed afterwards.
#include <filesystem>
#include <string>

#include <unistd.h>

#include "tests/support/capture_builder.h"

namespace sensor::testing {

class ReplayFolder {
public:
    ReplayFolder() {
        static std::atomic<int> counter{0};
        _dir = std::filesystem::temp_directory_path() /
               ("hub_replay_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(_dir);
    }
    ~ReplayFolder() {
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    std::string write(const std::string& name, const capture_fixture::CaptureBuilder& b) const {
        const auto p = path(name);
        b.write(p);
        return p;
    }
    std::string path(const std::string& name) const { return (_dir / name).string(); }
    const std::filesystem::path& dir() const { return _dir; }

private:
    std::filesystem::path _dir;
};

inline constexpr std::uint64_t kT0 = 1'700'000'000'000;

// A capture of `mac` with a configuration and data records at the given offsets from kT0.
inline capture_fixture::CaptureBuilder capture_of(const std::string& mac, std::initializer_list<std::uint64_t> data_at) {
    capture_fixture::CaptureBuilder c;
    c.config(kT0, capture_fixture::replay_config(mac));
    std::uint16_t index = 0;
    for (auto at : data_at) c.data(kT0 + at, capture_fixture::eeg_package_8bit(index++, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    return c;
}

}  // namespace sensor::testing
