#include "tools/kelvana/command_options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <kelvana/trace_log.h>

#include "sensor/base/platform_os/utf8_path.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/console.h"
#include "tools/kelvana/sim_setting.h"

namespace kelvana {

std::optional<std::string> capture_dir_problem(const std::string& dir) {
    std::error_code ec;
    const std::filesystem::path folder = sensor::path_from_utf8(dir);
    std::filesystem::create_directories(folder, ec);
    if (std::error_code is_not; !std::filesystem::is_directory(folder, is_not))
        return std::filesystem::exists(folder, is_not)
                   ? fmt::format("capture directory {} is a file, not a directory", dir)
                   : fmt::format("capture directory {} cannot be made ({})", dir, ec.message());
    // Captures are written as the devices close, at the end of the run: find out now.
    const auto probe = folder / (".kelvana-write-check-" + std::to_string(process_id()));
#ifdef _WIN32
    std::FILE* f = ::_wfopen(probe.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(probe.c_str(), "wb");
#endif
    if (!f) return fmt::format("capture directory is not writable: {} ({})", dir, std::strerror(errno));
    std::fclose(f);
    std::filesystem::remove(probe, ec);
    return std::nullopt;
}

bool apply_log_dir(const std::string& command, const std::string& dir) {
    using sensor::TraceLog;
    if (dir.empty()) return true;
    std::error_code ignored;
    std::filesystem::create_directories(sensor::path_from_utf8(dir), ignored);
    TraceLog::set_log_dir(dir, true);
    // A directory that cannot be made is refused and the logs stay where they were.
    if (std::error_code ec;
        !std::filesystem::equivalent(sensor::path_from_utf8(TraceLog::get_log_dir()), sensor::path_from_utf8(dir), ec)) {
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
