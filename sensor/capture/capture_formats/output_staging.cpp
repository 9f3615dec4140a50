#include "sensor/capture/capture_formats/output_staging.h"

#include "sensor/capture/capture_writer/capture_check.h"
#include "sensor/capture/capture_writer/capture_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "sensor/capture/capture_formats/output_names.h"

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

namespace {

// Whether `path` begins as every file of a BDF+/EDF+ export does: the version field, then the
// reserved field's "BDF+" or "EDF+".
bool edf_plus_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char header[256];
    if (!in.read(header, sizeof header)) return false;
    const std::string_view version(header, 8), reserved(header + 192, 4);
    return (version == "0       " && reserved == "EDF+") ||
           (version == std::string_view("\xff" "BIOSEMI", 8) && reserved == "BDF+");
}

// A capture is known by its own header, whatever its name: no export writes one, so a file
// that opens as one is a recording no export may replace.
bool holds_capture(const std::string& path) {
    return path != STANDARD_OUTPUT && !capture_writer::capture_file_problem(path);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

StagedOutputs::StagedOutputs(bool replace, std::vector<std::string> inputs)
    : _replace(replace), _inputs(std::move(inputs)) {}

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
    _recording.resize(count);
}

void StagedOutputs::refuse_input(const std::string& final_path) const {
    if (final_path == STANDARD_OUTPUT) return;
    std::error_code ec;
    const fs::path output = path_from_utf8(final_path);
    if (!fs::exists(output, ec)) return;
    // By the file, not its name: "./rec.bin", a symbolic or hard link to it are rec.bin.
    for (const auto& input : _inputs)
        if (fs::equivalent(path_from_utf8(input), output, ec))
            throw std::invalid_argument("the output " + final_path + " is the capture " + input +
                                        ", which the conversion reads: it never writes over a capture");
    refuse_capture(final_path);
}

void StagedOutputs::refuse_capture(const std::string& final_path) {
    if (holds_capture(final_path))
        throw std::invalid_argument("the output " + final_path +
                                    " is a capture file: an export never writes over a capture, replacing or not");
}

std::vector<std::string> StagedOutputs::earlier_parts(const std::string& final_path) const {
    const fs::path folder = path_from_utf8(final_path).parent_path();
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto part = part_number(final_path, utf8_from_path(it->path().filename()));
        if (!part) continue;
        const std::string path = part_path(final_path, *part);
        // What an export writes: a file of its own (no link, folder or device), never a capture.
        std::error_code status;
        if (!fs::is_regular_file(fs::symlink_status(path_from_utf8(path), status)) || !edf_plus_file(path_from_utf8(path)))
            continue;
        bool input = false;
        for (const auto& i : _inputs) input = input || fs::equivalent(path_from_utf8(i), path_from_utf8(path), status);
        if (!input) found.emplace_back(*part, path);
    }
    if (ec) throw std::system_error(ec, "looking for the next files of " + final_path + " in its folder");
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [part, path] : found) paths.push_back(std::move(path));
    return paths;
}

std::string StagedOutputs::stage_recording(const std::string& final_path) {
    std::string temporary = stage(final_path);
    _recording.back() = true;
    if (_replace) return temporary;
    std::vector<std::string> parts;
    try {
        parts = earlier_parts(final_path);
    } catch (const std::system_error&) {
        // A folder that can be written to but not listed: its files are met as they are staged.
    }
    if (!parts.empty())
        throw std::invalid_argument(parts.front() + " exists, a next file of an earlier export to " + final_path +
                                    "; it is replaced only when asked to");
    return temporary;
}

std::string StagedOutputs::stage(const std::string& final_path) {
    if (std::find(_finals.begin(), _finals.end(), final_path) != _finals.end())
        throw std::invalid_argument("two outputs would both be " + final_path);
    refuse_input(final_path);
    std::error_code ec;
    if (final_path != STANDARD_OUTPUT && fs::exists(path_from_utf8(final_path), ec) && !_replace)
        throw std::invalid_argument(final_path + " exists; it is replaced only when asked to");
    _finals.push_back(final_path);
    _replacing.push_back(final_path != STANDARD_OUTPUT && fs::exists(path_from_utf8(final_path), ec));
    _recording.push_back(false);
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

std::vector<StagedNote> StagedOutputs::commit() {
    // A capture may have been started under an output's name while the conversion ran.
    for (const auto& final_path : _finals) refuse_capture(final_path);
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
    // The export replaced is replaced whole: a next file it had and this one has not would
    // read as part of this recording.
    std::vector<StagedNote> notes;
    if (!_replace) return notes;
    for (std::size_t i = 0; i < _finals.size(); ++i) {
        if (!_recording[i]) continue;
        std::vector<std::string> removed, kept;
        try {
            for (const auto& part : earlier_parts(_finals[i])) {
                if (std::find(_finals.begin(), _finals.end(), part) != _finals.end()) continue;  // written anew
                std::error_code ec;
                if (fs::remove(path_from_utf8(part), ec)) removed.push_back(part);
                else if (ec) kept.push_back(part + " (" + ec.message() + ")");
            }
        } catch (const std::system_error& e) {
            notes.push_back({_finals[i], std::string(e.what()) + ": next files of an earlier export to " + _finals[i] +
                                             " left beside it are no part of this one"});
        }
        if (!removed.empty())
            notes.push_back({_finals[i], "removed " + joined(removed) + ": the next files of the earlier export to " +
                                             _finals[i] + ", which this one replaced"});
        if (!kept.empty())
            notes.push_back({_finals[i], "could not remove " + joined(kept) + ", next files of the earlier export to " +
                                             _finals[i] + ": they are no part of this one"});
    }
    return notes;
}

}  // namespace sensor::capture_formats
