// Minimal first cut: records go to standard error. Replaced by the full logging core.
#include "sensor/trace_log/trace_log.h"

#include <cstdio>
#include <string>

namespace sensor {
namespace {
// Both switches keep these values, since they are local to this unit and nothing in it assigns
// them: debug lines print, data lines do not.
bool g_debug = true;
bool g_data = false;
void emit(const char* level, std::string_view tag, std::string_view msg) {
    // A string_view need not end in a zero byte, so each precision limits printing to the view's
    // own length.
    std::fprintf(stderr, "[%s] [%.*s] %.*s\n", level, int(tag.size()), tag.data(), int(msg.size()), msg.data());
}
}  // namespace

// The third argument, the MAC, is ignored, so a bound forwarder prints the same line as a direct
// call.
void TraceLog::d(std::string_view t, std::string_view m, std::string_view) { if (g_debug) emit("DEBUG", t, m); }
void TraceLog::data(std::string_view t, std::string_view m, std::string_view) { if (g_data) emit("DATA", t, m); }
void TraceLog::i(std::string_view t, std::string_view m, std::string_view) { emit("INFO", t, m); }
void TraceLog::w(std::string_view t, std::string_view m, std::string_view) { emit("WARNING", t, m); }
void TraceLog::e(std::string_view t, std::string_view m, std::string_view) { emit("ERROR", t, m); }
void TraceLog::exception(std::string_view t, std::string_view m, std::string_view) { emit("ERROR", t, m); }
void TraceLog::controller(std::string_view t, std::string_view m) { emit("INFO", t, m); }
void TraceLog::log(std::string_view, std::string_view t, std::string_view m, std::string_view) { emit("INFO", t, m); }
bool TraceLog::debug_enabled() { return g_debug; }
bool TraceLog::data_log_enabled() { return g_data; }
// Copies the MAC, so the caller's text need not outlive the forwarder.
BoundTraceLog TraceLog::bind(std::string_view mac) { return BoundTraceLog(std::string(mac)); }
void TraceLog::stop() {}

}  // namespace sensor
