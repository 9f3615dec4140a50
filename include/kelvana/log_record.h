#pragma once
// One log record as it travels from the logging thread to a file writer. Records
// keep their creation time, so lines written later (replays, queued writes) still
// show when they were made.
#include "kelvana/export.h"

#include <chrono>
#include <string>
#include <string_view>

namespace sensor {

inline constexpr int LEVEL_DEBUG = 10;
inline constexpr int DATA_LOG_LEVEL = 15;
inline constexpr int LEVEL_INFO = 20;
inline constexpr int LEVEL_WARNING = 30;
inline constexpr int LEVEL_ERROR = 40;

using LogClock = std::chrono::system_clock;

struct LogRecord {
    std::string logger;           // "kelvana", "kelvana_controller", "kelvana.profile.<mac>"
    int level = LEVEL_INFO;
    LogClock::time_point created;
    std::string message;
    std::string exc_text;         // rendered exception, empty when none
};

// "DEBUG", "DATA", "INFO", "WARNING", "ERROR", "CRITICAL"; "Level N" for any other number.
KELVANA_API std::string level_name(int level);

// "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] [logger] message\n" in local time, milliseconds
// truncated; an exception's text follows on its own lines.
KELVANA_API std::string format_log_line(const LogRecord& record);

// The wall clock of records and file-name time stamps (replaceable in tests).
KELVANA_API LogClock::time_point log_now();

// Describes the exception currently being handled ("type: what"); empty when none.
KELVANA_API std::string render_current_exception();

KELVANA_API LogRecord make_record(std::string logger, int level, std::string message, bool with_exception = false);

namespace detail {
using LogClockFn = LogClock::time_point (*)();
// Test seam: every record and file name reads its time through `fn`; nullptr restores the real clock.
void set_log_clock(LogClockFn fn);
}  // namespace detail

}  // namespace sensor
