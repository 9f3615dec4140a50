// The aligned start: gated start rounds, repeated until every device's first packet came and
// the spread of their first-packet delays is within the limit. Between attempts, and after
// the last failed one, the devices are stopped again, so a failed start leaves none streaming.
#include <algorithm>
#include <optional>

#include "sensor/base/common_tools/pyfmt_json.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/worker/worker_connection/publish_hold.h"
#include "sensor/worker/worker_streaming/multi_rounds.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
using Json = nlohmann::ordered_json;

Json failed_entries(const RoundResult& results) {
    Json out = Json::object();
    for (auto it = results.begin(); it != results.end(); ++it)
        if (it.value() != true) out[it.key()] = it.value();
    return out;
}

// The outcome as it goes into a text: a text as itself, anything else in its printed form.
std::string outcome_text(const Json& outcome) { return py_str(outcome); }

// One attempt's capture records, held back in each device's capture: the attempt that
// stands is written, one given up (started, judged, stopped again) is dropped, so a capture
// holds one start and one stop per start and stop the application asked for. Whatever else
// ends the attempt keeps what it recorded.
class HeldAttempt {
public:
    explicit HeldAttempt(const std::vector<MultiTarget>& targets) {
        for (const auto& t : targets)
            if (t.ctx && t.ctx->vorlix) _clients.push_back(t.ctx->vorlix);
        for (const auto& c : _clients) c->hold_capture_records();
    }
    ~HeldAttempt() { release(true); }
    HeldAttempt(const HeldAttempt&) = delete;
    HeldAttempt& operator=(const HeldAttempt&) = delete;
    void keep() { release(true); }
    void drop() { release(false); }

private:
    void release(bool keep) {
        for (const auto& c : _clients) c->release_capture_records(keep);
        _clients.clear();
    }
    std::vector<std::shared_ptr<DeviceClient>> _clients;
};

// The devices' data messages, held from the first attempt's start until one attempt stands
// (published then, ahead of anything later) or none does (dropped): an attempt given up,
// the tail its stop hands on included, never reaches the application. Whatever else ends
// the aligned start lets go of what was held, as the captures keep theirs.
class HeldData {
public:
    explicit HeldData(const std::vector<MultiTarget>& targets) {
        for (const auto& t : targets)
            if (t.hold) _holds.emplace_back(t.mac, t.hold);
        for (const auto& [mac, hold] : _holds) hold->hold();
    }
    ~HeldData() { keep(); }
    HeldData(const HeldData&) = delete;
    HeldData& operator=(const HeldData&) = delete;
    void discard() {
        for (const auto& [mac, hold] : _holds) hold->discard();
    }
    void keep() {
        for (const auto& [mac, hold] : _holds) hold->keep();
        _holds.clear();
    }
    void drop() {
        for (const auto& [mac, hold] : _holds) hold->drop();
        _holds.clear();
    }
    // A device set aside: it takes no further part, and no answer of it stands.
    void drop(const std::string& mac) {
        std::erase_if(_holds, [&](const auto& entry) {
            if (entry.first != mac) return false;
            entry.second->drop();
            return true;
        });
    }

private:
    std::vector<std::pair<std::string, std::shared_ptr<PublishHold>>> _holds;
};
}  // namespace

asio::awaitable<RoundResult> multi_start_aligned(std::shared_ptr<StreamingCore> core, std::vector<MultiTarget> targets,
                                                 Json max_dispersion_ms, int max_attempts) {
    const double limit = max_dispersion_ms.get<double>();
    const auto first_packet_timeout = core->timing().first_packet_timeout;
    RoundResult last_results = RoundResult::object();
    std::string last_reason = "unknown";
    Json excluded = Json::object();
    std::optional<HeldAttempt> held;
    HeldData data(targets);

    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        held.emplace(targets);
        RoundResult start_results = co_await multi_start_once(core, targets);
        last_results = start_results;
        const Json fail_note = failed_entries(start_results);
        if (!fail_note.empty()) {
            last_reason = "start failed: " + py_repr(fail_note);
        } else {
            std::vector<std::string> ok_macs;
            for (auto it = start_results.begin(); it != start_results.end(); ++it) ok_macs.push_back(it.key());
            const Json delays = co_await await_first_packet_delays(core, ok_macs, first_packet_timeout);
            Json missing = Json::array();
            for (const auto& mac : ok_macs)
                if (!delays.contains(mac)) missing.push_back(mac);
            if (!missing.empty()) {
                last_reason = "no first packet within " + py_float_repr(first_packet_timeout.count()) + "s: " +
                              py_repr(missing);
            } else {
                int64_t dispersion = 0;
                if (delays.size() >= 2) {
                    int64_t lo = INT64_MAX, hi = INT64_MIN;
                    for (const auto& d : delays) {
                        lo = std::min(lo, d.get<int64_t>());
                        hi = std::max(hi, d.get<int64_t>());
                    }
                    dispersion = hi - lo;
                }
                TraceLog::controller(kTag, "multi_start attempt " + std::to_string(attempt) + ": delays=" +
                                               py_repr(delays) + ", dispersion=" + std::to_string(dispersion) + "ms");
                if (limit < 0 || static_cast<double>(dispersion) <= limit) {
                    held->keep();
                    data.keep();
                    RoundResult ok = RoundResult::object();
                    for (const auto& mac : ok_macs) ok[mac] = true;
                    co_return ok;
                }
                last_reason = "first packet delay dispersion " + std::to_string(dispersion) + "ms > " +
                              py_repr(max_dispersion_ms) + "ms";
            }
        }
        if (attempt < max_attempts) {
            TraceLog::controller(kTag, "multi_start attempt " + std::to_string(attempt) +
                                           " failed, restarting: " + last_reason);
            const RoundResult stop_results = co_await multi_stop_once(core, targets);
            held->drop();
            data.discard();
            for (auto it = stop_results.begin(); it != stop_results.end(); ++it) {
                if (it.value() == true) continue;
                data.drop(it.key());
                excluded[it.key()] = "stop failed during retry: " + outcome_text(it.value());
                TraceLog::e(kTag, "multi_start retry stop failed: " + it.key() + ": " + outcome_text(it.value()),
                            it.key());
            }
            std::erase_if(targets, [&](const MultiTarget& t) { return excluded.contains(t.mac); });
            if (targets.empty()) break;
        }
    }

    if (!targets.empty()) co_await multi_stop_once(core, targets);  // its outcome changes nothing
    if (held) held->drop();
    data.drop();
    RoundResult result = excluded;
    for (auto it = last_results.begin(); it != last_results.end(); ++it) {
        if (excluded.contains(it.key())) continue;
        result[it.key()] = it.value() == true ? Json(last_reason) : it.value();
    }
    TraceLog::controller(kTag, "multi_start failed after " + std::to_string(max_attempts) +
                                   " attempts: " + last_reason);
    co_return result;
}

}  // namespace sensor
