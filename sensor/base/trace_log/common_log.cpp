// The common log file: the one file of a process that receives the common channel.
#include "sensor/base/trace_log/file_naming.h"
#include "kelvana/trace_log.h"
#include "sensor/base/trace_log/trace_log_state.h"

#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"

namespace sensor::trace_log_detail {

namespace {
// The sink this thread is running, if any.
thread_local const void* t_running_sink = nullptr;
}  // namespace

void ApplicationSinkSlot::call(const LogRecord& record) {
    // A sink that logs through the kit (an application forwarding its own logger's lines to
    // DeviceHub::log, say) would call itself without end: its lines go to the file only.
    if (t_running_sink || !_set.load()) return;
    std::shared_ptr<Held> held;
    {
        std::lock_guard lock(_mutex);
        if (!_held) return;
        held = _held;
        ++held->running;
    }
    t_running_sink = held.get();
    try {
        held->sink(record);
    } catch (...) {
        // The application's handler must not break the kit's logging.
    }
    t_running_sink = nullptr;
    std::lock_guard lock(_mutex);
    if (--held->running == 0) _returned.notify_all();
}

void ApplicationSinkSlot::replace(Sink sink) {
    std::shared_ptr<Held> fresh;
    if (sink) {
        fresh = std::make_shared<Held>();
        fresh->sink = std::move(sink);
    }
    std::shared_ptr<Held> old;
    {
        std::unique_lock lock(_mutex);
        old = std::exchange(_held, fresh);
        _set.store(fresh != nullptr);
        // A sink that replaces itself cannot wait for its own call; it waits for the others.
        const int own = old && t_running_sink == old.get() ? 1 : 0;
        if (old && old->running > own) {
            if (auto hook = _wait_hook) {
                lock.unlock();
                hook();
                lock.lock();
            }
            _returned.wait(lock, [&] { return old->running <= own; });
        }
    }
    // The old sink, and what it holds, go outside the lock: their destructors may log.
    old.reset();
}

void ApplicationSinkSlot::set_wait_hook(std::function<void()> hook) {
    std::lock_guard lock(_mutex);
    _wait_hook = std::move(hook);
}

void emit_common(LogRecord record) {
    if (record.level < LEVEL_DEBUG) return;
    TraceLogState& s = state();
    s.application_sink.call(record);
    // While the startup buffer collects it holds the record even when a first open is
    // in progress; the replay then queues it, so nothing is written twice.
    if (s.startup_buffer.emit(record)) return;
    if (s.common_queue_attached.load(std::memory_order_acquire)) offer_record(*s.common_queue, std::move(record));
}

void log_main(int level, std::string message) { emit_common(make_record(MAIN_LOGGER, level, std::move(message))); }

void close_common_log() {
    TraceLogState& s = state();
    std::lock_guard config(s.config_mutex);
    std::unique_ptr<LogFileWriter> writer;
    {
        std::lock_guard lock(s.common_mutex);
        writer = std::move(s.common_writer);
    }
    // Records that arrive between the writer's stop and the detach stay queued and
    // open the next file.
    if (writer) writer->stop();
    s.common_queue_attached.store(false, std::memory_order_release);
    std::lock_guard lock(s.common_mutex);
    s.common_path.reset();
}

void open_common_log(const std::optional<std::string>& path) {
    TraceLogState& s = state();
    std::lock_guard config(s.config_mutex);
    close_common_log();
    if (!s.file_output_enabled.load()) return;

    const std::string target = path && !path->empty() ? *path : TraceLog::get_default_controller_log_path();
    ensure_dir(utf8_from_path(path_from_utf8(target).parent_path()));
    try {
        auto writer = std::make_unique<LogFileWriter>(target, s.common_queue);
        {
            std::lock_guard lock(s.common_mutex);
            s.common_writer = std::move(writer);
            s.common_path = target;
        }
        s.common_queue_attached.store(true, std::memory_order_release);
        replay_startup_buffer();
        log_main(LEVEL_INFO, "kelvana version: " + sdk_version_text());
    } catch (const std::exception& e) {
        // Leave the common log wholly closed rather than with a path and no writer.
        close_common_log();
        log_main(LEVEL_WARNING, "Failed to create controller log file " + target + ": " + e.what());
    }
}

void replay_startup_buffer() {
    TraceLogState& s = state();
    if (s.startup_replayed.exchange(true)) return;
    auto held = s.startup_buffer.deactivate_and_take();
    if (held.overflowed) log_main(LEVEL_WARNING, "SDK startup log buffer overflowed, earliest logs were dropped");
    for (LogRecord& record : held.records) {
        if (!s.common_queue->put(QueuedRecord{std::move(record)}, STARTUP_REPLAY_WAIT)) break;
    }
}

}  // namespace sensor::trace_log_detail

namespace sensor {

void TraceLog::set_application_sink(ApplicationSink sink) {
    trace_log_detail::state().application_sink.replace(std::move(sink));
}

std::optional<std::string> TraceLog::get_controller_log_path() {
    auto& s = trace_log_detail::state();
    std::lock_guard lock(s.common_mutex);
    return s.common_path;
}

}  // namespace sensor
