#pragma once
// Where the capture module's log lines go: TraceLog under TAG, without a device
// address. Tests install a sink to see the exact lines.
#include <functional>
#include <string_view>

namespace sensor::capture_writer::capture_log {

enum class Level { Warning, Error };
using Sink = std::function<void(Level, std::string_view msg)>;

void warn(std::string_view msg);
void error(std::string_view msg);

// Replaces the destination (an empty sink restores TraceLog); returns the previous one.
Sink set_sink(Sink sink);

}  // namespace sensor::capture_writer::capture_log
