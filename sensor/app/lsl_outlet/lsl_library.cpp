#include "sensor/app/lsl_outlet/lsl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace sensor::lsl {

namespace {

const std::string kHowToInstall =
    "Install liblsl " + version_text(kMinimumLibraryVersion) +
    " or newer (your distribution's liblsl package, `conda install -c conda-forge liblsl`, or a release package "
    "from github.com/sccn/liblsl/releases), or set " + kLibraryPathEnv + " to the path of liblsl.so.";

std::string unusable(const std::string& why) { return "LSL output unavailable: " + why + ". " + kHowToInstall; }

template <typename Fn>
void resolve(void* handle, const char* name, Fn& slot, std::vector<std::string>* missing) {
    slot = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!slot && missing) missing->push_back(name);
}

}  // namespace

std::string version_text(int version) {
    return std::to_string(version / 100) + "." + std::to_string(version % 100);
}

std::string LslApi::last_error_text() const {
    if (!last_error) return {};
    const char* text = last_error();
    return text ? text : "";
}

std::shared_ptr<const LslLibrary> LslLibrary::load(const std::string& path, std::string& error) {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = unusable("liblsl could not be loaded from " + path + " (" + (why ? why : "not found") + ")");
        return nullptr;
    }
    // From here on the handle stays open whatever the outcome: closing a library whose
    // initialisers may have started threads is not safe.
    LslApi api;
    resolve(handle, "lsl_library_version", api.library_version, nullptr);
    if (!api.library_version) {
        error = unusable(path + " is not liblsl: it lacks lsl_library_version");
        return nullptr;
    }
    const int version = api.library_version();
    if (version < kMinimumLibraryVersion) {
        error = unusable(path + " is liblsl " + version_text(version) + ", older than the " +
                         version_text(kMinimumLibraryVersion) + " the kit needs");
        return nullptr;
    }
    std::vector<std::string> missing;
    resolve(handle, "lsl_local_clock", api.local_clock, &missing);
    resolve(handle, "lsl_create_streaminfo", api.create_streaminfo, &missing);
    resolve(handle, "lsl_destroy_streaminfo", api.destroy_streaminfo, &missing);
    resolve(handle, "lsl_get_desc", api.get_desc, &missing);
    resolve(handle, "lsl_append_child", api.append_child, &missing);
    resolve(handle, "lsl_append_child_value", api.append_child_value, &missing);
    resolve(handle, "lsl_create_outlet", api.create_outlet, &missing);
    resolve(handle, "lsl_destroy_outlet", api.destroy_outlet, &missing);
    resolve(handle, "lsl_push_chunk_dtp", api.push_chunk_dtp, &missing);
    resolve(handle, "lsl_push_sample_strt", api.push_sample_strt, &missing);
    resolve(handle, "lsl_last_error", api.last_error, nullptr);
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
    static std::once_flag once;
    static std::shared_ptr<const LslLibrary>* library = nullptr;  // never destroyed
    static std::string* load_error = nullptr;
    std::call_once(once, [] {
        const char* configured = std::getenv(kLibraryPathEnv);
        const std::string path = configured && *configured ? configured : kDefaultLibraryName;
        load_error = new std::string;
        library = new std::shared_ptr<const LslLibrary>(load(path, *load_error));
    });
    error = *load_error;
    return *library;
}

}  // namespace sensor::lsl
