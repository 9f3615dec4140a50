#include "tools/kelvana/command_options.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <kelvana/trace_log.h>

#include "tools/kelvana/command.h"
#include "tools/kelvana/sim_setting.h"

namespace kelvana {

CLI::Validator whole_seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error == std::errc::invalid_argument || stop != end)
                return fmt::format("\"{}\" is not a whole number of seconds", text);
            if (error == std::errc::result_out_of_range || value < 1 || value > kMaxSeconds)
                return fmt::format("{} s is out of range: 1 to {} (a day)", text, kMaxSeconds);
            return {};
        },
        fmt::format("SECONDS (1 to {})", kMaxSeconds));
}

void add_log_dir_option(CLI::App& command, std::string& dir) {
    command.add_option("--log-dir", dir,
                       "write the kit's logs into this directory: the common log and one log per device "
                       "(default: no log files)");
}

std::optional<std::string> capture_dir_problem(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec))
        return fmt::format("capture directory {} cannot be made{}", dir, ec ? " (" + ec.message() + ")" : "");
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
