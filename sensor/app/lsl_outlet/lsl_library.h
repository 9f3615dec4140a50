#pragma once
// Loading liblsl at run time: the library named by KELVANA_LSL_LIBRARY, else "liblsl.so"
// from the linker's search path ("lsl.dll" from Windows' DLL search order), with the functions of lsl_c_api.h resolved. A library that
// is missing, too old or lacks a function gives one error naming what is missing and how to
// install liblsl; nothing else of the kit depends on it.
//
// A loaded library is never unloaded: liblsl runs threads of its own, which would be left
// running code that was gone.
#include <memory>
#include <string>
#include <string_view>

#include "sensor/app/lsl_outlet/lsl_c_api.h"

namespace sensor::lsl {

inline constexpr int kMinimumLibraryVersion = 114;  // 1.14
inline constexpr const char* kLibraryPathEnv = "KELVANA_LSL_LIBRARY";
// liblsl writes its own log lines (INFO and up) to standard error, into whatever the
// application prints there. Unless the user configured liblsl (a configuration file where
// liblsl looks for one: userConfiguredLsl), it is given this configuration, which keeps
// only its fatal lines, before it reads any.
inline constexpr const char* kQuietLogConfig = "[log]\nlevel = -3\n";
// The variable naming liblsl's configuration file, read by liblsl itself.
inline constexpr const char* kLslConfigEnv = "LSLAPICFG";
#ifdef _WIN32
inline constexpr const char* kDefaultLibraryName = "lsl.dll";
#else
inline constexpr const char* kDefaultLibraryName = "liblsl.so";
#endif

struct LslApi {
    lsl_library_version_fn library_version = nullptr;
    lsl_local_clock_fn local_clock = nullptr;
    lsl_create_streaminfo_fn create_streaminfo = nullptr;
    lsl_destroy_streaminfo_fn destroy_streaminfo = nullptr;
    lsl_get_desc_fn get_desc = nullptr;
    lsl_append_child_fn append_child = nullptr;
    lsl_append_child_value_fn append_child_value = nullptr;
    lsl_create_outlet_fn create_outlet = nullptr;
    lsl_destroy_outlet_fn destroy_outlet = nullptr;
    lsl_push_chunk_dtnp_fn push_chunk_dtnp = nullptr;
    lsl_push_sample_strt_fn push_sample_strt = nullptr;
    lsl_last_error_fn last_error = nullptr;  // optional
    lsl_have_consumers_fn have_consumers = nullptr;  // optional

    // The library's last error text, or "" (none, or a library without lsl_last_error).
    std::string last_error_text() const;
};

class LslLibrary {
public:
    // Loads the library at `path` (a bare file name is searched for as the dynamic linker
    // does). Null, with `error` set, when it cannot be used.
    static std::shared_ptr<const LslLibrary> load(const std::string& path, std::string& error);
    // The process's library: loaded on the first call from KELVANA_LSL_LIBRARY or
    // "liblsl.so"; every later call gives the first call's outcome.
    static std::shared_ptr<const LslLibrary> shared(std::string& error);

    const LslApi& api() const { return _api; }
    int version() const { return _version; }  // major * 100 + minor
    const std::string& path() const { return _path; }

    LslLibrary(LslApi api, int version, std::string path)
        : _api(api), _version(version), _path(std::move(path)) {}

private:
    LslApi _api;
    int _version;
    std::string _path;
};

// "1.16" for 116.
std::string version_text(int version);

// Whether liblsl will find a configuration file of the user's: the file LSLAPICFG names,
// lsl_api.cfg in the working folder, in ~/lsl_api/ or in /etc/lsl_api/.
bool user_configured_lsl();

}  // namespace sensor::lsl
