#pragma once
// Names of the files the kit places in its log directory, and the helpers that
// build them. Device names come from any radio nearby, so every name prefix
// passes through `safe_file_prefix` before it touches a path.
#include <string>
#include <vector>
#include <string_view>
#include <utility>

namespace sensor {

// A device name made safe as a file-name prefix: path separators ("/", "\"), "..",
// control characters (replace_control_characters: C1, U+2028 and the bidirectional ones
// too) and bytes that are not UTF-8 become "_", so the name cannot leave the directory it
// is joined to. Names that are already safe come back unchanged.
std::string safe_file_prefix(std::string_view name);

// Local time of `log_now()` as "YYYYMMDD_HHMMSS".
std::string file_timestamp();

// Joins like the platform's path join: one separator, none added after a trailing one.
std::string join_path(std::string_view dir, std::string_view name);

// `prefix` + "_" when the prefix is non-empty (after `safe_file_prefix`), else nothing.
std::string prefix_part(std::string_view prefix);

// The user's home directory joined with "Documents" and "kelvanalog" (not created).
std::string default_log_dir();

// Creates `path` with its missing parents; every failure is swallowed.
void ensure_dir(std::string_view path);

// `dir`/`file_name`, or its first free variant with "-2", "-3", ... before the extension,
// made empty at once: names carry the time only to the second and a recording appends to a
// capture it finds, so a name two recordings could share is claimed by making the file (the
// capture writer takes an empty file as new). Throws std::filesystem::filesystem_error when
// none can be made.
std::string reserve_capture_path(std::string_view dir, std::string_view file_name);

// The capture that continues the recording at `path` after the worker process that wrote it
// ended: "name.bin" goes on in "name-cont1.bin", that one in "name-cont2.bin", and so on (the
// first free number), made empty at once as reserve_capture_path does. The ended recording may
// end in a record cut short, which a reader would stop at: the continuation never appends to it.
// Throws std::filesystem::filesystem_error when none can be made.
std::string reserve_capture_continuation(std::string_view path);
// The continuations of the capture at `path` that exist, in order ("name-cont1.bin", ...).
std::vector<std::string> capture_continuations(std::string_view path);
// For a continuation's path ("dir/name-cont3.bin"): the capture it continues ("dir/name.bin")
// and its number (3). For any other path: that path and 0.
std::pair<std::string, int> continued_capture(std::string_view path);

// TraceLog::reserve_default_bin_path, or where that cannot make the file, the default path
// unreserved: the capture writer then meets and reports the same problem as before.
std::string reserved_or_default_bin_path(std::string_view prefix);

// The kit's version text, or "unknown" when it cannot be read.
std::string sdk_version_text();

namespace detail {
using VersionFn = const char* (*)();
// Test seam for the version constant; nullptr restores the built-in one.
void set_version_source(VersionFn fn);
}  // namespace detail

}  // namespace sensor
