#include "sensor/worker/worker_connection/device_data_loop.h"

#include <vector>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_connection/connection_internal.h"
#include "sensor/worker/worker_connection/publish_hold.h"

namespace sensor {
using namespace connection_detail;

namespace {

// The "signal_batch" messages of every device decoded on one turn of a producer's loop, in
// the order they were made: published together once the turn's steps are done, in one
// hand-over (and one write when the publisher is idle). Kept per thread and reused.
struct TurnMessages {
    RadioWorker* worker = nullptr;  // set while messages wait for the turn's end
    std::vector<EncodedFrame> messages;
};
thread_local TurnMessages t_turn_messages;

void publish_turn_messages() {
    auto& turn = t_turn_messages;
    // Never waits: steps run only while the publisher is under its soft limit, so one turn's
    // messages are all it can go over by.
    if (turn.worker) turn.worker->publish_frames(turn.messages, /*may_wait=*/false);
    turn.worker = nullptr;
}

void publish_at_turn_end(RadioWorker& worker, std::vector<EncodedFrame>& gathered) {
    auto& turn = t_turn_messages;
    const bool opening = turn.worker != &worker;
    if (opening) {
        publish_turn_messages();  // another worker's (tests run several in one process)
        turn.worker = &worker;
    }
    for (auto& msg : gathered) turn.messages.push_back(std::move(msg));
    gathered.clear();
    if (opening) DeviceSessionDataCtx::at_producer_turn_end(publish_turn_messages);
}

}  // namespace

asio::awaitable<void> run_data_loop(RadioWorker& worker, std::string mac, std::shared_ptr<DeviceSessionDataCtx> ctx,
                                    std::function<bool()> may_restart, std::chrono::milliseconds restart_pause,
                                    std::shared_ptr<PublishHold> hold) {
    if (!ctx) co_return;
    auto local_buf = std::make_shared<ParsedQueue>(kRawQueueCapacity);
    DeviceSessionDataCtx* counted = ctx.get();
    RadioWorker* worker_ptr = &worker;
    // The messages of one run of deliveries (a notification's kinds, or every notification
    // decoded in one pass) go to the publisher together: one hand-over, one wake-up. Each is
    // encoded here, on the thread that decoded it, so the publisher only writes bytes.
    auto gathered = std::make_shared<std::vector<EncodedFrame>>();
    DataCallback on_data = [counted, worker_ptr, mac, gathered, hold](const std::vector<SignalBatchPtr>& batches) {
        ++counted->_published_signal_batch_msgs;
        try {
            EncodedFrame frame = worker_ptr->signal_batch_frame(mac, batches);
            if (hold && hold->take(frame)) return;
            gathered->push_back(std::move(frame));
        } catch (...) {
            TraceLog::exception(RadioWorker::TAG, "Unexpected error", mac);
        }
    };
    auto publish_gathered = [worker_ptr, gathered] {
        if (gathered->empty()) return;
        if (DeviceSessionDataCtx::on_producer_turn()) publish_at_turn_end(*worker_ptr, *gathered);
        else worker_ptr->publish_frames(*gathered);
    };
    ConsumerOptions options;
    options.on_delivery_run_end = publish_gathered;
    // The device client's loop decodes while the publisher keeps up; held back, the data
    // loop takes over and waits for it, so the shared loop never does.
    options.may_step_on_producer_turn = [worker_ptr] {
        return !worker_ptr->should_exit() && !worker_ptr->publishing_held_back();
    };
    ErrorCallback on_error = [worker_ptr, mac](const std::string& message) {
        worker_ptr->publish("error", QueueMessage{{"device_mac", mac}, {"message", message}});
    };
    while (!worker.should_exit() && may_restart()) {
        bool failed = false;
        try {
            if (ctx->isUniversalStream.load())
                co_await ctx->_processUniversalData(local_buf, on_data, on_error, options);
            else
                co_await ctx->_process_data(local_buf, on_data, on_error, options);
        } catch (...) {
            if (is_cancellation(std::current_exception())) {
                TraceLog::i(kTag, "Data loop cancelled: " + mac, mac);
                co_return;
            }
            TraceLog::exception(kTag, "Error in data loop, restarting: " + mac, mac);
            failed = true;
        }
        publish_gathered();  // nothing stays behind, whatever ended the routine
        if (!failed) co_return;
        co_await async_sleep(restart_pause);
    }
}

asio::awaitable<void> device_data_loop(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac,
                                       std::shared_ptr<DeviceSessionDataCtx> ctx, std::shared_ptr<PublishHold> hold) {
    if (!ctx) co_return;
    // The context of the connection this loop was started for, never looked up again by
    // MAC: a reconnect registers a new context meanwhile, and its own loop consumes that one.
    std::weak_ptr<ConnectionCore> weak = core;
    const DeviceSessionDataCtx* own = ctx.get();
    auto still_held = [weak, mac, own] {
        auto c = weak.lock();
        if (!c) return false;
        auto current = c->devices().get(mac);
        return current && current->data_ctx.get() == own;
    };
    const auto pause = core->timing().data_loop_restart_pause;
    core.reset();
    co_await run_data_loop(worker, mac, std::move(ctx), std::move(still_held), pause, std::move(hold));
}

}  // namespace sensor
