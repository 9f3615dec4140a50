#include "tools/kelvana/command_options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <kelvana/trace_log.h>

#include "tools/kelvana/command.h"
#include "tools/kelvana/sim_setting.h"

namespace kelvana {

std::optional<std::string> capture_dir_problem(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (std::error_code is_not; !std::filesystem::is_directory(dir, is_not))
        return std::filesystem::exists(dir, is_not)
                   ? fmt::format("capture directory {} is a file, not a directory", dir)
                   : fmt::format("capture directory {} cannot be made ({})", dir, ec.message());
    // Captures are written as the devices close, at the end of the run: find out now.
    const auto probe = std::filesystem::path(dir) / (".kelvana-write-check-" + std::to_string(::getpid()));
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) return fmt::format("capture directory is not writable: {} ({})", dir, std::strerror(errno));
    std::fclose(f);
    std::filesystem::remove(probe, ec);
    return std::nullopt;
}

bool apply_log_dir(const std::string& command, const std::string& dir) {
    using sensor::TraceLog;
    if (dir.empty()) return true;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    TraceLog::set_log_dir(dir, true);
    // A directory that cannot be made is refused and the logs stay where they were.
    if (std::error_code ec; !std::filesystem::equivalent(TraceLog::get_log_dir(), dir, ec)) {
        fmt::print(stderr, "kelvana {}: cannot write logs in {}\n", command, dir);
        return false;
    }
    // The common log is written while debug is on. With debug already on the file is open
    // now; turning it on again would start a second file.
    if (!TraceLog::debug_enabled()) TraceLog::set_debug_enabled(true);
    const auto common = TraceLog::get_controller_log_path();
    if (!common) {
        fmt::print(stderr, "kelvana {}: cannot write logs in {}\n", command, dir);
        return false;
    }
    fmt::print("log files: {} (common log {}, and one per device)\n", dir, *common);
    return true;
}

std::optional<int> refuse_bad_sim_setting(const std::string& command) {
    const auto problem = sim_setting_problem();
    if (!problem) return std::nullopt;
    fmt::print(stderr, "kelvana {}: {}\n", command, *problem);
    return kExitUsage;
}

}  // namespace kelvana
