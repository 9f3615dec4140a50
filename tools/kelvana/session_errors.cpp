/*
 * Collects the error messages of device sessions by MAC and hands back the reasons that begin with
 * a given prefix. Callbacks store messages under _mutex and signal _arrived; reasons_for waits on
 * that same pair, so it can be asked before the message has come. Messages are kept, so one
 * already stored answers at once.
 */
#include "tools/kelvana/session_errors.h"

#include <algorithm>

#include "tools/kelvana/printable.h"

namespace kelvana {

// This object must be owned by a shared_ptr when it is called: otherwise weak_from_this() is empty
// and the callback drops every message.
void SessionErrors::listen(const sensor::DeviceSessionPtr& session) {
    // Held weakly: the session keeps its callback, which must not keep this alive for good.
    session->setOnErrorCallback([weak = weak_from_this(), mac = session->BLEDevice().Address](
                                    sensor::DeviceSession&, const std::string& message) {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->_mutex);
            self->_messages[mac].push_back(message);
            self->_arrived.notify_all();
        }
        // Called after the lock is released, so an observer may call reasons_for without
        // deadlocking on _mutex.
        if (self->_on_message) self->_on_message(mac, message);
    });
}

void SessionErrors::stop_listening(const sensor::DeviceSessionPtr& session) { session->setOnErrorCallback(nullptr); }

std::string SessionErrors::reasons_for(std::string_view prefix, const std::vector<std::string>& macs,
                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    const auto latest = [&](const std::string& mac) -> const std::string* {
        const auto it = _messages.find(mac);
        if (it == _messages.end()) return nullptr;
        // Searches from the back, so a device that failed twice gives its newest reason.
        const auto found = std::find_if(it->second.rbegin(), it->second.rend(),
                                        [&](const std::string& m) { return m.starts_with(prefix); });
        return found == it->second.rend() ? nullptr : &*found;
    };
    // The result is ignored on purpose: at the limit, devices still without a message are simply
    // skipped below. An empty macs satisfies the predicate at once.
    _arrived.wait_for(lock, limit, [&] {
        return std::all_of(macs.begin(), macs.end(), [&](const std::string& mac) { return latest(mac) != nullptr; });
    });
    std::vector<std::string> distinct;
    for (const auto& mac : macs) {
        const auto* message = latest(mac);
        if (!message) continue;
        const std::string reason = printable(message->substr(prefix.size()));
        if (std::find(distinct.begin(), distinct.end(), reason) == distinct.end()) distinct.push_back(reason);
    }
    std::string out;
    for (const auto& reason : distinct) out += (out.empty() ? "" : "; ") + reason;
    return out;
}

}  // namespace kelvana
