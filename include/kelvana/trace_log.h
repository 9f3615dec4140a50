#pragma once
// The kit's one logging entry. Static operations over process-wide state; every
// module logs through it with its own TAG. Records carrying a registered device
// MAC are routed to that device's log file.
//
// Where a record lands:
//   no MAC / unregistered MAC      -> common channel
//   registered MAC, file open      -> that device's file only
//   registered MAC, file closed    -> the device's ring of its newest records + common channel
// The common channel reaches the startup buffer until the first common log file
// opens in the process, and the common log file while one is open.
#include "kelvana/export.h"

#include "kelvana/log_record.h"

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

class BoundTraceLog;

class KELVANA_API TraceLog {
public:
    TraceLog() = delete;

    // ---- level operations -------------------------------------------------------
    // `d` and `data` test their switch before anything else. The overloads taking a
    // callable build the message only when the record will be made.
    static void d(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void data(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void i(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void w(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void e(std::string_view tag, std::string_view msg, std::string_view mac = {});
    // Error level with the exception currently being handled rendered after the message.
    static void exception(std::string_view tag, std::string_view msg = {}, std::string_view mac = {});
    static void controller(std::string_view tag, std::string_view msg);
    // `level` by its first letter after trimming: D debug, W warning, E error, else info.
    static void log(std::string_view level, std::string_view tag, std::string_view msg,
                    std::string_view mac = {});

    template <std::invocable F>
    static void d(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
        if (debug_enabled()) d(tag, std::string_view(std::string(make_msg())), mac);
    }
    template <std::invocable F>
    static void data(std::string_view tag, F&& make_msg, std::string_view mac = {}) {
        if (data_log_enabled()) data(tag, std::string_view(std::string(make_msg())), mac);
    }

    // Routing core: message "[tag] msg", the record at `level` routed by `mac`.
    static void _emit(int level, std::string_view tag, std::string_view msg, std::string_view mac = {},
                      bool exc_info = false);

    // ---- settings ---------------------------------------------------------------
    static bool debug_enabled();
    static bool data_log_enabled();
    static std::string get_log_dir();
    static bool is_file_output_enabled();
    static bool is_debug_enabled() { return debug_enabled(); }
    static bool is_data_log_enabled() { return data_log_enabled(); }
    // Path of the open common log file; absent while none is open.
    static std::optional<std::string> get_controller_log_path();

    // Chooses the log directory (absent or empty: the default under the home directory)
    // and the file-output switch; with debug on, (re)opens the common log there, or at
    // `controller_log_path` when given. A path naming a non-directory is rejected.
    static void set_log_dir(std::optional<std::string> path = std::nullopt, bool enabled = true,
                            std::optional<std::string> controller_log_path = std::nullopt);
    // Sets the debug switch; with file output on, (re)opens the common log; off closes it.
    static void set_debug_enabled(bool enabled, std::optional<std::string> controller_log_path = std::nullopt);
    // Sets the data-log switch and KELVANA_DATA_LOG_ENABLED ("1"/"0") for processes started later.
    static void set_data_log_enabled(bool enabled);
    // Sets the debug switch alone, opening and closing nothing (the worker's start-up).
    static void assign_debug_enabled(bool enabled);
    // True exactly when KELVANA_DATA_LOG_ENABLED holds "1" (what the worker reads at start).
    static bool data_log_enabled_by_environment();

    // ---- file naming --------------------------------------------------------------
    static std::string get_default_controller_log_path();
    // Prefixes are device names from the radio: they pass through `safe_file_prefix`.
    static std::string get_default_profile_log_path(std::string_view prefix = {});
    static std::string get_default_bin_path(std::string_view prefix = {});
    // The default capture path made ready for a new recording: the directory created and the
    // file made, empty, at once, so a second recording in the same second (which the name
    // alone would append to the first) gets "-2", "-3", ... before ".bin". Throws
    // std::filesystem::filesystem_error when no such file can be made.
    static std::string reserve_default_bin_path(std::string_view prefix = {});
    static std::string _timestamp();
    static void _ensure_dir(std::string_view path);
    static std::string _sdk_version();

    // ---- per-device files -----------------------------------------------------------
    static void register_profile(std::string_view mac);
    // Opens the device's file (the given path, or the default name from its normalised
    // MAC while file output is on) and writes its buffered records into it first.
    // Returns the opened path, or absent when refused or failed.
    static std::optional<std::string> enable_profile_log(std::string_view mac,
                                                         std::optional<std::string> path = std::nullopt);
    static void disable_profile_log(std::string_view mac);
    static std::optional<std::string> get_profile_log_path(std::string_view mac);
    // Registers `mac` and returns a forwarder whose records carry it.
    static BoundTraceLog bind(std::string_view mac);
    // Sends an outside library's text to the first registered device whose MAC it
    // mentions (with ":", "-" or no separators, any case), else to the common channel.
    static void route_external(std::string_view tag, std::string_view msg, int level = LEVEL_INFO);
    // Removes every ":" and "-" and upper-cases.
    static std::string _norm_mac(std::string_view mac);
    // Registered MACs, as given, in registration order.
    static std::vector<std::string> registered_profiles();

    // The application's own logging: receives every common-channel and controller record
    // (never a record that went to a device file), on the logging thread, whether or not
    // a common log file is open. Keep it quick; an empty function removes it. What the sink
    // itself logs through the kit goes to the log file but not back to the sink.
    // Returns once no call of the sink it replaced runs on another thread, so what that sink
    // refers to may then go; call it holding no lock that the sink takes.
    using ApplicationSink = std::function<void(const LogRecord&)>;
    static void set_application_sink(ApplicationSink sink);

    // Writes everything queued, then closes the common log and every device file.
    // Also runs at normal process exit; safe to call any number of times.
    static void stop();
};

// Per-device forwarder: same call shape as TraceLog, with the bound MAC.
class BoundTraceLog {
public:
    BoundTraceLog() = default;
    explicit BoundTraceLog(std::string mac) : _mac(std::move(mac)) {}

    void d(std::string_view tag, std::string_view msg) const { TraceLog::d(tag, msg, _mac); }
    void data(std::string_view tag, std::string_view msg) const { TraceLog::data(tag, msg, _mac); }
    void i(std::string_view tag, std::string_view msg) const { TraceLog::i(tag, msg, _mac); }
    void w(std::string_view tag, std::string_view msg) const { TraceLog::w(tag, msg, _mac); }
    void e(std::string_view tag, std::string_view msg) const { TraceLog::e(tag, msg, _mac); }
    void exception(std::string_view tag, std::string_view msg = {}) const {
        TraceLog::exception(tag, msg, _mac);
    }
    template <std::invocable F>
    void d(std::string_view tag, F&& make_msg) const { TraceLog::d(tag, std::forward<F>(make_msg), _mac); }
    template <std::invocable F>
    void data(std::string_view tag, F&& make_msg) const { TraceLog::data(tag, std::forward<F>(make_msg), _mac); }

    const std::string& mac() const { return _mac; }

private:
    std::string _mac;
};

namespace detail {
// Test-only: closes every file and puts the logging back as the process first saw it
// (default settings from the current HOME, empty registry, startup buffer collecting).
void reset_trace_log_for_tests();
// Records currently held by the startup buffer / by a device's ring (absent: unregistered).
size_t startup_buffer_size();
std::optional<size_t> profile_buffer_size(std::string_view mac);
}  // namespace detail

}  // namespace sensor
