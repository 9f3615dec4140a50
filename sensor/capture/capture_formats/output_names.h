#pragma once
// Where a conversion's files go: beside the capture, into a folder, or under a name
// the user gave.
#include <optional>
#include <string>

namespace sensor::capture_formats {

struct OutputNaming {
    std::string folder;  // "" : the working folder
    std::string stem;    // the path without extension the files are named after
    std::optional<std::string> exact;  // the user's name for a conversion's one file
};

// For `capture` and the user's `out` (absent: beside the capture).
OutputNaming output_naming(const std::string& capture, const std::optional<std::string>& out, bool several_captures);

// `stem` + "_" + suffix (when any) + extension; `exact` when given and there is no suffix.
std::string output_path(const OutputNaming& naming, const std::string& suffix, const std::string& extension,
                        bool only_file);

// Part `part` (2, 3, ...) of a recording that goes on in more than one file: "rec.bdf" goes on
// in "rec-part2.bdf".
std::string part_path(const std::string& path, int part);
// The part that `name` (a file name, without folder) is of the recording whose first file is
// `path`, by its name alone: 7 for "rec-part7.bdf" of "rec.bdf"; none for any other name
// ("rec-part07.bdf", "rec-part1.bdf", "rec-part7.edf", ...).
std::optional<int> part_number(const std::string& path, const std::string& name);

}  // namespace sensor::capture_formats
