/*
 * Collects the real machine services into a `SetupHost` and holds the path helpers behind them.
 * `SetupHost::system()` works out the platform, the tools folder and the temporary folder at once
 * and stores everything else as callables or pointers, so privileges, environment and the result
 * file are looked up when a caller asks. The result file path is the one piece of shared state
 * here: it is made on first request, guarded by a mutex and reused by later requests.
 */
#include "sensor/dongle/usb_radio_pool/setup_host.h"

#include "sensor/dongle/usb_radio_pool/linux_terminal.h"
#include "sensor/dongle/usb_radio_pool/platform_id.h"
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace sensor::usb_radio_pool {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name, const std::optional<std::string>& path_variable) {
    if (!path_variable) return std::nullopt;
    std::stringstream dirs(*path_variable);
#if defined(_WIN32)
    const char separator = ';';
#else
    const char separator = ':';
#endif
    for (std::string dir; std::getline(dirs, dir, separator);) {
        // An empty entry between separators stands for the current directory: "/usr/bin::/bin" is
        // searched as /usr/bin, ".", /bin. The name is used as given, so on Windows it must carry
        // its extension.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        // With the error_code overload an unreadable or missing directory is just passed over
        // instead of ending the search with an exception.
        if (!fs::is_regular_file(candidate, ec)) continue;
#if !defined(_WIN32)
        if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
        return candidate;
    }
    return std::nullopt;
}

fs::path default_tools_dir() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    // The function's own address picks the module that contains this code, which may be a library
    // and not the running executable. The refcount flag means there is no module reference to
    // release afterwards.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&default_tools_dir), &module)) {
        // A path longer than MAX_PATH comes back cut to the buffer: grow it until it fits.
        std::wstring name(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
            if (n == 0) break;
            if (n < name.size()) return fs::path(name.substr(0, n)).parent_path() / "tools";
            name.resize(name.size() * 2);
        }
    }
#else
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&default_tools_dir), &info) != 0 && info.dli_fname) {
        std::error_code ec;
        // The loader may report a relative name, so it is resolved against the current directory.
        const fs::path binary = fs::absolute(info.dli_fname, ec);
        if (!ec) return binary.parent_path() / "tools";
    }
#endif
    // Reached when the module cannot be located; this overload of current_path throws if the
    // current directory cannot be read.
    return fs::current_path() / "tools";
}

namespace {

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

// One result file per process, kept in a directory only this user can enter, so no
// other local user can create or redirect it beforehand.
fs::path process_rc_file_path() {
    static std::mutex mutex;
    static auto* path = new fs::path();
    std::lock_guard lock(mutex);
    std::error_code ec;
    // The path is made anew if its folder has since vanished, for instance after a temp cleanup.
    // If creation throws, the stored path stays as it was and the next call tries again.
    if (path->empty() || !fs::is_directory(path->parent_path(), ec)) *path = make_private_rc_file_path(system_temp_dir());
    return *path;
}

}  // namespace

SetupHost SetupHost::system() {
    SetupHost host;
    host.platform = current_platform();
    host.tools_dir = default_tools_dir();
    host.temp_dir = system_temp_dir();
    host.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // Unset becomes nullopt, while a variable set to nothing stays an empty string.
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
#if defined(_WIN32)
    host.is_root = [] { return false; };
#else
    host.is_root = [] { return ::geteuid() == 0; };
#endif
    host.has_controlling_terminal = _has_controlling_terminal;
    host.is_windows_admin = _is_windows_admin;
    // Stores the function without calling it, so no private folder is created until a caller needs
    // the file.
    host.rc_file_path = process_rc_file_path;
    host.runner = system_process_runner();
    host.usb = &system_usb_backend();
    host.clock.now = [] { return std::chrono::steady_clock::now(); };
    host.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return host;
}

}  // namespace sensor::usb_radio_pool
