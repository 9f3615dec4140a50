// Capture replay of one file, its pause, resume and stop, and the pieces the grouped
// replay shares: the session of a file, the wait for published data, the flag guard.
#include <algorithm>
#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"

#include "kelvana/trace_log.h"
#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_hub/hub_replay.h"
#include "sensor/app/device_session/session_answers.h"
#include "sensor/app/device_session/session_factory.h"

namespace sensor::device_hub {

using device_session::SessionAccess;
using device_session::SessionCore;

// Uses the error_code overload, so a path that cannot be examined reads as false instead of
// throwing.
bool names_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path_from_utf8(path), ec);
}

// Makes the path independent of the working directory of the process that opens it. The clean-up
// is purely textual: "/data/./a/../b.bin" becomes "/data/b.bin", and symbolic links are not
// resolved.
std::string request_path(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path_from_utf8(path), ec);
    // If the absolute form cannot be found, the path is sent as given, merely normalised.
    if (ec) absolute = path_from_utf8(path);
    return utf8_from_path(absolute.lexically_normal());
}

// A missing or non-integer count reads as 0, which the callers take as nothing to wait for.
std::int64_t answer_count(const QueueMessage* value) {
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(v);
    }
    return 0;
}

// Marks the session as transferring for the guard's lifetime. Without restore_to, the flag's
// present value is what the destructor puts back.
ReplayFlag::ReplayFlag(DeviceSessionPtr session, std::optional<bool> restore_to)
    : _session(std::move(session)), _core(SessionAccess::core(*_session)) {
    // Both the old flag and the epoch have to be read before the flag is raised, or the guard
    // would restore its own true.
    _restore_to = restore_to.value_or(_core._is_data_transfering.load());
    _stream_epoch = _core._data_callback_epoch.load();
    _core._set_data_transfering(true);
}

// Restores the flag only if nobody else has changed the stream meanwhile; otherwise the newer
// state stands.
ReplayFlag::~ReplayFlag() {
    // A start moves the epoch (so does the session's teardown); a stop clears the flag.
    if (_core._data_callback_epoch.load() != _stream_epoch || !_core._is_data_transfering.load()) return;
    _core._set_data_transfering(_restore_to);
}

// Gets the session for the device a file was recorded from, registering it with the hub. Returns
// null, after logging, if the record or its MAC is missing; the caller supplies the line for the
// missing MAC.
DeviceSessionPtr HubCore::session_from_file(const std::optional<QueueMessage>& info, const std::string& file_path,
                                            std::string_view op, std::string_view missing_mac_line) {
    if (!info) {
        TraceLog::e(TAG, std::string(op) + ": no config record in " + file_path);
        return nullptr;
    }
    // An absent key and a value that is not text both read as empty. That is fatal for the MAC
    // only: a device without a name is still registered.
    const auto text_of = [&](const char* key) {
        auto it = info->find(key);
        return it != info->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string mac = text_of("device_mac");
    if (mac.empty()) {
        TraceLog::e(TAG, std::string(missing_mac_line));
        return nullptr;
    }
    return register_session(BLEDevice(text_of("device_name"), mac, 0));
}

// Blocks until the session has counted expected batches beyond baseline, or the timeout in seconds
// runs out. With baseline 40 and expected 12 it returns once the counter reaches 52. Running out
// is only logged, and the replay still counts as finished.
void HubCore::_wait_replay_data_arrived(const DeviceSessionPtr& sensor, std::uint64_t baseline,
                                        std::int64_t expected, double timeout) const {
    auto& core = SessionAccess::core(*sensor);
    const auto arrived = [&] { return std::int64_t(core._received_signal_batch_msgs.load() - baseline); };
    const auto deadline =
        _clock->now() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
    for (;;) {
        // Tested before the deadline, so data that is already there succeeds even with a timeout
        // of zero.
        if (arrived() >= expected) return;
        const auto now = _clock->now();
        if (now >= deadline) break;
        // Sleeps one poll interval at most and never past the deadline. The empty stop token
        // cannot cancel the wait.
        _clock->wait_until(std::min(now + _options.replay_timing.data_poll, deadline), std::stop_token{});
    }
    TraceLog::w(TAG, "replayBinFile: replay published " + std::to_string(expected) + " data messages but only " +
                         std::to_string(arrived()) + " arrived within " + py_float_repr(timeout) + "s");
}

// Replays one file and blocks until the worker answers. Returns the session on success and also
// after a plain timeout, when the replay may go on; null means nothing is replaying for this call
// or the worker reported failure.
DeviceSessionPtr HubCore::replayBinFile(const std::string& file_path, DeviceSessionPtr sensor, bool realtime,
                                        std::optional<double> timeout) {
    TraceLog::controller(TAG, "replayBinFile called: " + file_path + " realtime=" + py_repr(realtime));
    if (!names_regular_file(file_path)) {
        TraceLog::e(TAG, "replayBinFile: file not found: " + file_path);
        return nullptr;
    }
    _ensure_worker_proxy();
    // Read once for two uses: the default time limit and, when no sensor was given, the session.
    const auto info = get_bin_file_info(file_path);
    if (!timeout) {
        double duration = 0.0;
        if (info)
            if (auto it = info->find("replay_duration"); it != info->end() && it->is_number()) duration = it->get<double>();
        // An unknown duration counts as 0, so a real-time replay then gets the larger of the
        // margin and the minimum.
        timeout = realtime ? std::max(duration + REPLAY_REALTIME_MARGIN, REPLAY_REALTIME_MINIMUM)
                           : REPLAY_FULL_SPEED_TIMEOUT;
    }
    // With a sensor given, a file without a config record is not refused here; the worker decides
    // whether it can be replayed.
    if (sensor) {
        adopt_session(sensor, "replayBinFile");
    } else {
        sensor = session_from_file(info, file_path, "replayBinFile", "replayBinFile: config record missing device_mac");
        if (!sensor) return nullptr;
    }

    auto& core = SessionAccess::core(*sensor);
    SyncRequestOutcome outcome;
    {
        // Its scope ends after the wait for data, so the flag stays up until the last published
        // batches are in or the wait has given up.
        ReplayFlag flag(sensor);
        // Must be read before the command goes out, or batches delivered during the blocking call
        // would be missed in the count.
        const std::uint64_t recv_baseline = core._received_signal_batch_msgs.load();
        QueueMessage cmd = {{"type", "replay_bin"}, {"path", request_path(file_path)}, {"realtime", realtime}};
        cmd["device_mac"] = core.mac();
        outcome = _worker_proxy->send_command_sync_checked(cmd, *timeout);
        if (!outcome.answer.empty() && device_session::answer_success(outcome.answer)) {
            auto it = outcome.answer.find("published_data_msgs");
            const std::int64_t expected = answer_count(it == outcome.answer.end() ? nullptr : &*it);
            if (expected > 0) _wait_replay_data_arrived(sensor, recv_baseline, expected, _options.replay_timing.data_wait);
        }
    }

    const QueueMessage& answer = outcome.answer;
    if (!answer.is_object() || answer.empty()) {
        if (outcome.worker_ended) {
            // Nothing replays any more: handing the session back would claim a replay that may still run.
            TraceLog::e(TAG, "replayBinFile: the worker process ended during the replay");
            return nullptr;
        }
        if (outcome.not_sent()) {
            // Nothing runs in the worker: handing the session back would claim a replay.
            TraceLog::e(TAG, "replayBinFile: the request never reached the worker (command queue full or closed)");
            return nullptr;
        }
        TraceLog::w(TAG, "replayBinFile: no result within timeout=" + py_float_repr(*timeout) +
                             "s, replay may still be running");
        return sensor;
    }
    const std::string result = device_session::answer_text(answer, "None");
    if (!device_session::answer_success(answer)) {
        TraceLog::e(TAG, "replayBinFile failed: " + result);
        return nullptr;
    }
    TraceLog::controller(TAG, "replayBinFile finished: " + result);
    return sensor;
}

namespace {

// Puts the worker's reply into one text: "Error: Timeout" for no content, "Error: Unknown error"
// for a reply without a result, otherwise the result itself.
std::string control_answer(const QueueMessage& answer) {
    if (!answer.is_object() || answer.empty()) return "Error: Timeout";
    auto it = answer.find("result");
    if (it == answer.end() || it->is_null()) return "Error: Unknown error";
    return py_str(*it);
}

// Lets the log lines name the device before the null check has run.
std::string address_or_none(const DeviceSessionPtr& sensor) { return sensor ? sensor->BLEDevice().Address : "None"; }

}  // namespace

// Pauses or resumes according to paused, through the device's own session. Problems come back as
// text starting with "Error:" rather than as exceptions raised here.
std::string HubCore::_setBinReplayPaused(const DeviceSessionPtr& sensor, bool paused) {
    TraceLog::controller(TAG, "setBinReplayPaused: " + py_repr(paused) + " " + address_or_none(sensor));
    if (!sensor) return "Error: no sensor";
    // Unlike a replay, a control request does not start the worker: without one there is no replay
    // to control.
    if (!worker_started()) return "Error: BLE host not started";
    QueueMessage cmd = {{"type", "pause_replay_bin"}, {"paused", paused}};
    return control_answer(SessionAccess::core(*sensor)._send_cmd_sync(cmd, _options.replay_timing.control_timeout));
}

// Follows the same path as pausing, with the same checks and time limit; the returned text is the
// worker's result.
std::string HubCore::stopBinReplay(const DeviceSessionPtr& sensor) {
    TraceLog::controller(TAG, "stopBinReplay: " + address_or_none(sensor));
    if (!sensor) return "Error: no sensor";
    if (!worker_started()) return "Error: BLE host not started";
    QueueMessage cmd = {{"type", "stop_replay_bin"}};
    return control_answer(SessionAccess::core(*sensor)._send_cmd_sync(cmd, _options.replay_timing.control_timeout));
}

}  // namespace sensor::device_hub
