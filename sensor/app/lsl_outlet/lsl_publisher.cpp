// The application-facing publisher: a SessionPublisher added to the session as a tap.
#include "kelvana/lsl_outlet.h"

#include <cstdint>
#include <optional>

#include "sensor/app/device_session/session_factory.h"
#include "sensor/app/lsl_outlet/session_publisher.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"

namespace sensor {

namespace lsl {

// Gives one event list per file, in the files' order, with times in seconds. A file that cannot be
// read still has its list, empty or cut short, so list i belongs to file i.
std::vector<std::vector<CaptureEvent>> recording_events_of(const std::vector<std::string>& files) {
    namespace cw = capture_writer;
    std::vector<std::vector<CaptureEvent>> recording;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& events = recording.emplace_back();
        bool streaming = false;
        std::optional<std::uint64_t> last_data_ms;
        try {
            cw::BinRecordReader reader(files[i]);
            cw::BinRecord record;
            while (reader.next(record)) {
                if (record.record_type == cw::BIN_RECORD_DATA) last_data_ms = record.ts_ms;
                if (record.record_type != cw::BIN_RECORD_EVENT) continue;
                // The payload's bytes are the event's name itself.
                std::string name(record.payload.begin(), record.payload.end());
                if (name == "stream_start") streaming = true;
                if (name == "stream_stop" || name == "disconnect") streaming = false;
                // Comes after the comparisons above because the name is moved away here. A record
                // at 1500 ms becomes an event at 1.5 s.
                events.push_back({static_cast<double>(record.ts_ms) / 1000.0, std::move(name)});
            }
        } catch (const std::exception&) {
            // What was read before the failure is told; the replay reads no further either.
        }
        // A file that ends in mid-stream with another after it is closed with a disconnect at its
        // last data record: data up to 8200 ms gives one at 8.2 s. The last file gets none, nor
        // does a file without data records.
        if (i + 1 < files.size() && streaming && last_data_ms)
            events.push_back({static_cast<double>(*last_data_ms) / 1000.0, "disconnect"});
    }
    return recording;
}

}  // namespace lsl

// Owns a share of the publisher but only watches the session, so a publisher kept by the
// application does not keep the session alive.
struct LslPublisher::Impl {
    std::shared_ptr<lsl::SessionPublisher> publisher;
    std::weak_ptr<DeviceSession> session;
};

// Empty when the library can be used. The first call in the process loads it.
std::string LslPublisher::unavailableReason() {
    std::string error;
    lsl::LslLibrary::shared(error);
    return error;
}

std::shared_ptr<LslPublisher> LslPublisher::publish(const DeviceSessionPtr& session, const LslOptions& options,
                                                    std::string* error) {
    std::string why;
    // The returns go through here, so a caller that passed a string has it written on success as
    // well as on failure.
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
                // A publisher that is already closed does not count, so a session can be published
                // again after close().
                why = "LSL: " + core.mac() + " is already published";
                return done(nullptr);
            }
    lsl::PublisherSetup setup;
    setup.library = std::move(library);
    setup.device_name = core._device_name;
    setup.mac = core.mac();
    setup.from_first_sample = options.restampFromFirstSample;
    setup.state = core.deviceState();
    // The continuations follow the first capture in order; without a first capture they are not
    // read.
    if (!options.replayedCapture.empty()) {
        std::vector<std::string> files{options.replayedCapture};
        files.insert(files.end(), options.replayedContinuations.begin(), options.replayedContinuations.end());
        setup.capture_events = lsl::recording_events_of(files);
    }
    auto publisher = lsl::SessionPublisher::open(std::move(setup), why);
    if (!publisher) return done(nullptr);
    // Added only once the publisher is open, so a failed call leaves the session's taps as they
    // were. It must also come before the pointer is moved into Impl.
    core.add_tap(publisher);
    return done(std::make_shared<LslPublisher>(std::make_unique<Impl>(Impl{std::move(publisher), session})));
}

LslPublisher::LslPublisher(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

LslPublisher::~LslPublisher() { close(); }

void LslPublisher::close() {
    // The tap is taken off the session before the publisher closes. If the session is already
    // gone, only the close is left to do. The destructor calls this again after an explicit
    // close(), so both steps have to bear repeating.
    if (auto session = _impl->session.lock()) device_session::SessionAccess::core(*session).remove_tap(_impl->publisher.get());
    _impl->publisher->close();
}

std::string LslPublisher::lastError() const { return _impl->publisher->last_error(); }

}  // namespace sensor
