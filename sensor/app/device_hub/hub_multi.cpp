// Starting and stopping several devices' data with one worker request.
#include <memory>
#include <unordered_set>

#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_session/session_answers.h"
#include "sensor/app/device_session/session_factory.h"

namespace sensor::device_hub {
namespace {

using device_session::SessionAccess;
using device_session::SessionCore;
using device_session::StartHold;

// What differs between a group start and a group stop. prepare, finish and run_group take it as a
// parameter and so serve both; the views point at string literals, which live as long as the
// program.
struct GroupKind {
    std::string_view op;         // the blocking operation's name, used by every line
    std::string_view busy;       // the busy refusal's wording
    std::string_view may_still;  // "starting" / "stopping"
    bool start;
};
constexpr GroupKind kStart{"multiStartDataNotification", "already starting ", "starting", true};
constexpr GroupKind kStop{"multiStopDataNotification", "already starting/stopping ", "stopping", false};

// Builds the list for the log line, for example ['AA', 'BB']. Null sessions are left out, and the
// separator depends on what was already written, so a null first entry leaves no stray comma.
std::string mac_list(const std::vector<DeviceSessionPtr>& sensors) {
    std::string out = "[";
    bool first = true;
    for (const auto& s : sensors) {
        if (!s) continue;
        out += (first ? "'" : ", '") + SessionAccess::core(*s).mac() + "'";
        first = false;
    }
    return out + "]";
}

// Strings come back without JSON quotes, other values as JSON text: false gives "false". A null
// pointer, meaning no value at all, gives "None".
std::string value_text(const QueueMessage* value) {
    if (!value) return "None";
    return value->is_string() ? value->get<std::string>() : value->dump();
}

// A device the group request did not start (or stop): the result stays false, and the
// application hears why through the session's error callback.
void report_failure(SessionCore& core, const GroupKind& kind, const std::string& reason) {
    core._report_error(std::string(kind.op) + " failed: " + reason);
}

// Clears the participants' busy marks however the request ends.
struct BusyMarks {
    // A reference, so the vector must outlive this guard; run_group declares it in the enclosing
    // scope.
    const std::vector<SessionCore*>& participants;
    ~BusyMarks() {
        for (auto* p : participants) p->_is_starting.store(false);
    }
};

}  // namespace

// Sorts the requested sessions into participants, whose busy mark is now held, and refusals, which
// get a false result and an error callback at once. The returned pointers do not own the sessions:
// the caller's sensors list has to keep them alive until the request is finished.
static std::vector<SessionCore*> prepare(HubCore& hub, const std::vector<DeviceSessionPtr>& sensors,
                                         DeviceHub::GroupResult& results, const GroupKind& kind) {
    std::vector<SessionCore*> participants;
    std::unordered_set<std::string> seen;
    for (const auto& session : sensors) {
        if (!session) continue;
        auto& core = SessionAccess::core(*session);
        const std::string& mac = core.mac();
        // The first session naming a MAC settles its outcome. Later ones are skipped without a
        // report, so a device gets one result and appears once in the request.
        if (!seen.insert(mac).second) continue;
        const std::string op(kind.op);
        std::optional<std::string> refusal;
        // Compares the session itself, not just the MAC: a stale session for a device that the hub
        // now holds under another session is refused.
        if (hub.lookup(mac) != session) {
            TraceLog::w(TAG, op + ": unregistered sensor " + mac);
            refusal = "not the hub's session for this device";
        } else if (!core.isReady() || !core._has_inited.load()) {
            TraceLog::w(TAG, op + ": not ready or not inited " + mac);
            refusal = "not ready or not initialised";
            // A device whose link is being restored cannot take part, but the stop asked for
            // still ends the restoring of its stream, as a stop of that session alone does.
            if (!kind.start) core._note_stop_requested();
        } else if (!core.try_begin_starting()) {
            TraceLog::w(TAG, op + ": " + std::string(kind.busy) + mac);
            refusal = "already starting or stopping";
        } else {
            // Reached only once the busy mark is held, so a stop refused as busy is not noted on
            // the session.
            if (!kind.start) core._note_stop_requested();
            participants.push_back(&core);
        }
        if (refusal) {
            results[mac] = false;
            report_failure(core, kind, *refusal);
        }
    }
    return participants;
}

// Turns the worker's answer into one result per participant. Three cases are told apart: no answer
// at all, a failure of the whole group, and a map from MAC to outcome.
static void finish(HubCore& hub, const std::vector<SessionCore*>& participants, DeviceHub::GroupResult& results,
                   const QueueMessage& answer, const GroupKind& kind) {
    const std::string op(kind.op);
    // A timeout leaves the answer without content, so anything but a non-empty object counts as
    // unanswered.
    const bool empty = !answer.is_object() || answer.empty();
    const QueueMessage* per_device = nullptr;
    std::optional<std::string> group_failure;
    if (!empty) {
        // A null or absent result sets neither pointer nor group failure; each device then fails
        // with "the answer names no outcome for the device".
        if (auto it = answer.find("result"); it != answer.end()) {
            if (it->is_object()) per_device = &*it;
            // The worker's handler failed as a whole and answered why instead of a map.
            else if (!it->is_null()) group_failure = value_text(&*it);
        }
    }
    if (group_failure) TraceLog::w(TAG, op + " failed for the whole group: " + *group_failure);
    // A stop names, per device stopped, the mark behind that device's last batches.
    const QueueMessage* stream_ends = nullptr;
    if (!empty)
        if (auto it = answer.find("stream_ends"); it != answer.end() && it->is_object()) stream_ends = &*it;
    for (auto* p : participants) {
        const std::string& mac = p->mac();
        const QueueMessage* value = nullptr;
        if (per_device)
            if (auto it = per_device->find(mac); it != per_device->end()) value = &*it;
        // Only a JSON true is success. A 1, a text or a missing entry all count as failure.
        const bool ok = value && value->is_boolean() && value->get<bool>();
        if (ok) {
            if (kind.start) p->_apply_start_notification_success();
            else p->_apply_stop_notification_success(stream_ends ? device_session::stream_end_number(*stream_ends, mac.c_str()) : std::nullopt);
        } else if (empty) {
            TraceLog::w(TAG, op + ": no result within timeout, " + mac + " may still be " + std::string(kind.may_still));
            report_failure(*p, kind, "no answer within the time limit");
        } else {
            // With {"result": {"AA": false}} the reason for AA is "false"; with {"result":
            // "adapter lost"} every participant gets "adapter lost".
            const std::string reason = group_failure ? *group_failure : value_text(value);
            TraceLog::w(TAG, op + " failed: " + mac + ": " + reason);
            // Only a failed start clears the streaming flag. A device whose stop failed may still
            // be sending, so its flag stays as it was.
            if (kind.start) p->_set_data_transfering(false);
            report_failure(*p, kind, value || group_failure ? reason : "the answer names no outcome for the device");
        }
        results[mac] = ok;
    }
    if (empty && kind.start && !participants.empty()) {
        // The worker may still start the group after we gave up; stop it so the devices
        // match what the sessions were told.
        QueueMessage stop = {{"type", "multi_stop_notification"}, {"device_macs", QueueMessage::array()}};
        for (auto* p : participants) stop["device_macs"].push_back(p->mac());
        // The results are already filled in by now; an exception from this follow-up is logged
        // instead of costing the caller those results.
        try {
            hub._worker_proxy->send_command(stop);
        } catch (...) {
            TraceLog::exception(TAG, op + ": stopping the unanswered group failed");
        }
    }
}

// The common path of both group requests: prepare the participants, send one blocking command,
// apply the answer. build receives the filtered participants, so refused devices never enter the
// command.
static DeviceHub::GroupResult run_group(HubCore& hub, const std::vector<DeviceSessionPtr>& sensors,
                                        std::string_view caller, const GroupKind& kind, double timeout,
                                        const std::function<QueueMessage(const std::vector<SessionCore*>&)>& build) {
    TraceLog::controller(TAG, std::string(caller) + " called: " + mac_list(sensors));
    DeviceHub::GroupResult results;
    auto participants = prepare(hub, sensors, results, kind);
    // When everyone was refused there is nothing to ask, and the worker is not started for it.
    if (participants.empty()) return results;
    QueueMessage answer;
    // Until `finish` has applied the answer: a start's first batches come before it.
    std::vector<std::unique_ptr<StartHold>> holds;
    if (kind.start)
        for (auto* p : participants) holds.push_back(std::make_unique<StartHold>(*p));
    {
        // Scoped to the request alone: the marks are cleared before finish runs, and also when
        // starting the worker, building the command or sending it throws.
        BusyMarks marks{participants};
        hub._ensure_worker_proxy();
        QueueMessage cmd = build(participants);
        answer = hub._worker_proxy->send_command_sync(cmd, timeout);
    }
    finish(hub, participants, results, answer, kind);
    return results;
}

// The fields start and stop have in common; the order of device_macs follows the participants.
static QueueMessage group_command(std::string_view type, const std::vector<SessionCore*>& participants) {
    QueueMessage cmd = {{"type", type}, {"device_macs", QueueMessage::array()}};
    for (auto* p : participants) cmd["device_macs"].push_back(p->mac());
    return cmd;
}

DeviceHub::GroupResult HubCore::multi_start(const std::vector<DeviceSessionPtr>& sensors, double timeout,
                                            int max_delay_dispersion_ms, int max_attempts, std::string_view caller) {
    // The lambda captures the limits by reference, which holds because run_group calls it before
    // returning.
    return run_group(*this, sensors, caller, kStart, timeout, [&](const auto& participants) {
        QueueMessage cmd = group_command("multi_start_notification", participants);
        cmd["max_delay_dispersion_ms"] = max_delay_dispersion_ms;
        cmd["max_attempts"] = max_attempts;
        return cmd;
    });
}

// A stop needs no settings beyond the device list, so the common command is sent as it is.
DeviceHub::GroupResult HubCore::multi_stop(const std::vector<DeviceSessionPtr>& sensors, double timeout,
                                           std::string_view caller) {
    return run_group(*this, sensors, caller, kStop, timeout,
                     [&](const auto& participants) { return group_command("multi_stop_notification", participants); });
}

}  // namespace sensor::device_hub
