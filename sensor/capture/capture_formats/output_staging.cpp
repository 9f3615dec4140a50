#include "sensor/capture/capture_formats/output_staging.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace sensor::capture_formats {

namespace fs = std::filesystem;

void require_writable_folder(const std::string& folder) {
    const std::string f = folder.empty() ? "." : folder;
    std::error_code ec;
    if (!fs::is_directory(f, ec))
        throw std::system_error(ENOENT, std::generic_category(), "output folder " + f);
    if (::access(f.c_str(), W_OK | X_OK) != 0)
        throw std::system_error(errno, std::generic_category(), "output folder " + f);
}

StagedOutputs::~StagedOutputs() {
    if (_committed) return;
    std::error_code ec;
    for (std::size_t i = 0; i < _temporaries.size(); ++i)
        if (_finals[i] != STANDARD_OUTPUT) fs::remove(_temporaries[i], ec);
}

std::string StagedOutputs::stage(const std::string& final_path) {
    if (std::find(_finals.begin(), _finals.end(), final_path) != _finals.end())
        throw std::invalid_argument("two outputs would both be " + final_path);
    std::error_code ec;
    if (final_path != STANDARD_OUTPUT && fs::exists(final_path, ec) && !_replace)
        throw std::invalid_argument(final_path + " exists; it is replaced only when asked to");
    _finals.push_back(final_path);
    if (final_path == STANDARD_OUTPUT) {
        _temporaries.push_back("/dev/stdout");
        return _temporaries.back();
    }
    const fs::path p(final_path);
    const std::string name = "." + p.filename().string() + ".partial-" + std::to_string(::getpid()) + "-" +
                             std::to_string(_finals.size());
    _temporaries.push_back((p.parent_path() / name).string());
    return _temporaries.back();
}

void StagedOutputs::commit() {
    for (std::size_t i = 0; i < _finals.size(); ++i) {
        if (_finals[i] == STANDARD_OUTPUT) continue;
        std::error_code ec;
        fs::rename(_temporaries[i], _finals[i], ec);
        if (ec) throw std::system_error(ec, "rename to " + _finals[i]);
    }
    _committed = true;
}

}  // namespace sensor::capture_formats
