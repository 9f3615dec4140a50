#include "sensor/capture/capture_formats/output_staging.h"

#include "sensor/capture/capture_writer/capture_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sensor/base/platform_os/utf8_path.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace sensor::capture_formats {

namespace fs = std::filesystem;

void require_writable_folder(const std::string& folder) {
    const std::string f = folder.empty() ? "." : folder;
    std::error_code ec;
    if (!fs::is_directory(path_from_utf8(f), ec))
        throw std::system_error(ENOENT, std::generic_category(), "output folder " + f);
#ifdef _WIN32
    // Windows knows no search right on a folder; 2 asks for writing.
    if (::_waccess(path_from_utf8(f).c_str(), 2) != 0)
#else
    if (::access(f.c_str(), W_OK | X_OK) != 0)
#endif
        throw std::system_error(errno, std::generic_category(), "output folder " + f);
}

StagedOutputs::~StagedOutputs() {
    if (_committed) return;
    std::error_code ec;
    for (std::size_t i = 0; i < _temporaries.size(); ++i)
        if (_finals[i] != STANDARD_OUTPUT) fs::remove(path_from_utf8(_temporaries[i]), ec);
}

void StagedOutputs::discard_since(std::size_t count) {
    std::error_code ec;
    for (std::size_t i = count; i < _temporaries.size(); ++i)
        if (_finals[i] != STANDARD_OUTPUT) fs::remove(path_from_utf8(_temporaries[i]), ec);
    if (count >= _finals.size()) return;
    _finals.resize(count);
    _temporaries.resize(count);
    _replacing.resize(count);
}

std::string StagedOutputs::stage(const std::string& final_path) {
    if (std::find(_finals.begin(), _finals.end(), final_path) != _finals.end())
        throw std::invalid_argument("two outputs would both be " + final_path);
    std::error_code ec;
    if (final_path != STANDARD_OUTPUT && fs::exists(path_from_utf8(final_path), ec) && !_replace)
        throw std::invalid_argument(final_path + " exists; it is replaced only when asked to");
    _finals.push_back(final_path);
    _replacing.push_back(final_path != STANDARD_OUTPUT && fs::exists(path_from_utf8(final_path), ec));
    if (final_path == STANDARD_OUTPUT) {
        _temporaries.push_back(capture_writer::kStandardOutputPath);
        return _temporaries.back();
    }
    const fs::path p = path_from_utf8(final_path);
#ifdef _WIN32
    const int pid = ::_getpid();
#else
    const int pid = ::getpid();
#endif
    const std::string name = "." + utf8_from_path(p.filename()) + ".partial-" + std::to_string(pid) + "-" +
                             std::to_string(_finals.size());
    _temporaries.push_back(utf8_from_path(p.parent_path() / path_from_utf8(name)));
    return _temporaries.back();
}

void StagedOutputs::rethrow_naming_finals(const std::system_error& error) const {
    // what() is the context given, then ": " and the code's own text, which the new error adds again.
    std::string context = error.what();
    const std::string code_text = error.code().message();
    if (context == code_text) context.clear();
    else if (context.ends_with(": " + code_text)) context.resize(context.size() - code_text.size() - 2);
    for (std::size_t i = 0; i < _finals.size(); ++i) {
        if (_finals[i] == STANDARD_OUTPUT) continue;
        for (auto at = context.find(_temporaries[i]); at != std::string::npos;
             at = context.find(_temporaries[i], at + _finals[i].size()))
            context.replace(at, _temporaries[i].size(), _finals[i]);
    }
    throw std::system_error(error.code(), context);
}

void StagedOutputs::commit() {
    for (std::size_t i = 0; i < _finals.size(); ++i) {
        if (_finals[i] == STANDARD_OUTPUT) continue;
        std::error_code ec;
        // Replaces an existing file in one step on both systems (MoveFileExW with
        // MOVEFILE_REPLACE_EXISTING under the standard library on Windows).
        fs::rename(path_from_utf8(_temporaries[i]), path_from_utf8(_finals[i]), ec);
        if (ec) {
            // Those already in place go again where nothing stood before: the conversion
            // leaves no part of its output. A file replaced cannot be given back.
            std::error_code ignored;
            for (std::size_t done = 0; done < i; ++done)
                if (_finals[done] != STANDARD_OUTPUT && !_replacing[done])
                    fs::remove(path_from_utf8(_finals[done]), ignored);
            throw std::system_error(ec, "rename to " + _finals[i]);
        }
    }
    _committed = true;
}

}  // namespace sensor::capture_formats
