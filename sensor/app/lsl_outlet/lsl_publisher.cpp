// The application-facing publisher: a SessionPublisher added to the session as a tap.
#include "kelvana/lsl_outlet.h"

#include "sensor/app/device_session/session_factory.h"
#include "sensor/app/lsl_outlet/session_publisher.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor {

namespace lsl {

std::vector<CaptureEvent> capture_events_of(const std::string& capture) {
    namespace cw = capture_writer;
    std::vector<CaptureEvent> events;
    try {
        cw::BinRecordReader reader(capture);
        cw::BinRecord record;
        while (reader.next(record))
            if (record.record_type == cw::BIN_RECORD_EVENT)
                events.push_back({static_cast<double>(record.ts_ms) / 1000.0,
                                  std::string(record.payload.begin(), record.payload.end())});
    } catch (const std::exception&) {
        // What was read before the failure is told; the replay reads no further either.
    }
    return events;
}

}  // namespace lsl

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
    setup.state = core.deviceState();
    if (!options.replayedCapture.empty()) setup.capture_events = lsl::capture_events_of(options.replayedCapture);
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
