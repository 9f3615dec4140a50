/*
 * Attaches handlers to external loggers and sorts each record they receive. Both handlers format
 * the record first, then test it for scan keywords, and a hit goes to the controller log and stops
 * there. They differ in what follows: one passes on just the records that name a registered
 * device, the other passes on the rest with a simplified level.
 */
#include "sensor/dongle/usb_radio_pool/stack_log_bridge.h"

#include <algorithm>
#include <cctype>

#include "kelvana/trace_log.h"

namespace sensor::usb_radio_pool {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The marker identifies the handler type on a logger, so a repeated call finds it and adds
// nothing; a second handler would write each record twice.
template <typename Handler>
void install_once(const std::string& logger) {
    for (const auto& handler : ExternalLogging::instance().handlers(logger))
        if (handler->marker() == Handler::MARKER) return;
    ExternalLogging::instance().add_handler(logger, std::make_shared<Handler>());
}

// The first registered device whose address occurs in the text (compared without
// separators, in upper case), in registration order.
bool names_registered_device(const std::string& text) {
    const std::string compact = TraceLog::_norm_mac(text);
    for (const auto& mac : TraceLog::registered_profiles()) {
        const std::string norm = TraceLog::_norm_mac(mac);
        // An empty normalised address must be skipped, because find() reports an empty string as
        // present in any text and every record would match.
        if (!norm.empty() && compact.find(norm) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Searches the logger name together with the message, so a logger with "scan" in its name has all
// its records counted as scan related. A record without a message getter is judged by name alone,
// and one whose getter throws counts as unrelated.
bool _record_scan_related(const ExternalLogRecord& record) {
    std::string text;
    try {
        text = lower(record.name + " " + (record.get_message ? record.get_message() : std::string()));
    } catch (...) {
        return false;
    }
    return std::any_of(std::begin(SCAN_LOG_KEYWORDS), std::end(SCAN_LOG_KEYWORDS),
                       [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

// Tests from the highest threshold down, so an in-between level drops to the one below it:
// anything from WARNING up to just under ERROR becomes WARNING.
int bumble_level_to_kit(int levelno) {
    if (levelno >= LEVEL_ERROR) return LEVEL_ERROR;
    if (levelno >= LEVEL_WARNING) return LEVEL_WARNING;
    if (levelno >= LEVEL_INFO) return LEVEL_INFO;
    return LEVEL_DEBUG;
}

void _RudizScanToSdkHandler::emit(const ExternalLogRecord& record) {
    try {
        const std::string text = format(record);
        if (_record_scan_related(record)) {
            TraceLog::controller(record.name, text);
            return;
        }
        // The device test uses the formatted text, and the level goes through unchanged.
        if (names_registered_device(text)) TraceLog::route_external(record.name, text, record.levelno);
    } catch (...) {
        // A record the bridge cannot handle is lost for the kit's logs only.
    }
}

void _BumbleToSdkHandler::emit(const ExternalLogRecord& record) {
    try {
        const std::string text = format(record);
        if (_record_scan_related(record)) {
            TraceLog::controller(record.name, text);
            return;
        }
        // No device test here: whatever is not scan related is routed. The catch below keeps a
        // logging failure from reaching the code that logged.
        TraceLog::route_external(record.name, text, bumble_level_to_kit(record.levelno));
    } catch (...) {
    }
}

void patch_rudiz_scan_logging() { install_once<_RudizScanToSdkHandler>("rudiz"); }

void _patch_bumble_logging() {
    install_once<_BumbleToSdkHandler>("bumble");
    install_once<_BumbleToSdkHandler>("sensor.rudiz_bumble");
}

}  // namespace sensor::usb_radio_pool
