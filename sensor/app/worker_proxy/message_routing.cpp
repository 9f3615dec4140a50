// Reading the worker's messages off the result and data channels and routing each one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/common_tools/async_doorbell.h"
#include "sensor/base/common_tools/await_future.h"
#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/proxy_core.h"
#include "sensor/app/worker_proxy/watched_socket.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/socket_queue.h"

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

// Everything waiting, into `into` (cleared first).
void take_all_now(const Reader& queue, std::vector<ChannelMessage>& into) {
    into.clear();
    try {
        queue->take_many(into, std::numeric_limits<std::size_t>::max());
    } catch (...) {
    }
}

// Rung by both channels' readers when entries arrive, so one wait covers both: a data
// message is routed as soon as it comes, not after a timed read of the result channel ends.
// The wait is on the result loop itself, so an arrival wakes that loop directly rather than
// a reader thread that would then have to wake it.
bool hang_hooks(const WorkerChannelSet& channels, const std::function<void()>& ring) {
    if (channels.results->set_arrival_hook(ring) && channels.data->set_arrival_hook(ring)) return true;
    channels.results->set_arrival_hook({});
    return false;
}

// The data channel read by the result loop itself, and the loop's one place to wait. The loop
// reads the socket through Asio (a read waits in the loop's epoll set, where the socket stays
// registered: no re-arming per wake-up, no timer; on Windows an overlapped read on the loop's
// completion port) and hands the bytes to the channel's reader.
// The result channel's arrivals, either channel's end and credit waiting for room wake the
// same wait by cancelling the read, which loses nothing: a read completes whole or not at all.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
public:
    static std::shared_ptr<SocketWatch> create(const asio::any_io_executor& executor, const Reader& reader) {
        auto socket_reader = std::dynamic_pointer_cast<SocketQueueReader>(reader);
        const NativeSocket socket = reader->readable_descriptor();
        if (!socket_reader || socket == kNoSocket) return nullptr;
        // A copy of the socket, so the reader's own stays its own to close.
        auto copy = watch_copy_of(executor, socket);
        if (!copy) return nullptr;
        std::shared_ptr<SocketWatch> watch;
        try {
            watch.reset(new SocketWatch(executor, std::move(*copy), std::move(socket_reader)));
        } catch (...) {
            return nullptr;  // the copy is closed either way
        }
        watch->_wake->watch = watch;
        watch->_reader->receive_through_owner();
        // The loop reads only a batch message's type and MAC; the session's data thread reads
        // its batches from the bytes.
        watch->_reader->keep_batch_frames(std::make_shared<FrameBuffers>());
        return watch;
    }

    // What another thread calls to end the wait in progress (or the next one). Holds no
    // reference to the watch, whose socket is the loop's to close.
    std::function<void()> ringer() const {
        return [wake = _wake] { wake->ring(); };
    }

    // Returns once bytes arrived (handed to the reader), the socket ended, credit found room,
    // or the ringer rang.
    asio::awaitable<void> wait() {
        if (_ended) {
            // Nothing more to read: only the result channel can still wake the loop.
            co_await _wake->after_end->wait(std::chrono::hours(1));
            co_return;
        }
        {
            std::lock_guard lock(_wake->mutex);
            if (std::exchange(_wake->rung, false)) co_return;
            _wake->waiting = true;
        }
        // Cleared however the wait ends, a destroyed coroutine frame included: a ring from
        // then on posts nothing to the loop.
        struct Leave {
            Wake& wake;
            ~Leave() {
                std::lock_guard lock(wake.mutex);
                wake.waiting = false;
                wake.rung = false;
            }
        };
        if (_reader->wants_writable()) arm_writable();
        std::error_code error;
        std::size_t n = 0;
        {
            Leave leave{*_wake};
            n = co_await _socket.async_read_some(asio::buffer(_buffer), asio::redirect_error(asio::use_awaitable, error));
        }
        _ended = error && error != asio::error::operation_aborted;
        // Also with no bytes: sends credit the writer's socket had no room for before.
        _reader->take_in_received(std::span<const std::uint8_t>(_buffer.data(), n), _ended);
    }

private:
    struct Wake {
        std::mutex mutex;
        bool rung = false;     // kept for the next wait when none is in progress
        bool waiting = false;  // a read is in progress on the loop
        asio::any_io_executor executor;
        std::weak_ptr<SocketWatch> watch;
        const std::shared_ptr<AsyncDoorbell> after_end = AsyncDoorbell::create();

        void ring() {
            after_end->ring();
            std::lock_guard lock(mutex);
            if (rung) return;  // a wake-up is on its way
            rung = true;
            if (waiting) {
                asio::post(executor, [weak = watch] {
                    if (auto watch = weak.lock()) watch->cancel_waits();
                });
            }
        }
    };

    SocketWatch(const asio::any_io_executor& executor, WatchedSocket socket, std::shared_ptr<SocketQueueReader> reader)
        : _socket(std::move(socket)), _reader(std::move(reader)), _wake(std::make_shared<Wake>()) {
        _wake->executor = executor;
        _buffer.resize(kReadChunkBytes);
    }

    void cancel_waits() {
        std::error_code ignored;
        _socket.cancel(ignored);
    }

    // Room for credit ends the read's wait; the reader then sends it.
    void arm_writable() {
        if (*_write_armed) return;
        *_write_armed = true;
        _socket.async_wait(WatchedSocket::wait_write,
                           [armed = _write_armed, weak = weak_from_this()](const std::error_code& error) {
                               *armed = false;
                               if (error) return;
                               if (auto watch = weak.lock()) watch->cancel_waits();
                           });
    }

    WatchedSocket _socket;  // cancels its waits when it goes
    std::shared_ptr<SocketQueueReader> _reader;
    std::shared_ptr<Wake> _wake;
    std::vector<std::uint8_t> _buffer;
    bool _ended = false;  // the socket reached its end: nothing more to read
    std::shared_ptr<bool> _write_armed = std::make_shared<bool>(false);  // loop thread only
};

struct Arrival {
    QueueMessage msg;
    bool data = false;  // off the data channel
};

// For readers without a doorbell: each channel in a timed read of its own, results first.
asio::awaitable<std::optional<Arrival>> timed_next(WorkerRun& run, std::chrono::milliseconds limit) {
    if (auto msg = co_await timed_read(run, run.channels->results, limit)) co_return Arrival{std::move(*msg), false};
    if (auto msg = co_await timed_read(run, run.channels->data, limit)) co_return Arrival{std::move(*msg), true};
    co_return std::nullopt;
}

// Routes everything waiting, results before data, data a whole run at a time (one credit
// send, one hand-over per run). A stop that begins meanwhile ends it: what was taken is not
// routed either.
void drain(ProxyCore& core, WorkerRun& run) {
    const auto& channels = *run.channels;
    while (auto msg = read_now(channels.results)) {
        run.heard = true;
        if (run.should_exit.load()) return;
        core.route(*msg);
    }
    auto& waiting = run.data_taken;
    for (;;) {
        take_all_now(channels.data, waiting);
        if (waiting.empty() || run.should_exit.load()) break;
        run.heard = true;
        core.route_data(waiting);
    }
    waiting.clear();
}

bool is_signal_batch(const QueueMessage& msg) {
    if (!msg.is_object()) return false;
    const auto type = msg.find("type");
    return type != msg.end() && type->is_string() && type->get_ref<const std::string&>() == "signal_batch";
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

// Runs one hand-over to the owner: whatever goes wrong is logged and routing goes on; only
// a cancellation (the loop stopping) goes further.
template <typename F>
void guarded(F&& fn) {
    try {
        fn();
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "Unexpected error");
    }
}

}  // namespace

void ProxyCore::route(const QueueMessage& msg) {
    guarded([&] { dispatch_message(msg); });
}

void ProxyCore::route_data(std::vector<ChannelMessage>& msgs) {
    const auto sink = on_device_data.get();
    if (!sink) {
        for (const auto& msg : msgs) {
            if (msg.frame) route(msg.decoded());
            else route(msg.json);
        }
        return;
    }
    // Taken over for the call (the slot's storage outlives it, so a warm run allocates no MAC).
    std::vector<DeviceMessage> run = std::move(data_run);
    std::size_t used = 0;
    const auto hand_over = [&] {
        if (used == 0) return;
        guarded([&] { (*sink)(std::span(run.data(), used)); });
        for (std::size_t i = 0; i < used; ++i) run[i].msg = {};  // a frame left unclaimed goes back now
        used = 0;
    };
    const auto next_slot = [&]() -> DeviceMessage& {
        if (used == run.size()) run.emplace_back();
        return run[used++];
    };
    for (auto& msg : msgs) {
        if (msg.frame) {
            DeviceMessage& slot = next_slot();
            const std::string_view mac = msg.frame.device_mac();
            if (slot.device_mac) slot.device_mac->assign(mac);
            else slot.device_mac.emplace(mac);
            slot.msg = std::move(msg);
            continue;
        }
        if (is_signal_batch(msg.json)) {
            DeviceMessage& slot = next_slot();
            slot.device_mac = device_mac_of(msg.json);
            slot.msg = std::move(msg);
            continue;
        }
        hand_over();
        route(msg.json);
    }
    hand_over();
    data_run = std::move(run);
}

void ProxyCore::dispatch_message(const QueueMessage& msg) {
    if (!msg.is_object()) throw std::invalid_argument(std::string("worker message is not a dictionary but ") + msg.type_name());
    const auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();

    // Each callback is guarded on its own: one that fails drops its message, nothing more.
    const auto call_slot = [&](const auto& slot) {
        if (auto cb = slot.get()) guarded([&] { (*cb)(msg); });
    };

    if (type == "scan_once_result") return call_slot(on_scan_once_result);
    if (type == "devices") return call_slot(on_scan_result);
    if (type == "backend_info") return call_slot(on_backend_info);
    if (type == "command_result") return handle_command_result(msg);
    if (type == "state_changed" || type == "power_changed" || type == "signal_batch" || type == "error" ||
        type == "device_info_update" || type == "stream_end") {
        const auto mac = device_mac_of(msg);
        if (type == "error" && !mac) {
            // Errors that are about no device (a failed scan round) are only logged.
            const auto text = msg.find("message");
            TraceLog::controller(TAG, "error: " + (text == msg.end() ? std::string() : text_of(*text)));
            return;
        }
        if (auto cb = on_device_message.get()) guarded([&] { (*cb)(mac, msg); });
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
    // The data channel's socket read by this loop, or a doorbell for readers with a thread.
    auto data_socket = SocketWatch::create(co_await asio::this_coro::executor, channels.data);
    if (data_socket && !hang_hooks(channels, data_socket->ringer())) data_socket.reset();
    std::shared_ptr<AsyncDoorbell> bell;
    if (!data_socket) {
        bell = AsyncDoorbell::create();
        if (!hang_hooks(channels, [bell] { bell->ring(); })) bell.reset();
    }
    for (;;) {
        if (run->should_exit.load()) {
            // Nothing is routed any more, but a channel this loop reads itself is still
            // emptied, so the worker never waits in a send while it shuts down.
            if (!data_socket || channels.data->at_end()) co_return;
            auto& discarded = run->data_taken;
            do {
                take_all_now(channels.data, discarded);
            } while (!discarded.empty());
            co_await data_socket->wait();
            continue;
        }
        if (bell || data_socket) {
            // Whatever has arrived, then one wait: a ring while draining is kept by the bell,
            // so the wait after it returns at once instead of sleeping through the arrival.
            drain(*core, *run);
        } else if (auto arrival = co_await timed_next(*run, limit)) {
            run->heard = true;
            if (run->should_exit.load()) co_return;
            if (arrival->data) {
                std::vector<ChannelMessage> one;
                one.emplace_back(std::move(arrival->msg));
                core->route_data(one);
            } else {
                core->route(arrival->msg);
            }
            drain(*core, *run);
            continue;
        }
        if (run->should_exit.load()) continue;
        if (channels.results->at_end() && channels.data->at_end()) {
            // Nothing will ever arrive again: the worker has gone without being stopped.
            std::string how = co_await describe_exit(*run, core->timing.exit_status_wait);
            if (run->should_exit.load()) co_return;
            // Not even its first message came: the worker never ran.
            if (!run->heard && run->worker && run->worker->could_not_run()) {
                const std::string program = run->worker->program();
                how = std::string(WorkerProxy::kWorkerNotStarted) + ": " + (program.empty() ? "" : program + ": ") +
                      how + " (the system could not run it)";
            }
            TraceLog::e(TAG, "Worker process lost: " + how);
            core->worker_lost(*run, how);
            co_return;
        }
        if (data_socket)
            co_await data_socket->wait();
        else if (bell)
            co_await bell->wait(limit);
        else
            co_await async_sleep(core->timing.idle_pause);
    }
}

}  // namespace sensor::proxy_detail
