#pragma once
// Captures that recordings left behind when their process ended without finalising them
// (killed, crashed): each private temporary directory under a root still holds its capture
// and the note of where it was to go (bin_capture_recorder.h). The capture is cut back to
// its last whole record, so readers and a later append meet no record cut short, and put
// where it was to go, as finalize would have; one without a destination is dropped, as
// finalize drops it; one whose note is missing, or whose export fails, stays where it is.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace sensor::capture_recording {

struct RescuedCapture {
    std::string device_mac;   // "" when its note is missing or unreadable
    std::string path;         // where the capture is now
    bool at_destination = false;
    std::string problem;      // why it is not at its destination
};

// Every capture left under `root` (the directory given to the recordings as their
// temporary root) that was put in place or kept. Directories emptied are removed; `root`
// itself stays. Never throws.
std::vector<RescuedCapture> rescue_captures(const std::string& root);

// The length of the whole records a capture begins with: what a reader reads of it.
std::uintmax_t whole_records_length(const std::string& capture);

// Cuts `capture` back to its whole records (a write that failed, or a process that ended,
// may have left the last one cut short), so that readers and a later append meet no record
// cut short. Returns the length kept; `ec` says why the file could not be cut.
std::uintmax_t cut_back_to_whole_records(const std::string& capture, std::error_code& ec);

}  // namespace sensor::capture_recording
