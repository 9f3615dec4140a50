/*
 * Turns the user's output choice into either a path stem or an exact name, and builds the files'
 * paths from it. output_naming settles the choice, and output_path takes its result for each file
 * to write. part_path and part_number work against each other: a name counts as a part only when
 * part_path would write that very name. Strings are UTF-8 and become fs::path only to be split,
 * joined or looked up.
 */
#include "sensor/capture/capture_formats/output_names.h"

#include "sensor/base/platform_os/utf8_path.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace sensor::capture_formats {

namespace fs = std::filesystem;

namespace {

std::string without_extension(const fs::path& p) { return utf8_from_path(p.parent_path() / p.stem()); }

// A name ending in a separator names a folder, existing or not.
bool ends_in_separator(const std::string& name) {
#ifdef _WIN32
    // back() needs a name that isn't empty; output_naming deals with an empty one first.
    return name.back() == '/' || name.back() == '\\';
#else
    return name.back() == '/';
#endif
}

}  // namespace

OutputNaming output_naming(const std::string& capture, const std::optional<std::string>& out, bool several_captures) {
    const fs::path cap = path_from_utf8(capture);
    std::error_code ec;
    if (!out || out->empty()) return {utf8_from_path(cap.parent_path()), without_extension(cap), std::nullopt};
    if (*out == "-") return {"", "", *out};
    // The separator is tested first, so a folder that doesn't exist yet still counts as one. With
    // `ec`, a failed lookup doesn't throw but reads as "not a folder", and the name is then taken
    // as a file's.
    if (ends_in_separator(*out) || fs::is_directory(path_from_utf8(*out), ec))
        return {*out, utf8_from_path(path_from_utf8(*out) / cap.stem()), std::nullopt};
    if (several_captures)
        throw std::invalid_argument("several captures need a folder for --out, not the file " + *out);
    const fs::path o = path_from_utf8(*out);
    return {utf8_from_path(o.parent_path()), without_extension(o), *out};
}

std::string output_path(const OutputNaming& naming, const std::string& suffix, const std::string& extension,
                        bool only_file) {
    if (naming.exact && only_file) return *naming.exact;
    // Any other exact name falls through to its stem: "x/rec.bdf" with suffix "a" gives
    // "x/rec_a.bdf".
    if (naming.exact && *naming.exact == "-")
        throw std::invalid_argument("standard output takes one file, and this conversion writes several");
    return naming.stem + (suffix.empty() ? "" : "_" + suffix) + extension;
}

std::string part_path(const std::string& path, int part) {
    const fs::path p = path_from_utf8(path);
    return utf8_from_path(p.parent_path() / path_from_utf8(utf8_from_path(p.stem()) + "-part" + std::to_string(part) +
                                                           utf8_from_path(p.extension())));
}

std::optional<int> part_number(const std::string& path, const std::string& name) {
    const fs::path p = path_from_utf8(path);
    const std::string before = utf8_from_path(p.stem()) + "-part", after = utf8_from_path(p.extension());
    // The strict size test leaves at least one character between the two ends, so they can't
    // overlap and digits.front() is valid.
    if (name.size() <= before.size() + after.size() || !name.starts_with(before) || !name.ends_with(after))
        return std::nullopt;
    const std::string digits = name.substr(before.size(), name.size() - before.size() - after.size());
    // Parts are numbered from 2, as part_path writes them: no sign, no leading zero, an int.
    constexpr std::size_t kMostDigits = 9;
    // Nine digits at most always fit an int, so stoi can't throw.
    if (digits.size() > kMostDigits || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int part = std::stoi(digits);
    if (part < 2 || utf8_from_path(path_from_utf8(part_path(path, part)).filename()) != name) return std::nullopt;
    return part;
}

}  // namespace sensor::capture_formats
