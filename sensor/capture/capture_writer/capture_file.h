#pragma once
// The file seam under the capture writer: a buffered binary file that reports every
// failure as std::system_error carrying the system error number. The writer takes
// an opener so that disk errors can be injected in tests.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace sensor::capture_writer {

enum class CaptureOpenMode {
    Read,      // existing file, read only
    Truncate,  // create or truncate, write ("wb")
    Update,    // existing file, read and write, not truncated ("r+b")
};

class CaptureFile {
public:
    virtual ~CaptureFile() = default;
    // Appends to the stream's buffer; hands a full buffer to the system by itself.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Hands buffered bytes to the operating system (no sync with the storage device).
    virtual void flush() = 0;
    virtual void seek(std::uint64_t offset) = 0;
    // Moves to the end and returns the position reached (the file's size).
    virtual std::uint64_t seek_end() = 0;
    // Reads up to bytes.size(); fewer only at the end of the file.
    virtual std::size_t read(std::span<std::uint8_t> bytes) = 0;
    virtual void close() = 0;
};

using CaptureFileOpener =
    std::function<std::unique_ptr<CaptureFile>(const std::string& path, CaptureOpenMode mode)>;

// The platform's buffered file (stdio, default buffer size, close-on-exec where available).
std::unique_ptr<CaptureFile> open_stdio_capture_file(const std::string& path, CaptureOpenMode mode);

// The name that opens the process's standard output. Windows has no such file: there the name
// stands for a binary-mode duplicate of the standard output, so the bytes are those of Linux.
inline constexpr const char* kStandardOutputPath = "/dev/stdout";

// Opens a raw stdio stream; throws std::system_error naming the path on failure.
std::FILE* open_stdio_stream(const std::string& path, CaptureOpenMode mode);

}  // namespace sensor::capture_writer
