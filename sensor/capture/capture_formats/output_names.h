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

}  // namespace sensor::capture_formats
