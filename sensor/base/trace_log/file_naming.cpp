/*
 * Builds the names and paths of log and capture files, and claims capture files by creating them
 * empty. Text from outside goes through safe_file_prefix and prefix_part into a file name, and
 * join_path sets it behind a directory. The two reserve functions walk through candidate names
 * with make_new_file, and only a name that is already taken moves them on to the next one.
 * Reserving, listing and resolving continuations all parse names with continuation_base, so they
 * agree on what counts as one. The only state kept in memory is the version source pointer.
 */
#include "sensor/base/trace_log/file_naming.h"

#include "kelvana/log_record.h"
#include "kelvana/version.h"

#include "sensor/base/platform_os/calendar_time.h"
#include "sensor/base/platform_os/user_dirs.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/base/utf8_text/peer_text.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace sensor {
namespace {

// Null selects the built-in kSdkVersion.
std::atomic<detail::VersionFn> g_version{nullptr};

// Numbered names tried before giving up; only a directory full of one second's captures runs out.
constexpr int kCaptureNameVariants = 1000;

// Variant 1 is the name itself; "data.bin" with n = 2 becomes "data-2.bin". Only the last
// extension is split off, so "a.b.bin" becomes "a.b-2.bin".
std::filesystem::path numbered_variant(std::string_view file_name, int n) {
    const std::filesystem::path name = path_from_utf8(file_name);
    if (n == 1) return name;
    return path_from_utf8(utf8_from_path(name.stem()) + "-" + std::to_string(n) + utf8_from_path(name.extension()));
}

// Makes `path` as a new empty file: 0, or the errno of the failure (EEXIST when it exists).
int make_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return errno;
    ::_close(fd);
#else
    // O_EXCL makes the existence test and the creation one step: of two processes trying the same
    // name, one gets the file and the other EEXIST. A separate check beforehand would let both
    // claim it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
#endif
    return 0;
}

}  // namespace

std::string safe_file_prefix(std::string_view name) {
    std::string out = replace_control_characters(name, '_');
    for (size_t i = 0; i < out.size(); ++i) {
        // Both separators are replaced on every platform, so a name gives the same prefix on
        // Windows and Linux.
        if (out[i] == '/' || out[i] == '\\') {
            out[i] = '_';
        } else if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
            // Both dots of a pair go and the scan skips the second: "a..b" becomes "a__b" and
            // "..." becomes "__.". A single dot stays.
            out[i] = out[i + 1] = '_';
            ++i;
        }
    }
    return out;
}

std::string file_timestamp() {
    const std::time_t t = LogClock::to_time_t(log_now());
    std::tm local{};
    local_calendar_time(t, local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return std::string(buf, n);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
#ifdef _WIN32
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('\\');
#else
    // An empty directory gets no separator, so the name stays relative: "" and "a.txt" give
    // "a.txt", not "/a.txt".
    if (!out.empty() && out.back() != '/') out.push_back('/');
#endif
    out.append(name);
    return out;
}

std::string prefix_part(std::string_view prefix) {
    return prefix.empty() ? std::string() : safe_file_prefix(prefix) + "_";
}

std::string default_log_dir() { return join_path(join_path(user_home_dir(), "Documents"), "kelvanalog"); }

void ensure_dir(std::string_view path) {
    if (path.empty()) return;
    std::error_code ec;
    // This overload reports failure through ec instead of throwing. The caller notices a missing
    // directory only when it tries to make a file there.
    std::filesystem::create_directories(path_from_utf8(path), ec);
}

std::string reserve_capture_path(std::string_view dir, std::string_view file_name) {
    // EEXIST is the "try the next number" state, so it also lets the first round start. With
    // "data.bin" and "data-2.bin" present, the third round returns "data-3.bin". Any other error
    // ends the loop at once and is the one thrown; if all variants are taken, EEXIST is thrown.
    int error = EEXIST;
    for (int n = 1; n <= kCaptureNameVariants && error == EEXIST; ++n) {
        const auto path = path_from_utf8(dir) / numbered_variant(file_name, n);
        error = make_new_file(path);
        if (error == 0) return utf8_from_path(path);
    }
    throw std::filesystem::filesystem_error("cannot make a capture file", path_from_utf8(dir) / path_from_utf8(file_name),
                                            std::error_code(error, std::generic_category()));
}

namespace {
constexpr std::string_view kContinuationMark = "-cont";
constexpr int kMaxContinuations = 9999;

// "name" of "name-cont3" (and 3), or "name" itself (and 0).
std::pair<std::string, int> continuation_base(const std::string& stem) {
    // The last mark counts: "a-cont1-cont2" is continuation 2 of "a-cont1".
    const auto at = stem.rfind(kContinuationMark);
    if (at == std::string::npos) return {stem, 0};
    const std::string digits = stem.substr(at + kContinuationMark.size());
    // Accepts just the numbers that continuation() writes, 1 to 9999 without leading zeros, so
    // "x-cont", "x-cont03" and "x-cont12345" are ordinary names. The length limit also keeps
    // std::stoi from overflowing.
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits[0] == '0')
        return {stem, 0};
    return {stem.substr(0, at), std::stoi(digits)};
}

std::filesystem::path continuation(const std::filesystem::path& dir, const std::string& base, int n,
                                   const std::string& extension) {
    return dir / path_from_utf8(base + std::string(kContinuationMark) + std::to_string(n) + extension);
}
}  // namespace

std::string reserve_capture_continuation(std::string_view path_text) {
    const std::filesystem::path path = path_from_utf8(path_text);
    const auto [base, number] = continuation_base(utf8_from_path(path.stem()));
    int error = EEXIST;
    // Counting starts after the path's own number: "name-cont3.bin" tries "name-cont4.bin" first.
    // From number 9999 the loop never runs, and the initial EEXIST is thrown.
    for (int n = number + 1; n <= kMaxContinuations && error == EEXIST; ++n) {
        const auto next = continuation(path.parent_path(), base, n, utf8_from_path(path.extension()));
        error = make_new_file(next);
        if (error == 0) return utf8_from_path(next);
    }
    throw std::filesystem::filesystem_error("cannot make a capture file", path,
                                            std::error_code(error, std::generic_category()));
}

std::vector<std::string> capture_continuations(std::string_view path_text) {
    const std::filesystem::path path = path_from_utf8(path_text);
    const auto [base, number] = continuation_base(utf8_from_path(path.stem()));
    std::vector<std::string> out;
    std::error_code ec;
    for (int n = number + 1; n <= kMaxContinuations; ++n) {
        const auto next = continuation(path.parent_path(), base, n, utf8_from_path(path.extension()));
        // The first gap ends the list: with "-cont1" and "-cont3" present, only "-cont1" is
        // returned. An error while looking counts as a gap too.
        if (!std::filesystem::exists(next, ec)) break;
        out.push_back(utf8_from_path(next));
    }
    return out;
}

std::pair<std::string, int> continued_capture(std::string_view path_text) {
    const std::filesystem::path path = path_from_utf8(path_text);
    const auto [base, number] = continuation_base(utf8_from_path(path.stem()));
    // An ordinary path goes back as the caller's own text, without a round trip through
    // std::filesystem::path. Only the name is examined; the file need not exist.
    if (number == 0) return {std::string(path_text), 0};
    return {utf8_from_path(path.parent_path() / path_from_utf8(base + utf8_from_path(path.extension()))), number};
}

const char* sdk_version() { return kSdkVersion; }

std::string sdk_version_text() {
    // Acquire pairs with the release store in set_version_source.
    const auto fn = g_version.load(std::memory_order_acquire);
    const char* text = fn ? fn() : kSdkVersion;
    return text ? std::string(text) : std::string("unknown");
}

namespace detail {
void set_version_source(VersionFn fn) { g_version.store(fn, std::memory_order_release); }
}  // namespace detail

}  // namespace sensor
