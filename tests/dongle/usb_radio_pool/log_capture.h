/*
 * Installs itself as the application sink of the trace log, keeps the records that carry the
 * module's prefix, and hands tests copies of them as level and text.
 */
#pragma once
// The module's log records, as the application's own logging would receive them.
#include "kelvana/trace_log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sensor::usb_radio_pool::testing {

class LogCapture {
public:
    LogCapture() {
        detail::reset_trace_log_for_tests();
        TraceLog::set_log_dir(std::nullopt, false);  // no files
        TraceLog::set_application_sink([this](const LogRecord& r) {
            std::lock_guard lock(_mutex);
            // The prefix is 15 characters long, so "[UsbRadioPool] abc" is kept as "abc".
            if (r.message.rfind("[UsbRadioPool] ", 0) == 0) _lines.emplace_back(r.level, r.message.substr(15));
        });
    }
    ~LogCapture() {
        // The sink holds this object's address, so it must go before the members do.
        TraceLog::set_application_sink({});
        detail::reset_trace_log_for_tests();
    }
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : lines())
            if (level == LEVEL_WARNING) out.push_back(text);
        return out;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<int, std::string>> _lines;
};

}  // namespace sensor::usb_radio_pool::testing
