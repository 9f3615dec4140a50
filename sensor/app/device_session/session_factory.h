#pragma once
// Creating sessions, and what the kit's entry object reaches that the application does
// not see: the routing entry of the worker's messages, replay commands and the group start
// and stop bookkeeping (all on the SessionCore).
#include <memory>

#include "kelvana/device_session.h"
#include "sensor/app/device_session/session_core.h"

namespace sensor::device_session {

struct SessionAccess {
    // Throws std::invalid_argument when the sources make no identity (see session_identity.h).
    static DeviceSessionPtr create(const IdentitySources& sources, std::shared_ptr<SessionWorkerPort> worker_proxy,
                                   SessionOptions options = {});
    static DeviceSessionPtr create(SessionIdentity identity, std::shared_ptr<SessionWorkerPort> worker_proxy,
                                   SessionOptions options = {});
    static SessionCore& core(DeviceSession& session) { return *session._core; }
};

// The routing entry: one worker message addressed to this session's device, on the
// thread that reads the worker's messages. Never blocks on the application. Throws for
// a malformed message; the caller logs it ("Error handling device message for " + MAC).
inline void route_worker_message(DeviceSession& session, const QueueMessage& msg) {
    SessionAccess::core(session)._on_subprocess_message(msg);
}

// Data messages routed together go to the data thread as one task, each message's list
// still its own call of the data callback. Route every message of the run with the first
// form (in order; the message is moved from), then submit the run with the second.
using DataRun = SessionCore::DataRun;
inline void route_worker_message(DeviceSession& session, ChannelMessage&& msg, DataRun& run) {
    SessionAccess::core(session)._on_subprocess_message(std::move(msg), run);
}
// The worker ended without being stopped (`how`: its exit status or signal). A session
// that is not Disconnected reports the error "Worker process ended: " + how (with
// "; " + `not_restarted` when the kit starts no new worker) and moves to Disconnected, as if
// the worker had said so; when a new worker is to come, its capture goes on in a new file
// and it waits to be connected again (true). Same thread and failures as above.
inline bool report_worker_lost(DeviceSession& session, const std::string& how,
                               const std::optional<std::string>& not_restarted = std::nullopt) {
    return SessionAccess::core(session)._on_worker_lost(how, not_restarted);
}
inline void submit_data_run(DeviceSession& session, DataRun& run) { SessionAccess::core(session)._submit_data_run(run); }

}  // namespace sensor::device_session
