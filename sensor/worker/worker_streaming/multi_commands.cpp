// "multi_start_notification" and "multi_stop_notification": validate every listed device,
// hand the usable ones to the gated rounds, answer one map of outcomes (no device_mac).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <variant>

#include "sensor/base/common_tools/pyfmt_json.h"
#include "sensor/worker/worker_streaming/multi_round_texts.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
using Json = nlohmann::ordered_json;
namespace cf = command_fields;

constexpr const char* kDispersionKey = "max_delay_dispersion_ms";

// A null value counts as an empty list; a value that is no array, or an item that is no text,
// refuses the whole command. Both callers run this outside their try block, so an error goes
// straight on to their own caller.
std::vector<std::string> device_macs_of(const Json& cmd) {
    std::vector<std::string> macs;
    const Json& value = cf::raw(cmd, "device_macs");
    if (value.is_null()) return macs;
    if (!value.is_array()) cf::refuse("device_macs");
    for (const auto& mac : value) {
        if (!mac.is_string()) cf::refuse("device_macs");
        macs.push_back(mac.get<std::string>());
    }
    return macs;
}

Json list_of(const std::vector<std::string>& macs) { return Json(macs); }
Json list_of(const std::vector<MultiTarget>& targets) {
    Json out = Json::array();
    for (const auto& t : targets) out.push_back(t.mac);
    return out;
}

// The device's target, or the text it is refused with.
std::variant<MultiTarget, std::string> usable(StreamingCore& core, RadioWorker& worker, const std::string& mac) {
    // The entry is a snapshot: it can be outdated after the next co_await, which is why a restart
    // calls this again after its stop round.
    auto entry = core.devices().get(mac);
    auto ctx = entry ? entry->data_ctx : nullptr;
    if (!ctx || !ctx->hasInit()) return std::string("Not initialized");
    auto loop = worker.device_command_loop(mac);
    if (!loop || loop->is_closed()) return std::string("Device not connected");
    return MultiTarget{mac, std::move(ctx), std::move(loop), entry->publish_hold};
}

// Each listed device goes one of three ways: an outcome already settled in results, or a place in
// idle or streaming for the rounds still to come.
struct Sorted {
    RoundResult results = RoundResult::object();
    std::vector<MultiTarget> idle;
    std::vector<MultiTarget> streaming;
};

// In list order. For a stop, an idle device is answered true at once: it has nothing to stop.
Sorted validate(StreamingCore& core, RadioWorker& worker, const std::vector<std::string>& macs, bool for_stop) {
    Sorted out;
    for (const auto& mac : macs) {
        auto target = usable(core, worker, mac);
        if (auto* refusal = std::get_if<std::string>(&target)) {
            out.results[mac] = *refusal;
            continue;
        }
        auto& t = std::get<MultiTarget>(target);
        // Streaming devices are kept apart because a start has to stop them first, while a stop
        // has work only for them.
        if (t.ctx->isDataTransfering()) out.streaming.push_back(std::move(t));
        else if (for_stop) out.results[mac] = true;
        else out.idle.push_back(std::move(t));
    }
    return out;
}

// Refusal texts and nulls count as failure. An empty map gives true, so a command that lists no
// devices is answered as a success.
bool all_true(const RoundResult& results) {
    for (const auto& v : results)
        if (v != true) return false;
    return true;
}

// On a shared key the newer outcome replaces the older one.
void merge(RoundResult& into, const RoundResult& from) {
    for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// The allowed spread comes from another process: only a finite number (or none) is taken.
std::optional<Json> dispersion_limit_of(const Json& cmd) {
    // Only an absent key gives the default; a key that is present but null is refused. The number
    // stays Json, so an integer is passed on as an integer.
    if (!cmd.contains(kDispersionKey)) return Json(radio_worker::MULTI_START_DELAY_DISPERSION_MAX_MS);
    const Json& v = cmd[kDispersionKey];
    if (v.is_number_integer() || v.is_number_unsigned()) return v;
    if (v.is_number_float() && !std::isnan(v.get<double>())) return v;
    return std::nullopt;
}

// A number is truncated toward zero, a text holding a whole number is read; below 1 gives
// 1; anything else the default.
int attempts_of(const Json& cmd) {
    constexpr int kDefault = radio_worker::MULTI_START_MAX_ATTEMPTS;
    if (!cmd.contains("max_attempts")) return kDefault;
    const Json& v = cmd["max_attempts"];
    // Stays empty for whatever cannot be read, such as a bool, null, NaN or a list. A float of 2.9
    // becomes 2, and 1e30 is held at 1e18 before the cast, since converting a float outside the
    // integer's range is undefined.
    std::optional<long long> n;
    if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_number_unsigned()) n = LLONG_MAX;
    else if (v.is_number_float() && std::isfinite(v.get<double>()))
        n = static_cast<long long>(std::clamp(std::trunc(v.get<double>()), -1e18, 1e18));
    else if (v.is_string()) {
        std::string_view text = v.get_ref<const std::string&>();
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        // std::from_chars takes no plus sign, so " +3 " is trimmed to "3" first.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        long long parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be used up: "3x" and "2.5" stop early and give the default, as does
        // a number too large for long long.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) n = parsed;
    }
    if (!n) return kDefault;
    // Clamped before narrowing, so 0 and -5 give 1 and 1e18 gives INT_MAX.
    return static_cast<int>(std::clamp<long long>(*n, 1, INT_MAX));
}

// Stops, without waiting, every device a start that ended abnormally may have left
// streaming; a device whose loop is gone has nothing left to stop here.
void stop_without_waiting(const std::vector<MultiTarget>& targets) {
    for (const auto& t : targets) {
        try {
            auto ctx = t.ctx;
            // The context is passed as a parameter, not captured: the lambda object is gone once
            // this statement ends, while parameters live in the coroutine's frame until the stop
            // is done.
            t.loop->spawn([](std::shared_ptr<DeviceSessionDataCtx> c) -> asio::awaitable<void> {
                co_await c->stop_streaming();
            }(std::move(ctx)));
        } catch (...) {
            // Caught for each device, so that one failed spawn does not keep the remaining devices
            // from being stopped.
            TraceLog::exception(kTag, "Unexpected error", t.mac);
        }
    }
}

// Answers for a command that ended abnormally: every device without an outcome gets the
// error's text, and whatever it may have started is stopped.
void answer_abnormal_end(RadioWorker& worker, const Json& cmd, RoundResult results,
                         const std::vector<MultiTarget>& touched, const std::string& text) {
    // The stops are spawned before the answer is published but not awaited, so the answer may
    // arrive while devices are still stopping.
    stop_without_waiting(touched);
    for (const auto& t : touched)
        if (!results.contains(t.mac) || results[t.mac].is_null()) results[t.mac] = text;
    worker.publish_multi_result(cmd, false, std::move(results));
}

// Sorts the devices, stops those already streaming, checks these again, then starts them together
// with the idle ones. Refusals, failed stops and start outcomes gather in one map, published once
// at the end or by the abnormal path.
asio::awaitable<void> multi_start_inner(std::shared_ptr<StreamingCore> core, RadioWorker& worker, Json cmd) {
    const std::vector<std::string> macs = device_macs_of(cmd);
    TraceLog::controller(kTag, "multi_start_notification: " + py_repr(list_of(macs)));
    const std::optional<Json> dispersion = dispersion_limit_of(cmd);
    if (!dispersion) {
        // Refused before any device is touched.
        const std::string text = std::string("Invalid ") + kDispersionKey + ": " + py_repr(cmd[kDispersionKey]);
        TraceLog::e(kTag, "multi_start_notification refused: " + text);
        RoundResult results = RoundResult::object();
        // Each listed device gets the same text, so the answer still has an outcome for every one
        // of them.
        for (const auto& mac : macs) results[mac] = text;
        worker.publish_multi_result(cmd, false, std::move(results));
        co_return;
    }
    const int max_attempts = attempts_of(cmd);

    Sorted sorted = validate(*core, worker, macs, false);
    RoundResult& results = sorted.results;
    // Copied before the first co_await, since the catch block needs every device this command may
    // affect. The list of targets would not do: it lacks the restarted devices until their stop
    // has succeeded.
    std::vector<MultiTarget> touched = sorted.idle;
    touched.insert(touched.end(), sorted.streaming.begin(), sorted.streaming.end());
    try {
        std::vector<MultiTarget> targets = sorted.idle;
        if (!sorted.streaming.empty()) {
            TraceLog::controller(kTag, "multi_start_notification restart (stop first): " +
                                           py_repr(list_of(sorted.streaming)));
            RoundTexts texts{"", "multi_start_notification restart stop timeout: ",
                             "multi_start_notification restart stop failed: "};
            // The stop round is awaited in full before anything starts, so that idle and restarted
            // devices share one aligned start.
            const RoundResult stopped = co_await gated_round(core, sorted.streaming, false, std::move(texts));
            for (auto it = stopped.begin(); it != stopped.end(); ++it) {
                // A device whose stop failed keeps that text as its outcome and is not started.
                if (it.value() != true) {
                    results[it.key()] = it.value();
                    continue;
                }
                // The device may have been torn down while it stopped: it is started only
                // with the context and loop the worker holds now.
                auto again = usable(*core, worker, it.key());
                if (auto* refusal = std::get_if<std::string>(&again)) results[it.key()] = *refusal;
                else targets.push_back(std::move(std::get<MultiTarget>(again)));
            }
        }
        if (!targets.empty()) {
            const RoundResult started = co_await multi_start_aligned(core, targets, *dispersion, max_attempts);
            merge(results, started);
        }
    } catch (...) {
        // Answered here, so the dispatch must not answer again: only a cancellation goes on.
        const bool cancelled = is_cancellation(std::current_exception());
        if (!cancelled) TraceLog::exception(kTag, "_do_multi_start_notification failed");
        answer_abnormal_end(worker, cmd, results, touched,
                            cancelled ? std::string(kCancelledText) : failure_text(std::current_exception()));
        // The cancellation goes on after the answer, so the awaiting side still sees this command
        // as cancelled.
        if (cancelled) throw;
        co_return;
    }
    // Worked out before the map is moved into the answer.
    const bool success = all_true(results);
    TraceLog::controller(kTag, "multi_start_notification done: " + py_repr(results));
    worker.publish_multi_result(cmd, success, std::move(results));
}

// Idle devices were already answered true by validate, so only the streaming ones go through a
// gated round.
asio::awaitable<void> multi_stop_inner(std::shared_ptr<StreamingCore> core, RadioWorker& worker, Json cmd) {
    const std::vector<std::string> macs = device_macs_of(cmd);
    TraceLog::controller(kTag, "multi_stop_notification: " + py_repr(list_of(macs)));
    Sorted sorted = validate(*core, worker, macs, true);
    RoundResult& results = sorted.results;
    try {
        if (!sorted.streaming.empty()) {
            // The round gets a copy of the list, so sorted.streaming is still complete for the
            // catch block.
            const RoundResult stopped = co_await multi_stop_once(core, sorted.streaming);
            merge(results, stopped);
        }
    } catch (...) {
        const bool cancelled = is_cancellation(std::current_exception());
        if (!cancelled) TraceLog::exception(kTag, "_do_multi_stop_notification failed");
        answer_abnormal_end(worker, cmd, results, sorted.streaming,
                            cancelled ? std::string(kCancelledText) : failure_text(std::current_exception()));
        if (cancelled) throw;
        co_return;
    }
    const bool success = all_true(results);
    TraceLog::controller(kTag, "multi_stop_notification done: " + py_repr(results));
    // Each stopped device's last batches went out before its stop was done: a mark follows them.
    QueueMessage ends = QueueMessage::object();
    // Devices that were idle also count as true and get a mark. With A true and B "Timeout", only
    // A is listed in stream_ends.
    for (auto it = results.begin(); it != results.end(); ++it)
        if (it.value() == true) ends[it.key()] = worker.publish_stream_end(it.key());
    worker.publish_multi_result(cmd, success, std::move(results),
                                ends.empty() ? QueueMessage(nullptr) : QueueMessage{{"stream_ends", std::move(ends)}});
}
}  // namespace

asio::awaitable<void> do_multi_start_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                  QueueMessage cmd) {
    // Lives in this coroutine's frame, so it covers the whole command, waits included, and ends on
    // an exception too. Meanwhile battery_loop sees a count above zero and skips its reads.
    StreamingCore::MultiNotificationScope active(*core);
    co_await multi_start_inner(core, worker, std::move(cmd));
}

asio::awaitable<void> do_multi_stop_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                                 QueueMessage cmd) {
    // Stops count as well, so battery reads also pause while devices are being stopped.
    StreamingCore::MultiNotificationScope active(*core);
    co_await multi_stop_inner(core, worker, std::move(cmd));
}

}  // namespace sensor
