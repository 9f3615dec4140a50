#pragma once
// Capture recording for the kit's device client: one call installs a recorder factory
// on a client, so that every connection it makes is captured (see bin_capture_recorder.h).
#include "sensor/capture/capture_recording/bin_capture_recorder.h"
#include "sensor/data_path/vorlix/capture_recorder.h"

namespace sensor::vorlix {
class Vorlix;
}

namespace sensor::capture_recording {

// A factory of BinCaptureRecorder for a client of the given stream kind. When a
// recording cannot be set up it logs why and makes none: the connection then goes on
// unrecorded instead of failing its stream start.
vorlix::CaptureRecorderFactory make_capture_recorder_factory(bool universal_stream,
                                                             CaptureRecordingOptions options = {});

// Installs that factory on `client` (before it streams).
void install_capture_recording(vorlix::Vorlix& client, CaptureRecordingOptions options = {});

// The options of the process's own recordings: the worker sets them once at its start (its
// private temporary root and its termination flush) and its connections record with them.
void set_recording_defaults(CaptureRecordingOptions options);
CaptureRecordingOptions recording_defaults();

}  // namespace sensor::capture_recording
