#include "sensor/base/trace_log/file_naming.h"

#include "kelvana/log_record.h"
#include "kelvana/version.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace sensor {
namespace {

std::atomic<detail::VersionFn> g_version{nullptr};

// Numbered names tried before giving up; only a directory full of one second's captures runs out.
constexpr int kCaptureNameVariants = 1000;

std::filesystem::path numbered_variant(std::string_view file_name, int n) {
    const std::filesystem::path name(file_name);
    if (n == 1) return name;
    return name.stem().string() + "-" + std::to_string(n) + name.extension().string();
}

bool unsafe_char(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; }

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

}  // namespace

std::string safe_file_prefix(std::string_view name) {
    std::string out(name);
    for (size_t i = 0; i < out.size(); ++i) {
        if (unsafe_char(static_cast<unsigned char>(out[i]))) {
            out[i] = '_';
        } else if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
            out[i] = out[i + 1] = '_';
            ++i;
        }
    }
    return out;
}

std::string file_timestamp() {
    const std::time_t t = LogClock::to_time_t(log_now());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
    return std::string(buf, n);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string prefix_part(std::string_view prefix) {
    return prefix.empty() ? std::string() : safe_file_prefix(prefix) + "_";
}

std::string default_log_dir() { return join_path(join_path(home_dir(), "Documents"), "kelvanalog"); }

void ensure_dir(std::string_view path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
}

std::string reserve_capture_path(std::string_view dir, std::string_view file_name) {
    int error = EEXIST;
    for (int n = 1; n <= kCaptureNameVariants && error == EEXIST; ++n) {
        const auto path = std::filesystem::path(dir) / numbered_variant(file_name, n);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path.string();
        }
        error = errno;
    }
    throw std::filesystem::filesystem_error("cannot make a capture file", std::filesystem::path(dir) / file_name,
                                            std::error_code(error, std::generic_category()));
}

namespace {
constexpr std::string_view kContinuationMark = "-cont";
constexpr int kMaxContinuations = 9999;

// "name" of "name-cont3" (and 3), or "name" itself (and 0).
std::pair<std::string, int> continuation_base(const std::string& stem) {
    const auto at = stem.rfind(kContinuationMark);
    if (at == std::string::npos) return {stem, 0};
    const std::string digits = stem.substr(at + kContinuationMark.size());
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits[0] == '0')
        return {stem, 0};
    return {stem.substr(0, at), std::stoi(digits)};
}

std::filesystem::path continuation(const std::filesystem::path& dir, const std::string& base, int n,
                                   const std::string& extension) {
    return dir / (base + std::string(kContinuationMark) + std::to_string(n) + extension);
}
}  // namespace

std::string reserve_capture_continuation(std::string_view path_text) {
    const std::filesystem::path path(path_text);
    const auto [base, number] = continuation_base(path.stem().string());
    int error = EEXIST;
    for (int n = number + 1; n <= kMaxContinuations && error == EEXIST; ++n) {
        const auto next = continuation(path.parent_path(), base, n, path.extension().string());
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return next.string();
        }
        error = errno;
    }
    throw std::filesystem::filesystem_error("cannot make a capture file", path,
                                            std::error_code(error, std::generic_category()));
}

std::vector<std::string> capture_continuations(std::string_view path_text) {
    const std::filesystem::path path(path_text);
    const auto [base, number] = continuation_base(path.stem().string());
    std::vector<std::string> out;
    std::error_code ec;
    for (int n = number + 1; n <= kMaxContinuations; ++n) {
        const auto next = continuation(path.parent_path(), base, n, path.extension().string());
        if (!std::filesystem::exists(next, ec)) break;
        out.push_back(next.string());
    }
    return out;
}

const char* sdk_version() { return kSdkVersion; }

std::string sdk_version_text() {
    const auto fn = g_version.load(std::memory_order_acquire);
    const char* text = fn ? fn() : kSdkVersion;
    return text ? std::string(text) : std::string("unknown");
}

namespace detail {
void set_version_source(VersionFn fn) { g_version.store(fn, std::memory_order_release); }
}  // namespace detail

}  // namespace sensor
