// The facade's level operations and the routing of each record.
#include "kelvana/trace_log.h"

#include "sensor/base/trace_log/file_naming.h"
#include "sensor/base/trace_log/trace_log_state.h"

#include <cctype>

namespace sensor {

using namespace trace_log_detail;

// Tries the device's file first. Only when route() returns true is the common channel skipped;
// with the file closed, the record is kept in the device's ring and also goes to the common
// channel, as does one with an unregistered MAC.
void TraceLog::_emit(int level, std::string_view tag, std::string_view msg, std::string_view mac, bool exc_info) {
    std::string message;
    message.reserve(tag.size() + msg.size() + 3);
    message.append("[").append(tag).append("] ").append(msg);
    std::string exc_text = exc_info ? render_current_exception() : std::string();
    // Taken once, so both copies of a record carry the same time.
    const auto created = log_now();

    if (!mac.empty()) {
        if (auto profile = state().profiles.find(mac)) {
            if (profile->route(level, message, exc_text, created)) return;
        }
    }
    emit_common(LogRecord{MAIN_LOGGER, level, created, std::move(message), std::move(exc_text)});
}

void TraceLog::d(std::string_view tag, std::string_view msg, std::string_view mac) {
    // Checked before _emit() so that a disabled level costs no string building.
    if (debug_enabled()) _emit(LEVEL_DEBUG, tag, msg, mac);
}
void TraceLog::data(std::string_view tag, std::string_view msg, std::string_view mac) {
    if (data_log_enabled()) _emit(DATA_LOG_LEVEL, tag, msg, mac);
}
void TraceLog::i(std::string_view tag, std::string_view msg, std::string_view mac) { _emit(LEVEL_INFO, tag, msg, mac); }
void TraceLog::w(std::string_view tag, std::string_view msg, std::string_view mac) {
    _emit(LEVEL_WARNING, tag, msg, mac);
}
void TraceLog::e(std::string_view tag, std::string_view msg, std::string_view mac) { _emit(LEVEL_ERROR, tag, msg, mac); }
// Call it from inside a catch block, since the text added comes from the exception being handled.
void TraceLog::exception(std::string_view tag, std::string_view msg, std::string_view mac) {
    _emit(LEVEL_ERROR, tag, msg, mac, true);
}

void TraceLog::controller(std::string_view tag, std::string_view msg) {
    std::string message;
    message.append("[").append(tag).append("] ").append(msg);
    emit_common(make_record(CONTROLLER_LOGGER, LEVEL_INFO, std::move(message)));
}

// Only the first letter after trimming counts, in either case: " warning" logs as W, while an
// empty or unknown level such as "critical" logs as info.
void TraceLog::log(std::string_view level, std::string_view tag, std::string_view msg, std::string_view mac) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!level.empty() && blank(level.front())) level.remove_prefix(1);
    while (!level.empty() && blank(level.back())) level.remove_suffix(1);
    const char letter = level.empty() ? 'I' : static_cast<char>(std::toupper(static_cast<unsigned char>(level[0])));
    switch (letter) {
        case 'D': d(tag, msg, mac); break;
        case 'W': w(tag, msg, mac); break;
        case 'E': e(tag, msg, mac); break;
        default: i(tag, msg, mac); break;
    }
}

// Devices stay registered with their rings, so their files can be enabled again. Each close takes
// the same lock as enable_profile_log(), which keeps it from cutting into an open in progress.
void TraceLog::stop() {
    close_common_log();
    for (const auto& profile : state().profiles.all()) {
        std::lock_guard serial(profile->open_close_mutex());
        profile->close();
    }
}

namespace detail {

void reset_trace_log_for_tests() {
    auto& s = state();
    // First, without the settings lock: a sink call still running may log.
    s.application_sink.replace({});
    s.application_sink.set_wait_hook({});
    std::lock_guard config(s.config_mutex);
    TraceLog::stop();
    // Must follow stop(), which finds the open device files through this registry.
    s.profiles.clear();
    s.debug_enabled.store(true);
    s.data_log_enabled.store(false);
    s.file_output_enabled.store(true);
    {
        std::lock_guard lock(s.dir_mutex);
        s.log_dir = default_log_dir();
    }
    // The common queue outlives each writer, so records left in it would end up in the next file
    // opened.
    s.common_queue->clear();
    s.startup_buffer.reset();
    s.startup_replayed.store(false);
}

size_t startup_buffer_size() { return state().startup_buffer.size(); }

// Tells an unregistered device (nullopt) from a registered one with an empty ring (0).
std::optional<size_t> profile_buffer_size(std::string_view mac) {
    auto profile = state().profiles.find(mac);
    return profile ? std::optional<size_t>(profile->buffered()) : std::nullopt;
}

}  // namespace detail
}  // namespace sensor
