/*
 * Carries a log line from a named logger to the handlers in one process-wide list. StackLogger
 * wraps the text in a record, the list is searched for each prefix of the dotted name, and a
 * record no handler took may go to the kit's trace log. The mutex covers only access to the list.
 */
#include "ble/stack_log/stack_log.h"

#include "kelvana/trace_log.h"

namespace ble {

std::string ExternalLogHandler::format(const ExternalLogRecord& record) {
    std::string text = record.get_message ? record.get_message() : std::string();
    // Without a message the text starts with the newline.
    if (record.trace && !record.trace->empty()) text += "\n" + *record.trace;
    return text;
}

ExternalLogging& ExternalLogging::instance() {
    static auto* logging = new ExternalLogging();  // never destroyed: radio threads may log late
    return *logging;
}

// Returns copies of the shared pointers, so emit runs without _mu held and a handler may itself
// log or add handlers.
std::vector<std::shared_ptr<ExternalLogHandler>> ExternalLogging::handlers(const std::string& logger) const {
    std::lock_guard lock(_mu);
    std::vector<std::shared_ptr<ExternalLogHandler>> out;
    for (const auto& [name, handler] : _handlers)
        if (name == logger) out.push_back(handler);
    return out;
}

void ExternalLogging::add_handler(const std::string& logger, std::shared_ptr<ExternalLogHandler> handler) {
    std::lock_guard lock(_mu);
    _handlers.emplace_back(logger, std::move(handler));
}

void ExternalLogging::log(const ExternalLogRecord& record) const {
    std::string name = record.name;
    bool handled = false;
    while (true) {
        for (const auto& handler : handlers(name)) {
            handler->emit(record);
            handled = true;
        }
        // "a.b.c" becomes "a.b", then "a"; a handler added under two of these gets the record
        // twice.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) break;
        name.resize(dot);
    }
    if (handled || record.levelno < sensor::LEVEL_WARNING) return;
    try {
        sensor::TraceLog::route_external(record.name, ExternalLogHandler::format(record), record.levelno);
    } catch (...) {
        // A record that cannot be formatted is lost, as it would be in any handler.
    }
}

void ExternalLogging::clear_for_tests() {
    std::lock_guard lock(_mu);
    _handlers.clear();
}

bool StackLogger::debug_enabled() { return sensor::TraceLog::debug_enabled(); }

void StackLogger::d(std::string_view msg) const {
    if (debug_enabled()) log(10, msg);
}

void StackLogger::log(int levelno, std::string_view msg) const {
    if (levelno < sensor::LEVEL_INFO && !debug_enabled()) return;
    // The callable owns its text, so a copied record outlives the caller's view.
    ExternalLogging::instance().log({std::string(_name), levelno, [text = std::string(msg)] { return text; }, std::nullopt});
}

}  // namespace ble
