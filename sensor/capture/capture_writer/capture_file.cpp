/*
 * Implements the buffered binary file on C stdio, with 64-bit offsets on both platforms. A path
 * and mode become a FILE* in open_stdio_stream, and the class owns that stream until close or
 * destruction. Reads, writes, flushes and seeks fetch it through live(), which refuses a closed
 * file. A stdio failure then leaves through fail() as std::system_error, so callers check no
 * return codes.
 */
#include "sensor/capture/capture_writer/capture_file.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "sensor/base/platform_os/utf8_path.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sensor::capture_writer {
namespace {

#ifdef _WIN32
int seek64(std::FILE* f, std::int64_t off, int whence) { return _fseeki64(f, off, whence); }
std::int64_t tell64(std::FILE* f) { return _ftelli64(f); }
#else
int seek64(std::FILE* f, std::int64_t off, int whence) { return fseeko(f, off_t(off), whence); }
std::int64_t tell64(std::FILE* f) { return std::int64_t(ftello(f)); }
#endif

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

class StdioCaptureFile final : public CaptureFile {
public:
    StdioCaptureFile(std::FILE* f, std::string path) : _f(f), _path(std::move(path)) {}
    // A destructor cannot report that the last buffered bytes failed to reach the system. Writers
    // that need to know must call close() first.
    ~StdioCaptureFile() override {
        if (_f) std::fclose(_f);
    }

    void write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return;
        // Cleared so that fail() cannot pick up a number left by an earlier, unrelated call.
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), live()) != bytes.size()) fail("write");
    }
    void flush() override {
        errno = 0;
        if (std::fflush(live()) != 0) fail("flush");
    }
    void seek(std::uint64_t offset) override {
        errno = 0;
        // An offset above INT64_MAX would turn negative in the cast. It is refused before the
        // seek, with errno still 0, so it is reported as EIO.
        if (offset > std::uint64_t(INT64_MAX) || seek64(live(), std::int64_t(offset), SEEK_SET) != 0) fail("seek");
    }
    std::uint64_t seek_end() override {
        errno = 0;
        if (seek64(live(), 0, SEEK_END) != 0) fail("seek");
        const auto pos = tell64(_f);
        if (pos < 0) fail("tell");
        return std::uint64_t(pos);
    }
    std::size_t read(std::span<std::uint8_t> bytes) override {
        errno = 0;
        const auto n = std::fread(bytes.data(), 1, bytes.size(), live());
        // A short count means either the end of the file or an error, and only ferror tells them
        // apart.
        if (n < bytes.size() && std::ferror(_f)) fail("read");
        return n;
    }
    void close() override {
        if (!_f) return;
        std::FILE* f = _f;
        // Forgotten before fclose, which ends the stream even when it fails; the destructor must
        // not close it a second time.
        _f = nullptr;
        errno = 0;
        if (std::fclose(f) != 0) fail("close");
    }

private:
    std::FILE* live() {
        if (!_f) throw_errno(EBADF, _path);
        return _f;
    }
    [[noreturn]] void fail(const char* op) {
        // Stdio may fail without setting errno, and error number 0 would read as success.
        const int err = errno != 0 ? errno : EIO;
        throw_errno(err, std::string(op) + " " + _path);
    }

    std::FILE* _f;
    std::string _path;
};

}  // namespace

std::FILE* open_stdio_stream(const std::string& path, CaptureOpenMode mode) {
#ifdef _WIN32
    if (path == kStandardOutputPath && mode != CaptureOpenMode::Read) {
        // Text already buffered in stdout goes out ahead of the bytes written through the
        // duplicate.
        std::fflush(stdout);
        // Closing the returned stream closes this duplicate only and leaves the process's own
        // stdout open.
        const int fd = ::_dup(::_fileno(stdout));
        if (fd < 0) throw_errno(errno, path);
        ::_setmode(fd, _O_BINARY);
        std::FILE* f = ::_fdopen(fd, "wb");
        if (!f) {
            const int err = errno;
            ::_close(fd);
            throw_errno(err, path);
        }
        return f;
    }
    // The wide name, so that any UTF-8 name opens; "N": not inherited by child processes.
    const wchar_t* m = mode == CaptureOpenMode::Read ? L"rbN" : mode == CaptureOpenMode::Truncate ? L"wbN" : L"r+bN";
    std::FILE* f = ::_wfopen(path_from_utf8(path).c_str(), m);
    if (!f) throw_errno(errno, path);
    return f;
#else
    // Close-on-exec: the worker spawns processes and must not leak capture files into them.
    int flags = O_CLOEXEC;
    const char* m = "rb";
    switch (mode) {
        case CaptureOpenMode::Read: flags |= O_RDONLY; m = "rb"; break;
        case CaptureOpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; m = "wb"; break;
        // Without O_CREAT a missing file is an error here, not a new empty file.
        case CaptureOpenMode::Update: flags |= O_RDWR; m = "r+b"; break;
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) throw_errno(errno, path);
    // fdopen neither creates nor truncates, even with "wb"; the open flags have done that already.
    std::FILE* f = ::fdopen(fd, m);
    if (!f) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw_errno(err, path);
    }
    return f;
#endif
}

std::unique_ptr<CaptureFile> open_stdio_capture_file(const std::string& path, CaptureOpenMode mode) {
    return std::make_unique<StdioCaptureFile>(open_stdio_stream(path, mode), path);
}

}  // namespace sensor::capture_writer
