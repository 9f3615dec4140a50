// The four process-wide settings and the default names of the kit's files.
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/base/trace_log/process_environment.h"
#include "kelvana/trace_log.h"
#include "sensor/base/trace_log/trace_log_state.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"
#include <system_error>

namespace sensor::trace_log_detail {

TraceLogState::TraceLogState()
    : log_dir(default_log_dir()), common_queue(std::make_shared<RecordQueue>(LOG_QUEUE_MAXSIZE)) {}

// Created on first use and never deleted, so the reference stays valid during process exit, when
// the registered handler calls TraceLog::stop().
TraceLogState& state() {
    static TraceLogState* const instance = [] {
        auto* created = new TraceLogState();
        std::atexit([] { TraceLog::stop(); });
        return created;
    }();
    return *instance;
}

std::string current_log_dir() {
    auto& s = state();
    // dir_mutex covers only the directory text, and the caller gets a copy. Readers therefore need
    // not wait for config_mutex, which set_log_dir holds while it works on the disk.
    std::lock_guard lock(s.dir_mutex);
    return s.log_dir;
}

namespace {

void store_log_dir(std::string dir) {
    auto& s = state();
    std::lock_guard lock(s.dir_mutex);
    s.log_dir = std::move(dir);
}

#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
// Elsewhere a backslash is an ordinary file-name character, and stripping it would name a
// different directory.
constexpr bool kBackslashSeparates = false;
#endif

// Absolute and normal: resolved against the working directory, "." and ".." folded,
// no trailing separator.
std::string absolute_normal(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path_from_utf8(path), ec);
    // Without a usable working directory the path is kept as given and only normalized.
    if (ec) p = path_from_utf8(path);
    // Works on the text alone and does not follow symbolic links: "/var/log/../x/" becomes
    // "/var/x/", and the loop below then drops the last separator.
    p = p.lexically_normal();
    std::string out = utf8_from_path(p);
    // A root keeps its separator ("/", and "C:\\" on Windows).
    const size_t keep = std::max<size_t>(1, utf8_from_path(p.root_path()).size());
    while (out.size() > keep && (out.back() == '/' || (kBackslashSeparates && out.back() == '\\'))) out.pop_back();
    return out;
}

}  // namespace
}  // namespace sensor::trace_log_detail

namespace sensor {

using namespace trace_log_detail;

bool TraceLog::debug_enabled() { return state().debug_enabled.load(std::memory_order_relaxed); }
bool TraceLog::data_log_enabled() { return state().data_log_enabled.load(std::memory_order_relaxed); }
bool TraceLog::is_file_output_enabled() { return state().file_output_enabled.load(); }
std::string TraceLog::get_log_dir() { return current_log_dir(); }

void TraceLog::set_log_dir(std::optional<std::string> path, bool enabled,
                           std::optional<std::string> controller_log_path) {
    auto& s = state();
    std::lock_guard config(s.config_mutex);
    // Stored before the path is examined, so a rejected path still leaves file output switched on,
    // with the previous directory in force. When disabling, the path argument is ignored and the
    // stored directory is kept.
    s.file_output_enabled.store(enabled);
    if (!enabled) {
        close_common_log();
        return;
    }
    if (path && !path->empty()) {
        std::error_code ec;
        const std::filesystem::path dir = path_from_utf8(*path);
        if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
            log_main(LEVEL_ERROR, "[TraceLog] set_log_dir rejected, not a directory: " + *path);
            return;
        }
        // A directory that cannot be made is refused like a file: taken silently, it would
        // leave the application believing in logs that are never written.
        std::error_code made;
        // The return value is no test of success, being false for a directory that already exists;
        // the is_directory check below decides instead.
        std::filesystem::create_directories(dir, made);
        if (!std::filesystem::is_directory(dir, ec)) {
            log_main(LEVEL_ERROR, "[TraceLog] set_log_dir rejected, cannot create the directory: " + *path + " (" +
                                      (made ? made : ec).message() + ")");
            return;
        }
        // Made absolute now, so a later change of working directory does not move the logs.
        store_log_dir(absolute_normal(*path));
    } else {
        store_log_dir(default_log_dir());
    }
    // The common log needs both debug and file output. set_debug_enabled makes the same test from
    // its side, so the two settings may be switched on in either order.
    if (s.debug_enabled.load()) open_common_log(controller_log_path);
}

void TraceLog::set_debug_enabled(bool enabled, std::optional<std::string> controller_log_path) {
    auto& s = state();
    std::lock_guard config(s.config_mutex);
    s.debug_enabled.store(enabled);
    if (enabled && s.file_output_enabled.load()) open_common_log(controller_log_path);
    else if (!enabled) close_common_log();
}

// Changes the flag alone: unlike set_debug_enabled it neither opens nor closes the common log, and
// it does not take config_mutex.
void TraceLog::assign_debug_enabled(bool enabled) { state().debug_enabled.store(enabled); }

void TraceLog::set_data_log_enabled(bool enabled) {
    auto& s = state();
    std::lock_guard config(s.config_mutex);
    s.data_log_enabled.store(enabled);
    // Written under config_mutex, so concurrent calls cannot leave the flag and the variable with
    // different values.
    set_environment_variable("KELVANA_DATA_LOG_ENABLED", enabled ? "1" : "0");
}

bool TraceLog::data_log_enabled_by_environment() {
    const char* value = std::getenv("KELVANA_DATA_LOG_ENABLED");
    // Only the exact text "1" enables it; an unset variable, "0" or "true" all give false.
    return value && std::string_view(value) == "1";
}

std::string TraceLog::get_default_controller_log_path() {
    return join_path(current_log_dir(), "device_hub_log_" + file_timestamp() + ".txt");
}

std::string TraceLog::get_default_profile_log_path(std::string_view prefix) {
    return join_path(current_log_dir(), prefix_part(prefix) + "log_" + file_timestamp() + ".txt");
}

std::string TraceLog::get_default_bin_path(std::string_view prefix) {
    // Prefix "a/b" gives "a_b_data_" and the time; an empty prefix gives just "data_" and the
    // time.
    return join_path(current_log_dir(), prefix_part(prefix) + "data_" + file_timestamp() + ".bin");
}

std::string TraceLog::reserve_default_bin_path(std::string_view prefix) {
    // Read once, so the directory ensured is the one the file goes into, even if set_log_dir runs
    // in between.
    const std::string dir = current_log_dir();
    ensure_dir(dir);
    return reserve_capture_path(dir, prefix_part(prefix) + "data_" + file_timestamp() + ".bin");
}

std::string reserved_or_default_bin_path(std::string_view prefix) {
    try {
        return TraceLog::reserve_default_bin_path(prefix);
    } catch (const std::filesystem::filesystem_error&) {
        // The time is taken afresh here, so this name can be a second later than the one that
        // failed. Exceptions of other types pass through to the caller.
        return TraceLog::get_default_bin_path(prefix);
    }
}

std::string TraceLog::_timestamp() { return file_timestamp(); }
void TraceLog::_ensure_dir(std::string_view path) { ensure_dir(path); }
std::string TraceLog::_sdk_version() { return sdk_version_text(); }

}  // namespace sensor
