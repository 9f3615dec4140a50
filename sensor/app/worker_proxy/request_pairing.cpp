// Requests that wait for their answer, and the pairing of answers with requests by cmd_id.
#include <algorithm>
#include <cmath>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/common_tools/await_future.h"
#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/cmd_id.h"
#include "sensor/app/worker_proxy/proxy_core.h"

namespace sensor {
namespace proxy_detail {

struct RequestWake {
    RequestWake(asio::any_io_executor executor, std::chrono::nanoseconds limit) : timer(executor, limit) {}
    asio::steady_timer timer;
};

namespace {

// Seconds from the caller, as a limit a clock can hold (negative and NaN count as 0).
std::chrono::nanoseconds to_limit(double seconds) {
    constexpr double kLongest = 30.0 * 24 * 3600;
    if (!(seconds > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, kLongest)));
}

Future<QueueMessage> ready(QueueMessage value) {
    auto future = Future<QueueMessage>::create();
    future.set_result(std::move(value));
    return future;
}

// Wakes a request task with `answer` (on the task's loop thread).
void complete_answer(const std::shared_ptr<PendingRequest>& req, const QueueMessage& answer) {
    if (req->answer.done()) return;
    req->answer.set_result(answer);
    if (auto wake = req->wake.lock()) wake->timer.cancel();
}

// The request task, on the command loop: put the command, wait for its answer.
asio::awaitable<void> run_request(std::shared_ptr<ProxyCore> core, std::shared_ptr<PendingRequest> req, QueueMessage cmd,
                                  std::chrono::nanoseconds timeout, std::shared_ptr<WorkerChannelSet> channels) {
    // Whatever way the task ends (answer, full queue, time-out, error, cancellation, or its
    // loop going away with it), its record goes and the caller gets a value.
    struct Finish {
        ProxyCore& core;
        PendingRequest& req;
        ~Finish() {
            core.finish_request(req.cmd_id);
            req.outcome.set_result(empty_answer());
        }
    } finish{*core, *req};

    if (!core->in_flight(req->cmd_id)) {  // failed by a stop before it began
        req->delivery.store(RequestDelivery::not_sent);
        co_return;
    }
    const std::string type = type_text(cmd);
    try {
        // Holds the command loop's thread while it waits for room, as intended: requests
        // reach the worker in the order they were made.
        if (!channels->commands->put(cmd, core->timing.request_put)) {
            req->delivery.store(RequestDelivery::not_sent);
            core->take_pending(req->cmd_id);
            const char* what = channels->commands->closed() ? " queue closed: " : " queue full: ";
            TraceLog::e(TAG, req->kind + what + type);
            co_return;
        }
        req->delivery.store(RequestDelivery::queued);
        auto wake = std::make_shared<RequestWake>(co_await asio::this_coro::executor, timeout);
        req->wake = wake;
        if (!req->answer.done()) {
            try {
                co_await wake->timer.async_wait(asio::use_awaitable);
            } catch (...) {
                // Woken by the answer; anything else (a cancellation) goes on.
                if (!req->answer.done()) throw;
            }
        }
        if (!req->answer.done()) {
            core->take_pending(req->cmd_id);
            // A blocking caller's limit began first: it gives up (and says so) first.
            if (req->blocking) co_await await_done(req->caller_done);
            TraceLog::e(TAG, req->kind + " timeout: " + type);
            co_return;
        }
        core->take_pending(req->cmd_id);
        req->outcome.set_result(req->answer.get());
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, req->kind + " failed");
    }
}

}  // namespace

Future<QueueMessage> ProxyCore::begin_request(QueueMessage& cmd, double timeout, std::string kind,
                                              std::shared_ptr<PendingRequest>* out) {
    if (auto current = current_run()) revive_if_lost(current->channels->commands->closed());
    // Held across the check, the registration and the posting, so that a stop either
    // refuses this request or finds it registered and fails it.
    std::lock_guard lock(cmd_mutex);
    if (!started.load() || stopping.load()) return ready(empty_answer());
    if (!cmd_loop || cmd_loop->is_closed()) start_cmd_loop_locked();

    auto req = std::make_shared<PendingRequest>();
    req->cmd_id = new_cmd_id();
    req->kind = std::move(kind);
    req->loop = cmd_loop;
    req->answer = Future<QueueMessage>::create();
    req->outcome = Future<QueueMessage>::create();
    req->blocking = req->kind == "send_command_sync";
    req->caller_done = Future<void>::create();
    // Into the caller's dictionary: a command sent again gets a new id in place of the old.
    cmd["cmd_id"] = req->cmd_id;
    {
        std::lock_guard plock(pending_mutex);
        pending[req->cmd_id] = req;
        in_flight_requests[req->cmd_id] = req;
    }
    try {
        req->task = cmd_loop->spawn(run_request(shared_from_this(), req, cmd, to_limit(timeout), current_run()->channels));
    } catch (...) {
        finish_request(req->cmd_id);
        throw;
    }
    // A task dropped with its loop before it ran still leaves its caller a value.
    req->task.add_done_callback([outcome = req->outcome]() mutable { outcome.set_result(empty_answer()); });
    if (out) *out = req;
    return req->outcome;
}

std::shared_ptr<PendingRequest> ProxyCore::take_pending(const std::string& cmd_id) {
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(cmd_id);
    if (it == pending.end()) return nullptr;
    auto req = std::move(it->second);
    pending.erase(it);
    return req;
}

bool ProxyCore::in_flight(const std::string& cmd_id) const {
    std::lock_guard lock(pending_mutex);
    return in_flight_requests.count(cmd_id) > 0;
}

void ProxyCore::finish_request(const std::string& cmd_id) {
    std::lock_guard lock(pending_mutex);
    pending.erase(cmd_id);
    in_flight_requests.erase(cmd_id);
}

void ProxyCore::fail_requests(bool waiting_for_answer_only, bool worker_ended) {
    std::vector<std::shared_ptr<PendingRequest>> failed;
    {
        std::lock_guard lock(pending_mutex);
        auto& table = waiting_for_answer_only ? pending : in_flight_requests;
        for (auto& [id, req] : table) failed.push_back(req);
        for (auto& req : failed) {
            pending.erase(req->cmd_id);
            in_flight_requests.erase(req->cmd_id);
        }
    }
    for (auto& req : failed) {
        if (worker_ended) req->worker_ended.store(true);
        req->outcome.set_result(empty_answer());
        // Ends the task now rather than at its limit (and without a time-out line).
        if (auto loop = req->loop.lock()) loop->try_post([req] { complete_answer(req, empty_answer()); });
    }
}

void ProxyCore::handle_command_result(const QueueMessage& msg) {
    std::shared_ptr<PendingRequest> req;
    const auto id = msg.find("cmd_id");
    if (id != msg.end() && id->is_string()) req = take_pending(id->get<std::string>());
    if (!req) return;  // no id, an unknown one, or one whose request has already ended

    if (auto loop = req->loop.lock(); loop && !loop->is_closed()) loop->post([req, msg] { complete_answer(req, msg); });

    const auto chip = msg.find("chip_type");
    if (chip == msg.end() || chip->is_null()) return;
    const auto mac = device_mac_of(msg);
    const auto callback = on_device_message.get();
    if (!mac || !callback) return;
    try {
        (*callback)(mac, QueueMessage{{"type", "chip_type"}, {"chip_type", *chip}});
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "Error forwarding chip_type");
    }
}

}  // namespace proxy_detail

// ---- WorkerProxy ------------------------------------------------------------------------

QueueMessage WorkerProxy::send_command_sync(QueueMessage& cmd, double timeout) {
    return send_command_sync_checked(cmd, timeout).answer;
}

SyncRequestOutcome WorkerProxy::send_command_sync_checked(QueueMessage& cmd, double timeout) {
    std::shared_ptr<proxy_detail::PendingRequest> req;
    auto outcome = _core->begin_request(cmd, timeout, "send_command_sync", &req);
    QueueMessage answer;
    try {
        answer = outcome.get(proxy_detail::to_limit(timeout));
    } catch (...) {
        TraceLog::exception(TAG, "send_command_sync future failed");
        answer = proxy_detail::empty_answer();
    }
    if (req) req->caller_done.set_result();
    // No request record: the proxy turned the command away before registering it.
    const auto delivery = req ? req->delivery.load() : RequestDelivery::not_sent;
    return {std::move(answer), delivery, req && req->worker_ended.load()};
}

Future<QueueMessage> WorkerProxy::send_command_future(QueueMessage& cmd, double timeout) {
    return _core->begin_request(cmd, timeout, "send_command_async");
}

asio::awaitable<QueueMessage> WorkerProxy::send_command_async(QueueMessage& cmd, double timeout) {
    std::shared_ptr<proxy_detail::PendingRequest> req;
    auto outcome = _core->begin_request(cmd, timeout, "send_command_async", &req);
    try {
        co_await await_done(outcome);
    } catch (...) {
        // The caller has stopped waiting: so does the request.
        if (req && req->task.valid()) req->task.cancel();
        throw;
    }
    co_return outcome.get();
}

}  // namespace sensor
