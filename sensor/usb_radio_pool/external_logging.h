#pragma once
// A small logging facility for the radio components that sit beside the kit (the
// native BLE layer, the user-space host and its adapter): records go to named loggers
// ("bumble.host"), and a record reaches the handlers of its logger and of every logger
// above it in the dotted naming ("bumble"). Handlers run on the thread that logs.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::usb_radio_pool {

struct ExternalLogRecord {
    std::string name;  // the producing logger's dotted name
    int levelno = 20;
    // The message with its arguments substituted; may throw when they do not fit.
    std::function<std::string()> get_message;
    std::optional<std::string> trace;  // trace lines of an exception or stack, if any
};

class ExternalLogHandler {
public:
    virtual ~ExternalLogHandler() = default;
    virtual void emit(const ExternalLogRecord& record) = 0;
    // The kind marker of a bridge handler; empty for any other handler.
    virtual std::string_view marker() const { return {}; }
    // The message, followed by the trace lines when the record carries some.
    static std::string format(const ExternalLogRecord& record);
};

class ExternalLogging {
public:
    static ExternalLogging& instance();

    std::vector<std::shared_ptr<ExternalLogHandler>> handlers(const std::string& logger) const;
    void add_handler(const std::string& logger, std::shared_ptr<ExternalLogHandler> handler);
    // Hands `record` to the handlers of its logger, then of each logger above it.
    void log(const ExternalLogRecord& record) const;

    void clear_for_tests();

private:
    mutable std::mutex _mu;
    std::vector<std::pair<std::string, std::shared_ptr<ExternalLogHandler>>> _handlers;
};

}  // namespace sensor::usb_radio_pool
