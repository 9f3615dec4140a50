#pragma once
// The kit's one logging entry. Static operations over process-wide state; every
// module logs through it with its own TAG. Records carrying a registered device
// MAC are routed to that device's log file.
#include <string>
#include <string_view>

namespace sensor {

inline constexpr int DATA_LOG_LEVEL = 15;

class BoundTraceLog;

class TraceLog {
public:
    TraceLog() = delete;

    // Level operations. `d` and `data` test their switch before anything else, so a
    // caller that builds its text lazily should test `debug_enabled()` /
    // `data_log_enabled()` first on hot paths.
    static void d(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void data(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void i(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void w(std::string_view tag, std::string_view msg, std::string_view mac = {});
    static void e(std::string_view tag, std::string_view msg, std::string_view mac = {});
    // Error level with the exception currently being handled rendered after the message.
    static void exception(std::string_view tag, std::string_view msg = {}, std::string_view mac = {});
    static void controller(std::string_view tag, std::string_view msg);
    static void log(std::string_view level, std::string_view tag, std::string_view msg,
                    std::string_view mac = {});

    static bool debug_enabled();
    static bool data_log_enabled();

    // Registers `mac` and returns a forwarder whose records carry it.
    static BoundTraceLog bind(std::string_view mac);

    static void stop();
};

// Per-device forwarder: same call shape as TraceLog, with the bound MAC.
class BoundTraceLog {
public:
    BoundTraceLog() = default;
    explicit BoundTraceLog(std::string mac) : _mac(std::move(mac)) {}

    void d(std::string_view tag, std::string_view msg) const { TraceLog::d(tag, msg, _mac); }
    void data(std::string_view tag, std::string_view msg) const { TraceLog::data(tag, msg, _mac); }
    void i(std::string_view tag, std::string_view msg) const { TraceLog::i(tag, msg, _mac); }
    void w(std::string_view tag, std::string_view msg) const { TraceLog::w(tag, msg, _mac); }
    void e(std::string_view tag, std::string_view msg) const { TraceLog::e(tag, msg, _mac); }
    void exception(std::string_view tag, std::string_view msg = {}) const {
        TraceLog::exception(tag, msg, _mac);
    }
    const std::string& mac() const { return _mac; }

private:
    std::string _mac;
};

}  // namespace sensor
