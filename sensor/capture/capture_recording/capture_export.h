#pragma once
// Puts a finished temporary capture where it was asked to go. A destination that does
// not exist (or is empty) becomes a copy of the capture. A destination that already
// holds a capture, such as the one an earlier connection of the same device left at
// the same path, gets this recording appended after its own, and its first header's
// span widened to cover both, as an appending capture writer would leave it. A destination
// that is the capture itself (compared as files, whatever the path), or that ends in a
// record cut short, is refused: nothing is written.
#include <string>

namespace sensor::capture_recording {

// Throws std::system_error / std::filesystem::filesystem_error; the source is untouched.
void export_capture(const std::string& source, const std::string& destination);

}  // namespace sensor::capture_recording
