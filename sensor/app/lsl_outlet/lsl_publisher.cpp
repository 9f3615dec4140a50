// The application-facing publisher: a SessionPublisher added to the session as a tap.
#include "kelvana/lsl_outlet.h"

#include "sensor/app/device_session/session_factory.h"
#include "sensor/app/lsl_outlet/session_publisher.h"

namespace sensor {

struct LslPublisher::Impl {
    std::shared_ptr<lsl::SessionPublisher> publisher;
    std::weak_ptr<DeviceSession> session;
};

std::string LslPublisher::unavailableReason() {
    std::string error;
    lsl::LslLibrary::shared(error);
    return error;
}

std::shared_ptr<LslPublisher> LslPublisher::publish(const DeviceSessionPtr& session, const LslOptions& options,
                                                    std::string* error) {
    std::string why;
    auto done = [&](std::shared_ptr<LslPublisher> result) {
        if (error) *error = why;
        return result;
    };
    if (!session) {
        why = "LSL: no session to publish";
        return done(nullptr);
    }
    auto library = lsl::LslLibrary::shared(why);
    if (!library) return done(nullptr);
    auto& core = device_session::SessionAccess::core(*session);
    // A second set of outlets under the same source ids would only confuse receivers.
    if (auto taps = core.taps())
        for (const auto& tap : *taps)
            if (auto open = std::dynamic_pointer_cast<lsl::SessionPublisher>(tap); open && !open->closed()) {
                why = "LSL: " + core.mac() + " is already published";
                return done(nullptr);
            }
    lsl::PublisherSetup setup;
    setup.library = std::move(library);
    setup.device_name = core._device_name;
    setup.mac = core.mac();
    setup.from_first_sample = options.restampFromFirstSample;
    auto publisher = lsl::SessionPublisher::open(std::move(setup), why);
    if (!publisher) return done(nullptr);
    core.add_tap(publisher);
    return done(std::make_shared<LslPublisher>(std::make_unique<Impl>(Impl{std::move(publisher), session})));
}

LslPublisher::LslPublisher(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

LslPublisher::~LslPublisher() { close(); }

void LslPublisher::close() {
    if (auto session = _impl->session.lock()) device_session::SessionAccess::core(*session).remove_tap(_impl->publisher.get());
    _impl->publisher->close();
}

std::string LslPublisher::lastError() const { return _impl->publisher->last_error(); }

}  // namespace sensor
