// Several capture files replayed together on one clock, with one worker request.
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_set>

#include "kelvana/trace_log.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_hub/hub_replay.h"
#include "sensor/app/device_session/session_answers.h"
#include "sensor/app/device_session/session_factory.h"

namespace sensor::device_hub {

using device_session::SessionAccess;

namespace {

constexpr std::string_view OP = "multiReplayBinFile";

// One file accepted into the group. slot is its index in file_paths and in the returned vector,
// which keeps results aligned after other files have been dropped.
struct Participant {
    std::size_t slot;
    DeviceSessionPtr session;
    std::string path;
    std::string mac;
};

// The group's answer limit without one given: in real time the span from the earliest
// first data record to the latest last one, plus the margin.
double default_group_timeout(const std::vector<Participant>& participants, bool realtime) {
    if (!realtime) return REPLAY_FULL_SPEED_TIMEOUT;
    std::vector<BinDataSpan> spans;
    // A file without a readable span is left out of the estimate, though it still takes part in
    // the replay.
    for (const auto& p : participants)
        if (auto span = scan_bin_data_span(p.path)) spans.push_back(*span);
    if (spans.empty()) return REPLAY_REALTIME_MINIMUM;
    std::uint64_t origin = spans.front().first_ts;
    // All files share one clock, so the earliest first record of any of them is the origin for
    // all.
    for (const auto& s : spans) origin = std::min(origin, s.first_ts);
    double latest_end = 0.0;
    bool first = true;
    for (const auto& s : spans) {
        // In file order a last record may be older than the first: a negative end.
        const double end = (static_cast<double>(s.last_ts) - static_cast<double>(origin)) / 1000.0;
        // The first end is taken as it is, so a negative one is not replaced by the initial 0.0.
        // Example: spans 1000 to 61000 and 5000 to 91000 have origin 1000 and ends 60 s and 90 s,
        // so the limit is 90 s plus the margin, or the minimum if that is larger.
        latest_end = first ? end : std::max(latest_end, end);
        first = false;
    }
    return std::max(REPLAY_REALTIME_MINIMUM, latest_end + REPLAY_REALTIME_MARGIN);
}

// Finds answer[key][mac], or null when either level is absent. The pointer leads into answer,
// which must outlive its use.
const QueueMessage* entry_for(const QueueMessage& answer, const char* key, const std::string& mac) {
    auto map = answer.find(key);
    if (map == answer.end() || !map->is_object()) return nullptr;
    auto it = map->find(mac);
    return it == map->end() ? nullptr : &*it;
}

}  // namespace

// Returns one entry per path, in the same order; a null entry marks a file that was refused or
// whose replay failed. Only sensors of the wrong length throw here by design, while a problem with
// a single file is logged and the others go on.
std::vector<DeviceSessionPtr> HubCore::multiReplayBinFile(const std::vector<std::string>& file_paths,
                                                          const std::optional<std::vector<DeviceSessionPtr>>& sensors,
                                                          bool realtime, std::optional<double> timeout) {
    TraceLog::controller(TAG, "multiReplayBinFile called: " + py_repr(file_paths) + " realtime=" + py_repr(realtime));
    const std::size_t count = file_paths.size();
    if (sensors && sensors->size() != count) throw std::invalid_argument("sensors must align with file_paths");
    std::vector<DeviceSessionPtr> result(count);
    if (count == 0) return result;
    _ensure_worker_proxy();

    const std::string op(OP);
    std::vector<Participant> participants;
    std::unordered_set<std::string> taken;
    // Each refusal below uses continue, which leaves that slot of result null.
    for (std::size_t slot = 0; slot < count; ++slot) {
        const std::string& path = file_paths[slot];
        if (!names_regular_file(path)) {
            TraceLog::e(TAG, op + ": file not found: " + path);
            continue;
        }
        DeviceSessionPtr session = sensors ? (*sensors)[slot] : nullptr;
        // A session given by the caller is adopted into the hub; without one, the device named in
        // the file's config record supplies it.
        if (session) {
            adopt_session(session, OP);
        } else {
            session = session_from_file(get_bin_file_info(path), path, OP,
                                        op + ": config record missing device_mac in " + path);
            if (!session) continue;
        }
        auto& core = SessionAccess::core(*session);
        const std::string mac = core.mac();
        // Taken before the next test: a member refused there still makes a later one a duplicate.
        if (!taken.insert(mac).second) {
            TraceLog::w(TAG, op + ": duplicate mac " + mac);
            continue;
        }
        if (core._is_data_transfering.load()) {
            TraceLog::w(TAG, op + ": device is streaming or replaying " + mac);
            continue;
        }
        participants.push_back({slot, session, path, mac});
    }
    if (participants.empty()) return result;
    // Computed from the accepted participants only, so a refused long file does not stretch the
    // limit.
    if (!timeout) timeout = default_group_timeout(participants, realtime);

    SyncRequestOutcome outcome;
    {
        // Cleared in participant order however the steps below end.
        struct Flags {
            // A deque constructs each guard in place and does not move the earlier ones as it
            // grows.
            std::deque<ReplayFlag> flags;
            ~Flags() {
                while (!flags.empty()) flags.pop_front();
            }
        } flags;
        std::vector<std::uint64_t> baselines;
        // Runs before the command is sent, so batches arriving while the request is still blocking
        // count as part of the replay. baselines shares its index with participants.
        for (const auto& p : participants) {
            // Restores to false, which is the earlier state: sessions already transferring were
            // refused above.
            flags.flags.emplace_back(p.session, false);
            baselines.push_back(SessionAccess::core(*p.session)._received_signal_batch_msgs.load());
        }

        QueueMessage cmd = {{"type", "multi_replay_bin"}, {"realtime", realtime}, {"members", QueueMessage::array()}};
        for (const auto& p : participants)
            cmd["members"].push_back({{"device_mac", p.mac}, {"path", request_path(p.path)}});
        outcome = _worker_proxy->send_command_sync_checked(cmd, *timeout);

        const QueueMessage& answer = outcome.answer;
        // Without an answer, a dead worker or an unsent request leaves every slot null, as nothing
        // can be replaying. Only a plain timeout hands the sessions back, so the caller can still
        // stop the replay.
        if (!answer.is_object() || answer.empty()) {
            if (outcome.worker_ended) {
                TraceLog::e(TAG, op + ": the worker process ended during the replay");
            } else if (outcome.not_sent()) {
                TraceLog::e(TAG, op + ": the request never reached the worker (command queue full or closed)");
            } else {
                TraceLog::w(TAG, op + ": no result within timeout=" + py_float_repr(*timeout) +
                                     "s, replay may still be running");
                for (const auto& p : participants) result[p.slot] = p.session;
            }
            return result;
        }
        for (std::size_t i = 0; i < participants.size(); ++i) {
            const auto& p = participants[i];
            const QueueMessage* res = entry_for(answer, "result", p.mac);
            // rfind from position 0 tests the prefix only: "OK, 12 sent" passes, "not OK" does
            // not.
            if (res && res->is_string() && res->get_ref<const std::string&>().rfind("OK", 0) == 0) {
                const std::int64_t expected = answer_count(entry_for(answer, "published_data_msgs", p.mac));
                // Waits while the flags are still raised, because the published batches may reach
                // the session after the answer does. Each member gets the full data_wait of its
                // own.
                if (expected > 0)
                    _wait_replay_data_arrived(p.session, baselines[i], expected, _options.replay_timing.data_wait);
                result[p.slot] = p.session;
            } else {
                TraceLog::e(TAG, op + " failed: " + p.mac + ": " + (res ? py_str(*res) : std::string("None")));
            }
        }
    }
    // Counts slots, so refused files show up in the total: two good files of three log "2/3 ok".
    const auto filled = std::count_if(result.begin(), result.end(), [](const auto& s) { return s != nullptr; });
    TraceLog::controller(TAG, op + " finished: " + std::to_string(filled) + "/" + std::to_string(count) + " ok");
    return result;
}

}  // namespace sensor::device_hub
