/*
 * Sends warnings and errors to an installed sink, or to TraceLog when the slot is empty. One mutex
 * guards the slot for logging and replacement alike.
 */
#include "sensor/capture/capture_writer/capture_log.h"

#include <mutex>
#include <utility>

#include "sensor/capture/capture_writer/bin_record.h"
#include "kelvana/trace_log.h"

namespace sensor::capture_writer::capture_log {
namespace {

std::mutex& sink_mutex() {
    static auto* m = new std::mutex;  // never destroyed: late flusher threads may still log
    return *m;
}
Sink& sink_slot() {
    static auto* s = new Sink;
    return *s;
}

void emit(Level level, std::string_view msg) {
    {
        std::lock_guard lock(sink_mutex());
        if (auto& sink = sink_slot()) {
            // Runs under the lock, so sink calls never overlap. A sink must not log here or call
            // set_sink: the mutex is not recursive.
            sink(level, msg);
            return;
        }
    }
    if (level == Level::Warning)
        TraceLog::w(TAG, msg);
    else
        TraceLog::e(TAG, msg);
}

}  // namespace

void warn(std::string_view msg) { emit(Level::Warning, msg); }
void error(std::string_view msg) { emit(Level::Error, msg); }

Sink set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    return std::exchange(sink_slot(), std::move(sink));
}

}  // namespace sensor::capture_writer::capture_log
