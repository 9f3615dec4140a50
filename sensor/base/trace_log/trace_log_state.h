#pragma once
// Process-wide state behind the TraceLog facade (internal to the logging module).
// Created on first use and never destroyed, so threads that log late in the
// process's life never meet a dead object.
#include "sensor/base/trace_log/log_file_writer.h"
#include "sensor/base/trace_log/profile_log_state.h"
#include "sensor/base/trace_log/startup_buffer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace sensor::trace_log_detail {

inline constexpr size_t STARTUP_BUFFER_CAPACITY = LOG_QUEUE_MAXSIZE;
// Room for about the whole count of lines of a typical length; records of any length cannot
// hold more memory than this.
inline constexpr size_t STARTUP_BUFFER_BYTES = size_t{2} << 20;
// How long the startup replay waits for room for one held record.
inline constexpr std::chrono::milliseconds STARTUP_REPLAY_WAIT{1000};

inline constexpr const char* MAIN_LOGGER = "kelvana";
inline constexpr const char* CONTROLLER_LOGGER = "kelvana_controller";

// Registered devices, keyed by the MAC exactly as given, kept in registration order.
// Entries are never replaced, so a state found once stays valid.
class ProfileRegistry {
public:
    std::shared_ptr<ProfileLogState> find(std::string_view mac) const;
    std::shared_ptr<ProfileLogState> get_or_add(std::string_view mac);
    std::vector<std::shared_ptr<ProfileLogState>> all() const;
    void clear();

private:
    mutable std::shared_mutex _mutex;
    std::vector<std::shared_ptr<ProfileLogState>> _ordered;
    std::map<std::string, std::shared_ptr<ProfileLogState>, std::less<>> _by_mac;
};

// The application's sink and the calls of it in progress. A sink replaced or removed is not
// called again once the replacement returns, nor still running on another thread: the
// application may then destroy whatever its sink refers to.
class ApplicationSinkSlot {
public:
    using Sink = std::function<void(const LogRecord&)>;
    // Calls the sink, if one is set, with `record`.
    void call(const LogRecord& record);
    // Puts `sink` in place (empty: none), then waits until no call of the one it replaced is
    // running on another thread.
    void replace(Sink sink);
    // Test-only: run once a replacement starts waiting for a call of the old sink to return.
    void set_wait_hook(std::function<void()> hook);

private:
    struct Held {
        Sink sink;
        int running = 0;  // guarded by the slot's mutex
    };
    std::mutex _mutex;
    std::condition_variable _returned;
    std::shared_ptr<Held> _held;  // guarded by _mutex
    std::atomic<bool> _set{false};  // spares the lock while no sink is set
    std::function<void()> _wait_hook;  // guarded by _mutex
};

struct TraceLogState {
    TraceLogState();

    std::atomic<bool> debug_enabled{true};
    std::atomic<bool> data_log_enabled{false};
    std::atomic<bool> file_output_enabled{true};
    mutable std::mutex dir_mutex;
    std::string log_dir;  // guarded by dir_mutex

    // Serialises the settings operations and every open and close of the common log.
    std::recursive_mutex config_mutex;

    // The common queue lives for the whole process; each open drains the same one.
    const std::shared_ptr<RecordQueue> common_queue;
    std::atomic<bool> common_queue_attached{false};
    mutable std::mutex common_mutex;
    std::unique_ptr<LogFileWriter> common_writer;    // guarded by common_mutex
    std::optional<std::string> common_path;          // guarded by common_mutex

    StartupBufferHandler startup_buffer{STARTUP_BUFFER_CAPACITY, STARTUP_BUFFER_BYTES};
    std::atomic<bool> startup_replayed{false};

    ProfileRegistry profiles;

    ApplicationSinkSlot application_sink;
};

TraceLogState& state();

std::string current_log_dir();

// The handlers of the two common-channel loggers: the startup buffer while it
// collects, the common log's queue while that is open.
void emit_common(LogRecord record);
// A record written directly on the main logger, without a tag.
void log_main(int level, std::string message);

void open_common_log(const std::optional<std::string>& path);
void close_common_log();
void replay_startup_buffer();

}  // namespace sensor::trace_log_detail
