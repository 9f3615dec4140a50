/*
 * Builds the recorder for each connection of a client and holds the process-wide default options.
 * A client gets one factory, which runs once per connection and turns a setup error into a log
 * line, a failure callback and a null recorder. The defaults stand apart from the factory: callers
 * read them and pass them in themselves.
 */
#include "sensor/capture/capture_recording/capture_recording.h"

#include <exception>
#include <mutex>

#include "kelvana/trace_log.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace sensor::capture_recording {

// The lambda owns its copy of the options, so it can outlive the caller. Only exceptions derived
// from std::exception are caught here.
vorlix::CaptureRecorderFactory make_capture_recorder_factory(bool universal_stream, CaptureRecordingOptions options) {
    return [universal_stream, options = std::move(options)](
               const std::string& device_mac,
               const std::optional<std::string>& export_path_hint) -> std::shared_ptr<vorlix::CaptureRecorder> {
        try {
            auto recorder = std::make_shared<BinCaptureRecorder>(device_mac, export_path_hint, universal_stream, options);
            recorder->finalize_on_termination(options);
            return recorder;
        } catch (const std::exception& e) {
            TraceLog::e(TAG, std::string("capture not recorded: ") + e.what(), device_mac);
            if (options.on_failure)
                options.on_failure(device_mac, std::string(kCaptureFailed) + "not recorded (" + e.what() + ")");
            return nullptr;
        }
    };
}

// The stream kind is read once, here, and is fixed in the factory from then on.
void install_capture_recording(vorlix::Vorlix& client, CaptureRecordingOptions options) {
    client.set_capture_recorder_factory(make_capture_recorder_factory(client.is_universal_stream(), std::move(options)));
}

namespace {
std::mutex& defaults_mutex() {
    static std::mutex m;
    return m;
}
CaptureRecordingOptions& defaults() {
    static CaptureRecordingOptions d;
    return d;
}
}  // namespace

void set_recording_defaults(CaptureRecordingOptions options) {
    std::lock_guard lock(defaults_mutex());
    defaults() = std::move(options);
}

// The copy is made while the lock is held, so a concurrent set_recording_defaults cannot change it
// halfway.
CaptureRecordingOptions recording_defaults() {
    std::lock_guard lock(defaults_mutex());
    return defaults();
}

}  // namespace sensor::capture_recording
