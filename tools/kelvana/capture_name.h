#pragma once
// The file each recording of `demo` and `stream` goes to. Capture names carry the time to
// the second, and the kit appends a recording to a capture already at its path (a reconnect
// continues its file), so two runs that named the same device's capture within one second
// would mix into one file. A name is therefore taken by making the file, empty, at once,
// as the kit takes its own default capture names (sensor::reserve_capture_path): the next
// run finds it taken and adds "-2", "-3", ... The kit replaces an empty file with the capture.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvana {

// `dir`/`file_name`, or the first free numbered variant, made empty; throws
// std::filesystem::filesystem_error when none can be made.
std::string reserve_capture_path(const std::string& dir, const std::string& file_name);

// A reserved capture that nothing was written to is removed; true when `path` holds a capture.
bool keep_if_written(const std::string& path);

// The files a recording went on in after the kit's worker process ended under it
// ("name-cont1.bin", ...), in order.
std::vector<std::string> capture_continuations(const std::string& path);

}  // namespace kelvana
