#pragma once
// The named loggers of the radio components that sit beside the kit: the native BLE layer
// ("rudiz.*"), the user-space host ("bumble.*") and its adapter ("sensor.rudiz_bumble.*").
// A record reaches the handlers of its logger and of every logger above it in the dotted
// naming ("bumble.host" -> "bumble"); the kit attaches its bridge into its own logs there.
// A record that meets no handler at all is written, from WARNING up, to the kit's logs as it
// stands (the components' own last resort). Handlers run on the thread that logs.
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ble {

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

// One named logger. Debug records are made only while the kit's debug switch is on; the
// callable forms build their text only then.
class StackLogger {
public:
    explicit constexpr StackLogger(std::string_view name) : _name(name) {}

    void d(std::string_view msg) const;
    void i(std::string_view msg) const { log(20, msg); }
    void w(std::string_view msg) const { log(30, msg); }
    void e(std::string_view msg) const { log(40, msg); }
    template <std::invocable F>
    void d(F&& make_msg) const {
        if (debug_enabled()) log(10, std::string(make_msg()));
    }
    void log(int levelno, std::string_view msg) const;
    std::string_view name() const { return _name; }

private:
    static bool debug_enabled();
    std::string_view _name;
};

}  // namespace ble
