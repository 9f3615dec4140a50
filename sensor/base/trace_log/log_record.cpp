/*
 * Creates log records and renders them as text for the log file. make_record stamps a record
 * through log_now and can attach the exception being handled; format_log_line later turns the
 * finished record into its output text. The clock behind log_now is an atomic function pointer,
 * and null means the real LogClock.
 */
#include "kelvana/log_record.h"

#include "sensor/base/platform_os/calendar_time.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace sensor {
namespace {

std::atomic<detail::LogClockFn> g_clock{nullptr};

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so it must be released with std::free, not delete.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

std::string current_exception_type() {
    // Gives a type only while an exception is being handled, which is why the callers sit inside
    // catch blocks. It also names types outside std::exception, such as a thrown int.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : std::string("unknown exception");
}

}  // namespace

std::string level_name(int level) {
    switch (level) {
        case LEVEL_DEBUG: return "DEBUG";
        case DATA_LOG_LEVEL: return "DATA";
        case LEVEL_INFO: return "INFO";
        case LEVEL_WARNING: return "WARNING";
        case LEVEL_ERROR: return "ERROR";
        case 50: return "CRITICAL";
        case 0: return "NOTSET";
        default: return "Level " + std::to_string(level);
    }
}

std::string format_log_line(const LogRecord& record) {
    using namespace std::chrono;
    const auto since_epoch = record.created.time_since_epoch();
    // floor, not truncation towards zero, keeps the milliseconds within 0 to 999 before the epoch
    // too: -1 ms splits into -1 s and 999 ms.
    const auto secs = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();  // truncated, never rounded
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    local_calendar_time(t, local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));

    std::string line;
    line.reserve(n + record.logger.size() + record.message.size() + record.exc_text.size() + 32);
    line.append(stamp, n).append(ms);
    line.append(" [").append(level_name(record.level)).append("] [").append(record.logger).append("] ");
    line.append(record.message);
    // Exception text follows on lines of its own but stays in the same string, so the writer still
    // hands over the whole record at once.
    if (!record.exc_text.empty()) line.append("\n").append(record.exc_text);
    line.push_back('\n');
    return line;
}

LogClock::time_point log_now() {
    const auto fn = g_clock.load(std::memory_order_acquire);
    return fn ? fn() : LogClock::now();
}

std::string render_current_exception() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return {};
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr; the handlers below
        // catch it again, so it does not escape.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return current_exception_type() + ": " + e.what();
    } catch (...) {
        return current_exception_type();
    }
}

LogRecord make_record(std::string logger, int level, std::string message, bool with_exception) {
    LogRecord record;
    record.logger = std::move(logger);
    record.level = level;
    // Stamped at creation, so time spent waiting in a queue does not shift it.
    record.created = log_now();
    record.message = std::move(message);
    if (with_exception) record.exc_text = render_current_exception();
    return record;
}

namespace detail {
void set_log_clock(LogClockFn fn) { g_clock.store(fn, std::memory_order_release); }
}  // namespace detail

}  // namespace sensor
