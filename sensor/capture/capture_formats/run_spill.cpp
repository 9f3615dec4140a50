/*
 * Keeps runs in a file of fixed 25-byte records, opened by the first append(), and hands them back
 * in the order written. Writing and reading share one file position, so a read pass starts with
 * rewind(), and an append() in between ends that pass. Failures of the file are thrown as
 * std::system_error, except in the destructor, which ignores them.
 */
#include "sensor/capture/capture_formats/run_spill.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "sensor/base/platform_os/private_dir.h"
#include "sensor/base/platform_os/utf8_path.h"

namespace sensor::capture_formats {

namespace {

[[noreturn]] void failed(const std::string& path, const char* what) {
    // errno may be 0 after a short read, which need not set it; EIO then keeps the error from
    // reading as success.
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            (path.empty() ? std::string("a temporary file") : path) + ": runs of lost samples " + what);
}

// A file of no name of its own, gone when closed. Windows' tmpfile() makes it in the drive's
// root, which a user may not write: there it lies in a private folder of the temporary
// directory instead, removed with it.
std::FILE* anonymous_file(std::filesystem::path& dir) {
#ifdef _WIN32
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    try {
        dir = make_private_dir(temp, "kelvana_runs_");
    } catch (const std::system_error&) {
        return nullptr;
    }
    // dir is already set here, so the folder goes with the RunSpill even if this open fails.
    return _wfopen((dir / L"runs.bin").c_str(), L"w+b");
#else
    (void)dir;
    return std::tmpfile();
#endif
}

}  // namespace

RunSpill::RunSpill(std::string path) : _path(std::move(path)) {}

RunSpill::~RunSpill() {
    // Closed first, as Windows does not remove an open file.
    if (_file) std::fclose(_file);
    std::error_code ec;
    if (!_anonymous_dir.empty()) std::filesystem::remove_all(_anonymous_dir, ec);
    // Without a run this object created nothing, so whatever lies at the path stays.
    if (!_file || _path.empty()) return;
    std::filesystem::remove(path_from_utf8(_path), ec);
}

void RunSpill::append(const LostRun& run) {
    if (!_file) {
        _file = _path.empty() ? anonymous_file(_anonymous_dir) : std::fopen(_path.c_str(), "w+b");
        if (!_file) failed(_path, "could not be set aside");
    }
    if (_reading) {  // the C library wants a seek between a read and a write
        if (std::fseek(_file, 0, SEEK_END) != 0) failed(_path, "could not be set aside");
        _reading = false;
    }
    const unsigned char bad = run.bad ? 1 : 0;
    if (std::fwrite(&run.onset_s, sizeof run.onset_s, 1, _file) != 1 ||
        std::fwrite(&run.duration_s, sizeof run.duration_s, 1, _file) != 1 ||
        std::fwrite(&run.samples, sizeof run.samples, 1, _file) != 1 || std::fwrite(&bad, 1, 1, _file) != 1)
        failed(_path, "could not be set aside");
    // A NaN onset counts as out of order. The first run is not compared, as clear() leaves an old
    // onset behind.
    if (_count > 0 && !(run.onset_s >= _last_onset_s)) _in_order = false;
    _last_onset_s = run.onset_s;
    ++_count;
}

void RunSpill::rewind() {
    _read = 0;
    if (!_file) return;
    _reading = true;
    if (std::fflush(_file) != 0 || std::fseek(_file, 0, SEEK_SET) != 0) failed(_path, "could not be read back");
}

bool RunSpill::next(LostRun& run) {
    if (_read >= _count) return false;
    unsigned char bad = 0;
    if (std::fread(&run.onset_s, sizeof run.onset_s, 1, _file) != 1 ||
        std::fread(&run.duration_s, sizeof run.duration_s, 1, _file) != 1 ||
        std::fread(&run.samples, sizeof run.samples, 1, _file) != 1 || std::fread(&bad, 1, 1, _file) != 1)
        failed(_path, "could not be read back");
    run.bad = bad != 0;
    ++_read;
    return true;
}

void RunSpill::clear() {
    _count = _read = 0;
    _in_order = true;
    _reading = false;
    if (!_file) return;
    // Flushed before the cut so that no buffered run is written after it. Without the seek the
    // next run would land at the old offset, 75 after three runs, behind a hole of zeros.
    if (std::fflush(_file) != 0 || ftruncate(fileno(_file), 0) != 0 || std::fseek(_file, 0, SEEK_SET) != 0)
        failed(_path, "could not be cleared");
}

void RunSpill::swap(RunSpill& other) noexcept {
    // Path, file and folder move together, since each destructor removes what its own members
    // name.
    std::swap(_path, other._path);
    std::swap(_file, other._file);
    std::swap(_anonymous_dir, other._anonymous_dir);
    std::swap(_count, other._count);
    std::swap(_read, other._read);
    std::swap(_last_onset_s, other._last_onset_s);
    std::swap(_in_order, other._in_order);
    std::swap(_reading, other._reading);
}

}  // namespace sensor::capture_formats
