/*
 * Loads liblsl at run time and fills a table of typed function pointers from it. Loading opens the
 * library, sets its log configuration, checks its version, then looks up the other functions and
 * gathers the missing required ones into one error. The configuration has to come first, because
 * the library ignores it once another function has been called. The process-wide entry point does
 * this once and keeps both the library and the error for later callers. Each platform branch
 * supplies the same two helpers, one to open a library and one to find a symbol, so the loading
 * steps are shared.
 */
#include "sensor/app/lsl_outlet/lsl_library.h"

#ifdef _WIN32
#include <windows.h>

#include "sensor/base/platform_os/utf8_path.h"
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace sensor::lsl {

namespace {

// Built from the constants, so the advice follows a change of the minimum version, the variable or
// the default name.
const std::string kHowToInstall =
    "Install liblsl " + version_text(kMinimumLibraryVersion) +
    " or newer (your distribution's liblsl package, `conda install -c conda-forge liblsl`, or a release package "
    "from github.com/sccn/liblsl/releases), or set " + kLibraryPathEnv + " to the path of " + kDefaultLibraryName + ".";

std::string unusable(const std::string& why) { return "LSL output unavailable: " + why + ". " + kHowToInstall; }

#ifdef _WIN32
// The system's reason, in UTF-8 and without the line break it ends in.
std::string system_message(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, hence the cast below. The buffer has to be released with LocalFree.
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code the system has no text for still gives a reason, such as "error 126".
    std::string out = n && text ? utf8_from_wide(std::wstring_view(text, n)) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

// Null with the system's reason in `why`. A path with a folder has its own dependencies
// looked for beside it, as the dynamic linker does with liblsl.so's; no error box is shown
// for a dependency that is missing.
void* open_library(const std::string& path, std::string& why) {
    const std::wstring wide = wide_from_utf8(path);
    // A bare name such as lsl.dll has no separator and keeps the standard search order.
    const DWORD flags = wide.find_first_of(L"/\\") != std::wstring::npos ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    DWORD previous_mode = 0;
    // The error mode is changed for this thread only, and put back below only if the change
    // succeeded.
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    const HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, flags);
    // Read before the error mode is restored, since another system call may overwrite the thread's
    // last error.
    const DWORD error = ::GetLastError();
    if (quiet) ::SetThreadErrorMode(previous_mode, nullptr);
    if (!module) why = system_message(error);
    return reinterpret_cast<void*>(module);
}

void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}
#else
void* open_library(const std::string& path, std::string& why) {
    ::dlerror();
    // RTLD_NOW makes an unresolved function symbol fail here, where it can be reported, and not at
    // some later call. RTLD_LOCAL keeps liblsl's symbols from resolving references in libraries
    // loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may return null, which must not be assigned to a std::string.
        const char* text = ::dlerror();
        why = text ? text : "not found";
    }
    return handle;
}

void* find_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }
#endif

// Casts the symbol to the slot's own type. Nothing checks the real signature, so the types in
// lsl_c_api.h must match the library. A null `missing` marks the function as optional: its slot
// just stays null and callers have to test it.
template <typename Fn>
void resolve(void* handle, const char* name, Fn& slot, std::vector<std::string>* missing) {
    slot = reinterpret_cast<Fn>(find_symbol(handle, name));
    if (!slot && missing) missing->push_back(name);
}

}  // namespace

bool user_configured_lsl() {
    namespace fs = std::filesystem;
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    const auto exists = [&](const fs::path& p) { return fs::exists(p, ec); };
#ifdef _WIN32
    const wchar_t* named = ::_wgetenv(wide_from_utf8(kLslConfigEnv).c_str());
    const wchar_t* home = ::_wgetenv(L"USERPROFILE");
    const fs::path system_file = L"C:\\etc\\lsl_api\\lsl_api.cfg";
#else
    const char* named = std::getenv(kLslConfigEnv);
    const char* home = std::getenv("HOME");
    const fs::path system_file = "/etc/lsl_api/lsl_api.cfg";
#endif
    // A non-empty variable is enough; whether the file it names exists is not checked.
    if (named && *named) return true;
    return exists("lsl_api.cfg") || (home && *home && exists(fs::path(home) / "lsl_api" / "lsl_api.cfg")) ||
           exists(system_file);
}

std::string version_text(int version) {
    // The minor part is not padded: 114 gives "1.14" and 105 gives "1.5".
    return std::to_string(version / 100) + "." + std::to_string(version % 100);
}

std::string LslApi::last_error_text() const {
    if (!last_error) return {};
    const char* text = last_error();
    return text ? text : "";
}

std::shared_ptr<const LslLibrary> LslLibrary::load(const std::string& path, std::string& error) {
    std::string why;
    void* handle = open_library(path, why);
    if (!handle) {
        error = unusable("liblsl could not be loaded from " + path + " (" + why + ")");
        return nullptr;
    }
    // From here on the handle stays open whatever the outcome: closing a library whose
    // initialisers may have started threads is not safe.
    LslApi api;
    // First of all: liblsl reads its configuration at its first use.
    lsl_set_config_content_fn set_config_content = nullptr;
    resolve(handle, "lsl_set_config_content", set_config_content, nullptr);
    // A configuration set here would replace the user's own file, so it is left out when one is
    // found.
    if (set_config_content && !user_configured_lsl()) set_config_content(kQuietLogConfig);
    resolve(handle, "lsl_library_version", api.library_version, nullptr);
    // Looked up apart from the other functions: without it the file is taken for some other
    // library, and there is no version to name in an error.
    if (!api.library_version) {
        error = unusable(path + " is not liblsl: it lacks lsl_library_version");
        return nullptr;
    }
    const int version = api.library_version();
    // Checked before the remaining lookups, so an old library is reported by its version and not
    // as a list of absent functions.
    if (version < kMinimumLibraryVersion) {
        error = unusable(path + " is liblsl " + version_text(version) + ", older than the " +
                         version_text(kMinimumLibraryVersion) + " the kit needs");
        return nullptr;
    }
    // The required lookups all run before the result is judged, so a single error names each
    // missing function.
    std::vector<std::string> missing;
    resolve(handle, "lsl_local_clock", api.local_clock, &missing);
    resolve(handle, "lsl_create_streaminfo", api.create_streaminfo, &missing);
    resolve(handle, "lsl_destroy_streaminfo", api.destroy_streaminfo, &missing);
    resolve(handle, "lsl_get_desc", api.get_desc, &missing);
    resolve(handle, "lsl_append_child", api.append_child, &missing);
    resolve(handle, "lsl_append_child_value", api.append_child_value, &missing);
    resolve(handle, "lsl_create_outlet", api.create_outlet, &missing);
    resolve(handle, "lsl_destroy_outlet", api.destroy_outlet, &missing);
    resolve(handle, "lsl_push_chunk_dtnp", api.push_chunk_dtnp, &missing);
    resolve(handle, "lsl_push_sample_strt", api.push_sample_strt, &missing);
    resolve(handle, "lsl_last_error", api.last_error, nullptr);
    resolve(handle, "lsl_have_consumers", api.have_consumers, nullptr);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        error = unusable(path + " (liblsl " + version_text(version) + ") lacks " + names);
        return nullptr;
    }
    error.clear();
    return std::make_shared<const LslLibrary>(api, version, path);
}

std::shared_ptr<const LslLibrary> LslLibrary::shared(std::string& error) {
    // Threads that arrive during the first load wait for it to end. Later calls do not read the
    // environment again, so changing the variable then has no effect.
    static std::once_flag once;
    // Held through plain pointers so that no destructor runs at process exit, when other code may
    // still be using the library.
    static std::shared_ptr<const LslLibrary>* library = nullptr;  // never destroyed
    static std::string* load_error = nullptr;
    std::call_once(once, [] {
#ifdef _WIN32
        // The wide environment: the narrow one is in the ANSI code page.
        const wchar_t* configured = ::_wgetenv(wide_from_utf8(kLibraryPathEnv).c_str());
        const std::string path = configured && *configured ? utf8_from_wide(configured) : kDefaultLibraryName;
#else
        const char* configured = std::getenv(kLibraryPathEnv);
        // A variable set to an empty string counts as unset.
        const std::string path = configured && *configured ? configured : kDefaultLibraryName;
#endif
        load_error = new std::string;
        library = new std::shared_ptr<const LslLibrary>(load(path, *load_error));
    });
    // Written at each call: the stored reason after a failure, an empty string after a success.
    error = *load_error;
    return *library;
}

}  // namespace sensor::lsl
