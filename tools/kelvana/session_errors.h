#pragma once
// What the sessions' error callbacks say, per device: why a connect or the aligned start
// left a device out, why its capture failed. A callback runs on the session's own thread
// and may come just after the answer it explains, so asking waits a moment for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <kelvana/device_session.h>

namespace kelvana {

// The texts the kit begins these reasons with.
inline constexpr std::string_view kConnectFailed = "connect failed: ";
inline constexpr std::string_view kStartFailed = "multiStartDataNotification failed: ";
inline constexpr std::string_view kCaptureFailed = "capture failed: ";
// What a replay says of data it did not decode (notifications recorded before the capture's
// configuration past what waits for it, a kind whose scale factor the decoder refuses) ...
inline constexpr std::string_view kReplayNote = "replay: ";
// ... and of a kind it left out, whose scale factor gives values no batch can carry: a failure.
inline constexpr std::string_view kReplayKindLeftOut = "replay: not replayed: ";

class SessionErrors : public std::enable_shared_from_this<SessionErrors> {
public:
    // `on_message`, if given, is told every message as it comes, on the session's thread.
    using MessageObserver = std::function<void(const std::string& mac, const std::string& message)>;
    explicit SessionErrors(MessageObserver on_message = nullptr) : _on_message(std::move(on_message)) {}

    // Keeps what `session` reports from now on.
    void listen(const sensor::DeviceSessionPtr& session);
    static void stop_listening(const sensor::DeviceSessionPtr& session);

    // The distinct texts after `prefix` reported for `macs` (each device's latest), "; "-
    // joined; waits up to `limit` for a device that has none yet.
    std::string reasons_for(std::string_view prefix, const std::vector<std::string>& macs,
                            std::chrono::milliseconds limit = kReasonLimit);

    static constexpr std::chrono::milliseconds kReasonLimit{2000};

private:
    const MessageObserver _on_message;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::map<std::string, std::vector<std::string>> _messages;  // MAC -> what it reported, in order
};

}  // namespace kelvana
