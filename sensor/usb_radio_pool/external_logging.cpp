/*
 * Delivers a record to the handlers registered under its logger's name and under each dotted
 * prefix of it. log fetches a copy of the matching handlers level by level and calls emit with the
 * mutex released, so a handler may itself log or add handlers without deadlock.
 */
#include "sensor/usb_radio_pool/external_logging.h"

namespace sensor::usb_radio_pool {

std::string ExternalLogHandler::format(const ExternalLogRecord& record) {
    std::string text = record.get_message ? record.get_message() : std::string();
    if (record.trace && !record.trace->empty()) text += "\n" + *record.trace;
    return text;
}

ExternalLogging& ExternalLogging::instance() {
    static auto* logging = new ExternalLogging();  // never destroyed: radio threads may log late
    return *logging;
}

std::vector<std::shared_ptr<ExternalLogHandler>> ExternalLogging::handlers(const std::string& logger) const {
    std::lock_guard lock(_mu);
    std::vector<std::shared_ptr<ExternalLogHandler>> out;
    // A handler registered at two levels of one name receives the record twice.
    for (const auto& [name, handler] : _handlers)
        if (name == logger) out.push_back(handler);
    return out;
}

void ExternalLogging::add_handler(const std::string& logger, std::shared_ptr<ExternalLogHandler> handler) {
    std::lock_guard lock(_mu);
    _handlers.emplace_back(logger, std::move(handler));
}

void ExternalLogging::log(const ExternalLogRecord& record) const {
    // "bumble.host.usb" is followed by "bumble.host" and then "bumble", where no dot is left and
    // the walk ends.
    std::string name = record.name;
    while (true) {
        for (const auto& handler : handlers(name)) handler->emit(record);
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) break;
        name.resize(dot);
    }
}

void ExternalLogging::clear_for_tests() {
    std::lock_guard lock(_mu);
    _handlers.clear();
}

}  // namespace sensor::usb_radio_pool
