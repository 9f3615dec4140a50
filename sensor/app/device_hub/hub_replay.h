#pragma once
// What the single and the grouped capture replay share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvana/device_session.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor::device_session {
class SessionCore;
}

namespace sensor::device_hub {

// True for a non-empty path naming a regular file (links followed).
bool names_regular_file(const std::string& path);
// The absolute, normalised path the worker is given (links are not resolved).
std::string request_path(const std::string& path);
// A count from the worker's answer: an integer, else 0.
std::int64_t answer_count(const QueueMessage* value);

// Sets a session's data-transfer flag for a replay, so the replayed batches reach its
// data callback, and on destruction puts `restore_to` back (the flag's earlier value when
// absent). A stream the application started or stopped in the meantime owns the flag
// from then on: it is left as that start or stop set it.
class ReplayFlag {
public:
    explicit ReplayFlag(DeviceSessionPtr session, std::optional<bool> restore_to = std::nullopt);
    ~ReplayFlag();
    ReplayFlag(const ReplayFlag&) = delete;
    ReplayFlag& operator=(const ReplayFlag&) = delete;

private:
    DeviceSessionPtr _session;
    device_session::SessionCore& _core;
    bool _restore_to = false;
    std::int64_t _stream_epoch = 0;
};

}  // namespace sensor::device_hub
