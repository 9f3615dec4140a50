#include "sensor/capture/capture_recording/capture_recording.h"

#include <exception>

#include "kelvana/trace_log.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace sensor::capture_recording {

vorlix::CaptureRecorderFactory make_capture_recorder_factory(bool universal_stream, CaptureRecordingOptions options) {
    return [universal_stream, options = std::move(options)](
               const std::string& device_mac,
               const std::optional<std::string>& export_path_hint) -> std::shared_ptr<vorlix::CaptureRecorder> {
        try {
            return std::make_shared<BinCaptureRecorder>(device_mac, export_path_hint, universal_stream, options);
        } catch (const std::exception& e) {
            TraceLog::e(TAG, std::string("capture not recorded: ") + e.what(), device_mac);
            if (options.on_failure)
                options.on_failure(device_mac, std::string(kCaptureFailed) + "not recorded (" + e.what() + ")");
            return nullptr;
        }
    };
}

void install_capture_recording(vorlix::Vorlix& client, CaptureRecordingOptions options) {
    client.set_capture_recorder_factory(make_capture_recorder_factory(client.is_universal_stream(), std::move(options)));
}

}  // namespace sensor::capture_recording
