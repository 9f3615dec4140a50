#include "sensor/capture/capture_formats/output_names.h"

#include <filesystem>
#include <stdexcept>

namespace sensor::capture_formats {

namespace fs = std::filesystem;

namespace {

std::string without_extension(const fs::path& p) { return (p.parent_path() / p.stem()).string(); }

}  // namespace

OutputNaming output_naming(const std::string& capture, const std::optional<std::string>& out, bool several_captures) {
    const fs::path cap(capture);
    std::error_code ec;
    if (!out || out->empty()) return {cap.parent_path().string(), without_extension(cap), std::nullopt};
    if (*out == "-") return {"", "", *out};
    if (out->back() == '/' || fs::is_directory(*out, ec))
        return {fs::path(*out).string(), (fs::path(*out) / cap.stem()).string(), std::nullopt};
    if (several_captures)
        throw std::invalid_argument("several captures need a folder for --out, not the file " + *out);
    const fs::path o(*out);
    return {o.parent_path().string(), without_extension(o), *out};
}

std::string output_path(const OutputNaming& naming, const std::string& suffix, const std::string& extension,
                        bool only_file) {
    if (naming.exact && only_file) return *naming.exact;
    if (naming.exact && *naming.exact == "-")
        throw std::invalid_argument("standard output takes one file, and this conversion writes several");
    return naming.stem + (suffix.empty() ? "" : "_" + suffix) + extension;
}

}  // namespace sensor::capture_formats
