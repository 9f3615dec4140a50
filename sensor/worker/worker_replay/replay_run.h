#pragma once
// One replay run: the records of one capture file, attributed to one device MAC, go
// through that device's data context (its live one when connected, else an offline one
// built for the run), so the decoded batches leave the worker as ordinary
// "signal_batch" messages. Shared by the single and the grouped replay command.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_replay/replay_timing.h"
#include "sensor/worker/worker_replay/replay_waits.h"

namespace sensor {

struct ReplaySetup {
    std::shared_ptr<ConnectionCore> core;  // its device table holds the data contexts
    ReplayTiming timing;
};

// `error` is none for a replay that ran (a stopped one included); `result` begins with
// "OK" then, and equals `error` otherwise.
struct ReplayOutcome {
    std::optional<std::string> error;
    std::string result;
    int64_t published = 0;  // "signal_batch" messages published for the MAC during the run
};

inline constexpr const char* kStreamingRefusal = "Error: device is streaming, stop data notification before replay";

// What an "error" message for the MAC begins with when the replay tells of data it does not
// decode, as a conversion's notes do: notifications recorded before the capture's
// configuration that found no room to wait for it, a kind whose scale factor the decoder
// refuses (the conversions' texts follow).
inline constexpr const char* kReplayNote = "replay: ";
// The same for a kind left out of the replay, which a conversion refuses the capture for: a
// scale factor whose values no batch can carry. Followed by "record N at byte B: " (the
// configuration that gives it) and the conversions' text.
inline constexpr const char* kReplayKindLeftOut = "replay: not replayed: ";

// Runs on the worker's main event loop. The caller registers `ctrl` for the MAC before
// and removes it after; the run only reads it and the group clock.
asio::awaitable<ReplayOutcome> replay_bin_run(std::shared_ptr<const ReplaySetup> setup, RadioWorker& worker,
                                              std::string mac, std::string path, bool realtime,
                                              std::shared_ptr<ReplayControl> ctrl,
                                              std::shared_ptr<ReplayGroupClock> group = nullptr);

// The waits' clock: the injected one, else the worker's monotonic clock and loop timers.
ReplayWaitClock replay_wait_clock(const ReplayTiming& timing, RadioWorker& worker);

// A data context of this MAC that streams live data (a device client and the transfer
// flag set): replay refuses it.
bool replay_refused_for_streaming(ConnectionCore& core, const std::string& mac);

}  // namespace sensor
