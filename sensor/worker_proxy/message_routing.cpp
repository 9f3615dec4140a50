// Reading the worker's messages off the result and data channels and routing each one.
#include <cstdint>

#include "sensor/common_tools/async_doorbell.h"
#include "sensor/common_tools/await_future.h"
#include "kelvana/trace_log.h"
#include "sensor/worker_proxy/proxy_core.h"

namespace sensor::proxy_detail {
namespace {

using Reader = std::shared_ptr<QueueReader>;

// One read that may wait, on the run's reader thread so the result loop stays free. A
// failed read counts as no message.
asio::awaitable<std::optional<QueueMessage>> timed_read(WorkerRun& run, const Reader& queue,
                                                        std::chrono::milliseconds limit) {
    Future<std::optional<QueueMessage>> read;
    try {
        read = run.reader->submit([queue, limit] { return queue->get(limit); });
    } catch (...) {
        co_return std::nullopt;  // reader shut down: the run is stopping
    }
    co_await await_done(read);
    try {
        co_return read.get();
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<QueueMessage> read_now(const Reader& queue) {
    try {
        return queue->try_get();
    } catch (...) {
        return std::nullopt;
    }
}

// Most data messages taken off the channel at once.
constexpr std::size_t kDataRun = 64;

std::vector<QueueMessage> read_many_now(const Reader& queue) {
    try {
        return queue->try_get_many(kDataRun);
    } catch (...) {
        return {};
    }
}

// Rung by both channels' readers whenever an entry arrives, so one wait covers both: a data
// message is routed as soon as it comes, not after a timed read of the result channel ends.
// The wait is a timer on the result loop itself, so an arrival wakes that loop directly
// rather than a reader thread that would then have to wake it.
bool hang_doorbell(const WorkerChannelSet& channels, const std::shared_ptr<AsyncDoorbell>& bell) {
    auto ring = [bell] { bell->ring(); };
    if (channels.results->set_arrival_hook(ring) && channels.data->set_arrival_hook(ring)) return true;
    channels.results->set_arrival_hook({});
    return false;
}

// Results before data; without a doorbell, each channel in a timed read of its own.
asio::awaitable<std::optional<QueueMessage>> next_message(WorkerRun& run, const std::shared_ptr<AsyncDoorbell>& bell,
                                                          std::chrono::milliseconds limit) {
    const auto& channels = *run.channels;
    if (!bell) {
        std::optional<QueueMessage> msg = co_await timed_read(run, channels.results, limit);
        if (!msg) msg = co_await timed_read(run, channels.data, limit);
        co_return msg;
    }
    auto take = [&]() -> std::optional<QueueMessage> {
        if (auto msg = read_now(channels.results)) return msg;
        return read_now(channels.data);
    };
    if (auto msg = take()) co_return msg;
    // A ring between the look above and this wait is kept by the bell, so it is not slept through.
    co_await bell->wait(limit);
    co_return take();
}

// Reaps the worker (a blocking wait, so on the reader thread) and describes its end.
asio::awaitable<std::string> describe_exit(WorkerRun& run, std::chrono::milliseconds limit) {
    auto worker = run.worker;
    if (!worker) co_return "no worker";
    Future<std::string> description;
    try {
        description = run.reader->submit([worker, limit] {
            worker->join(limit);
            return worker->exit_description();
        });
    } catch (...) {
        co_return worker->exit_description();
    }
    co_await await_done(description);
    try {
        co_return description.get();
    } catch (...) {
        co_return "exit status unknown";
    }
}

}  // namespace

void ProxyCore::route(const QueueMessage& msg) {
    try {
        dispatch_message(msg);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "Unexpected error");
    }
}

void ProxyCore::dispatch_message(const QueueMessage& msg) {
    if (!msg.is_object()) throw std::invalid_argument(std::string("worker message is not a dictionary but ") + msg.type_name());
    const auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();

    // Each callback is guarded on its own: one that fails drops its message, nothing more.
    const auto call = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            TraceLog::exception(TAG, "Unexpected error");
        }
    };
    const auto call_slot = [&](const auto& slot) {
        if (auto cb = slot.get()) call([&] { (*cb)(msg); });
    };

    if (type == "scan_once_result") return call_slot(on_scan_once_result);
    if (type == "devices") return call_slot(on_scan_result);
    if (type == "backend_info") return call_slot(on_backend_info);
    if (type == "command_result") return handle_command_result(msg);
    if (type == "state_changed" || type == "power_changed" || type == "signal_batch" || type == "error" ||
        type == "device_info_update") {
        const auto mac = device_mac_of(msg);
        if (type == "error" && !mac) {
            // Errors that are about no device (a failed scan round) are only logged.
            const auto text = msg.find("message");
            TraceLog::controller(TAG, "error: " + (text == msg.end() ? std::string() : text_of(*text)));
            return;
        }
        if (auto cb = on_device_message.get()) call([&] { (*cb)(mac, msg); });
    }
}

asio::awaitable<void> consume_results(std::shared_ptr<ProxyCore> core, std::shared_ptr<WorkerRun> run) {
    struct Running {
        std::atomic<bool>& flag;
        explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
        ~Running() { flag.store(false); }
    } running(run->consuming);

    const auto& channels = *run->channels;
    const auto limit = core->timing.read_timeout;
    auto bell = AsyncDoorbell::create();
    if (!hang_doorbell(channels, bell)) bell.reset();
    for (;;) {
        if (run->should_exit.load()) co_return;
        // The result channel first; the data channel only when it stayed empty.
        std::optional<QueueMessage> msg = co_await next_message(*run, bell, limit);
        // A stop that began during the read: what was read is not routed either.
        if (run->should_exit.load()) co_return;
        if (!msg) {
            if (channels.results->at_end() && channels.data->at_end()) {
                // Nothing will ever arrive again: the worker has gone without being stopped.
                const std::string how = co_await describe_exit(*run, core->timing.exit_status_wait);
                if (run->should_exit.load()) co_return;
                TraceLog::e(TAG, "Worker process lost: " + how);
                core->fail_requests(true);
                co_return;
            }
            // The bell's wait already bounded this pass; a ring it consumed without a
            // message (one kept from a pass that took everything) needs no pause.
            if (!bell) co_await async_sleep(core->timing.idle_pause);
            continue;
        }
        core->route(*msg);
        // Everything already waiting, results before data.
        while (auto next = read_now(channels.results)) core->route(*next);
        // Data in runs: one credit goes back for each run rather than for each message.
        for (;;) {
            auto waiting = read_many_now(channels.data);
            if (waiting.empty()) break;
            for (const auto& next : waiting) core->route(next);
        }
    }
}

}  // namespace sensor::proxy_detail
