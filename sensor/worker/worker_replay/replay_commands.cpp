// The "replay_bin" and "multi_replay_bin" commands: register the control records that
// pause and stop reach, run the replays and answer.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/worker_replay/replay_group.h"
#include "sensor/worker/worker_replay/replay_run.h"
#include "sensor/worker/worker_replay/worker_replay.h"

namespace sensor {
namespace {
using Json = nlohmann::ordered_json;
namespace cf = command_fields;

constexpr std::string_view kTag = RadioWorker::TAG;
// Does not begin with "OK", so in a group this text also makes the whole command unsuccessful.
constexpr const char* kAlreadyRunning = "Error: replay already running";

// Removes the registry entries of a command however it ends, each only while it is still
// the command's own.
struct ControlRegistration {
    explicit ControlRegistration(RadioWorker& w) : worker(w) {}
    // A copy's destructor would remove the entries while the original's replay was still running.
    ControlRegistration(const ControlRegistration&) = delete;
    ControlRegistration& operator=(const ControlRegistration&) = delete;

    RadioWorker& worker;
    std::vector<std::pair<std::string, std::shared_ptr<ReplayControl>>> entries;

    // Overwrites an entry already there, so callers first check that the MAC is free. Registry and
    // `entries` share the same control, which lets the destructor recognise its own.
    void add(const std::string& mac, std::shared_ptr<ReplayControl> ctrl) {
        worker.replay_controls()[mac] = ctrl;
        entries.emplace_back(mac, std::move(ctrl));
    }
    ~ControlRegistration() {
        auto& controls = worker.replay_controls();
        for (const auto& [mac, ctrl] : entries) {
            auto it = controls.find(mac);
            // Compares the pointer, not just the MAC, so a control registered later by another
            // command survives.
            if (it != controls.end() && it->second == ctrl) controls.erase(it);
        }
    }
};

Json published_field(int64_t count) { return Json{{"published_data_msgs", count}}; }

// Runs one replay: checks the command, registers a control, awaits the run and answers. `setup` is
// held by value, so it lives as long as the coroutine.
asio::awaitable<void> do_replay_bin(std::shared_ptr<const ReplaySetup> setup, RadioWorker& worker, Json cmd) {
    const auto mac_value = cf::text(cmd, "device_mac");
    if (!mac_value) throw std::invalid_argument("missing device_mac");
    const std::string mac = *mac_value;
    // Only the MAC is required here. A missing path goes on to the run as an empty string.
    const std::string path = cf::text(cmd, "path").value_or("");
    const bool realtime = cf::flag(cmd, "realtime", true);
    // One replay per MAC: a second one would take over the registry entry and could then
    // never be stopped once the first one ended.
    if (worker.replay_controls().count(mac)) {
        worker.publish_command_result(cmd, false, kAlreadyRunning, published_field(0));
        co_return;
    }
    ReplayOutcome outcome;
    {
        // The inner scope ends the registration before the result is published, so a new replay of
        // this MAC sent in reply to the answer is not refused as already running. No co_await lies
        // between the check above and this point, so no other main-loop command can claim the MAC
        // in between.
        ControlRegistration registration{worker};
        registration.add(mac, std::make_shared<ReplayControl>());
        outcome = co_await replay_bin_run(setup, worker, mac, path, realtime, registration.entries.front().second);
    }
    TraceLog::i(kTag, "Replay bin finished: " + mac + " " + outcome.result, mac);
    worker.publish_command_result(cmd, !outcome.error.has_value(), outcome.result, published_field(outcome.published));
}

// An accepted member of a group. Its index in `accepted` is also its index in the registration's
// entries, the runs, the outcomes and the failures, so all of these must keep the same order.
struct Member {
    std::string mac;
    std::string path;
    ReplayFirstTimestamps first;
};

// Sorts the members into refused and accepted, runs the accepted ones side by side on a shared
// group clock, and answers once with a result per MAC. A refused member gets its own error text
// and does not keep the others from running.
asio::awaitable<void> do_multi_replay_bin(std::shared_ptr<const ReplaySetup> setup, RadioWorker& worker, Json cmd) {
    const Json& members_value = cf::raw(cmd, "members");
    // A null list is let through: it leaves `results` empty, and the command ends as unsuccessful.
    if (!members_value.is_null() && !members_value.is_array()) cf::refuse("members");
    const bool realtime = cf::flag(cmd, "realtime", true);

    Json results = Json::object();
    Json published = Json::object();
    std::vector<std::string> seen;
    std::vector<Member> accepted;
    if (members_value.is_array()) {
        for (const auto& entry : members_value) {
            if (!entry.is_object()) cf::refuse("members");
            const std::string mac = cf::text(entry, "device_mac").value_or("");
            const std::string path = cf::text(entry, "path").value_or("");
            // The first entry for a MAC wins, even if it is refused below, because it is marked as
            // seen before the checks. For A with x.bin, A with y.bin and an entry without a MAC,
            // only A with x.bin is considered.
            if (mac.empty() || std::find(seen.begin(), seen.end(), mac) != seen.end()) continue;
            seen.push_back(mac);
            if (worker.replay_controls().count(mac)) {
                results[mac] = kAlreadyRunning;
                continue;
            }
            if (replay_refused_for_streaming(*setup->core, mac)) {
                results[mac] = kStreamingRefusal;
                continue;
            }
            // Read before anything starts, both to reject an unreadable file and to supply the
            // timestamps for the group's common origin.
            const ReplayFirstTimestamps first = replay_first_timestamps(path);
            if (!first.first_record) {
                results[mac] = "Error: cannot read bin file: " + path;
                TraceLog::e(kTag, "multi replay: cannot read bin file: " + path, mac);
                continue;
            }
            accepted.push_back({mac, path, first});
        }
    }

    if (!accepted.empty()) {
        const ReplayWaitClock clock = replay_wait_clock(setup->timing, worker);
        auto group = std::make_shared<ReplayGroupClock>();
        std::vector<ReplayFirstTimestamps> starts;
        for (const auto& m : accepted) starts.push_back(m.first);
        group->origin_ts_ms = replay_group_origin(starts);
        // One start time for the whole group, set ahead of now by the configured delay, rather
        // than one per member as each gets its turn on the loop.
        group->start_wall = clock.now() + setup->timing.group_start_delay;
        group->max_idle_seconds = setup->timing.max_gap_seconds;
        // Set to the full number before the first run is spawned, so no run sees a partly counted
        // group.
        group->members_running = accepted.size();
        TraceLog::i(kTag, "multi replay group start: members=" + std::to_string(accepted.size()));

        // All members are registered before any run starts, so pause and stop can reach each of
        // them from the beginning. The entries go when this block ends, ahead of the published
        // answer.
        ControlRegistration registration{worker};
        for (const auto& m : accepted) {
            auto ctrl = std::make_shared<ReplayControl>();
            // Each member has a control of its own, and the shared `group` ties them together.
            ctrl->group = group;
            registration.add(m.mac, std::move(ctrl));
        }
        std::vector<Future<ReplayOutcome>> runs;
        auto loop = worker.main_event_loop();
        for (size_t i = 0; i < accepted.size(); ++i)
            runs.push_back(loop->spawn(replay_bin_run(setup, worker, accepted[i].mac, accepted[i].path, realtime,
                                                      registration.entries[i].second, group)));
        std::vector<std::optional<ReplayOutcome>> outcomes(accepted.size());
        std::vector<std::string> failures(accepted.size());
        // The runs are already under way together, so awaiting them in turn costs no extra time:
        // with runs of 10 and 4 seconds the loop ends after about 10.
        for (size_t i = 0; i < runs.size(); ++i) {
            try {
                outcomes[i] = co_await await_future(runs[i]);
            } catch (...) {
                // Tells two cancellations apart. If the run is not done, this command itself was
                // cancelled and must stop; if it is done, the member's run was cancelled, which is
                // noted as that member's failure while the others are still awaited.
                if (is_cancellation(std::current_exception()) && !runs[i].done()) throw;
                failures[i] = failure_text(std::current_exception());
                TraceLog::exception(kTag, "multi replay member crashed: " + accepted[i].mac + ": " + failures[i],
                                    accepted[i].mac);
            }
        }
        for (size_t i = 0; i < accepted.size(); ++i) {
            const std::string& mac = accepted[i].mac;
            if (outcomes[i]) {
                results[mac] = outcomes[i]->result;
                published[mac] = outcomes[i]->published;
            } else {
                // The prefix keeps a failure text from passing the "OK" test below.
                results[mac] = "Error: " + failures[i];
                published[mac] = 0;
            }
            TraceLog::i(kTag, "Replay bin finished: " + mac + " " + results[mac].get<std::string>(), mac);
        }
    }

    // No results at all counts as failure, as with an empty list or one whose entries all lack a
    // MAC.
    bool success = !results.empty();
    for (const auto& [mac, text] : results.items())
        if (text.get<std::string>().rfind("OK", 0) != 0) success = false;
    worker.publish_multi_result(cmd, success, std::move(results), Json{{"published_data_msgs", std::move(published)}});
}
}  // namespace

void install_replay_handlers(WorkerHandlers& handlers, std::shared_ptr<ConnectionCore> core, ReplayTiming timing) {
    // Both handlers share this one constant setup, and each running command holds its own
    // reference to it.
    auto setup = std::make_shared<const ReplaySetup>(ReplaySetup{std::move(core), std::move(timing)});
    handlers.main_loop["replay_bin"] = [setup](RadioWorker& worker, QueueMessage cmd) {
        // The lambda is not a coroutine itself: it passes `setup` as an argument, which the
        // coroutine keeps, so a running replay does not depend on the lambda's captures staying
        // alive.
        return do_replay_bin(setup, worker, std::move(cmd));
    };
    handlers.main_loop["multi_replay_bin"] = [setup](RadioWorker& worker, QueueMessage cmd) {
        return do_multi_replay_bin(setup, worker, std::move(cmd));
    };
}

}  // namespace sensor
