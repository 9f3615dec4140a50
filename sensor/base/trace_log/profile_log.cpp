// Per-device log files: the registry of devices, opening and closing their files,
// and routing of outside libraries' text by the MAC it mentions.
#include "sensor/base/trace_log/file_naming.h"
#include "kelvana/trace_log.h"
#include "sensor/base/trace_log/trace_log_state.h"

#include <cctype>
#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"

namespace sensor::trace_log_detail {

// The shared pointer keeps the state alive for the caller even if clear() empties the registry
// meanwhile. An unregistered MAC gives null.
std::shared_ptr<ProfileLogState> ProfileRegistry::find(std::string_view mac) const {
    std::shared_lock lock(_mutex);
    auto it = _by_mac.find(mac);
    return it == _by_mac.end() ? nullptr : it->second;
}

std::shared_ptr<ProfileLogState> ProfileRegistry::get_or_add(std::string_view mac) {
    // Lookup and insertion share one exclusive lock, so two threads that register the same MAC at
    // once get the same state.
    std::unique_lock lock(_mutex);
    auto it = _by_mac.find(mac);
    if (it != _by_mac.end()) return it->second;
    auto created = std::make_shared<ProfileLogState>(std::string(mac), PROFILE_BUFFER_CAPACITY);
    _by_mac.emplace(std::string(mac), created);
    _ordered.push_back(created);
    return created;
}

// Returns a copy, so callers can close files or emit records while walking it without holding the
// registry's lock.
std::vector<std::shared_ptr<ProfileLogState>> ProfileRegistry::all() const {
    std::shared_lock lock(_mutex);
    return _ordered;
}

void ProfileRegistry::clear() {
    std::unique_lock lock(_mutex);
    _ordered.clear();
    _by_mac.clear();
}

}  // namespace sensor::trace_log_detail

namespace sensor {

using namespace trace_log_detail;

namespace {

// Turns "aa:bb-01" into "AABB01". The cast to unsigned char is needed because toupper is undefined
// for negative values, which bytes above 0x7F can be.
void normalise_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
}

}  // namespace

std::string TraceLog::_norm_mac(std::string_view mac) {
    std::string out;
    normalise_into(mac, out);
    return out;
}

void TraceLog::register_profile(std::string_view mac) {
    if (!mac.empty()) state().profiles.get_or_add(mac);
}

// Returns the path opened, or nullopt when no file is open afterwards. The previous file is closed
// first, so a failure further down leaves the device buffering, not writing to its old file.
std::optional<std::string> TraceLog::enable_profile_log(std::string_view mac, std::optional<std::string> path) {
    if (mac.empty()) return std::nullopt;
    auto profile = state().profiles.get_or_add(mac);
    // Held over both close and open: open() expects a closed state, and another thread's open must
    // not slip in between.
    std::lock_guard serial(profile->open_close_mutex());
    profile->close();

    // The file output switch governs the default path only; a path given by the caller is opened
    // even while it is off.
    if (!path) {
        if (!is_file_output_enabled()) {
            log_main(LEVEL_WARNING,
                     "[TraceLog] default profile log disabled (file output off): " + std::string(mac));
            return std::nullopt;
        }
        path = get_default_profile_log_path(_norm_mac(mac));
    }
    ensure_dir(utf8_from_path(path_from_utf8(*path).parent_path()));
    try {
        profile->open(*path, sdk_version_text());
    } catch (const std::exception& e) {
        log_main(LEVEL_WARNING, "Failed to create profile log file " + *path + ": " + e.what());
        return std::nullopt;
    }
    return path;
}

void TraceLog::disable_profile_log(std::string_view mac) {
    // Looks up without adding, so disabling an unknown MAC does not register it.
    if (auto profile = state().profiles.find(mac)) {
        std::lock_guard serial(profile->open_close_mutex());
        profile->close();
    }
}

std::optional<std::string> TraceLog::get_profile_log_path(std::string_view mac) {
    auto profile = state().profiles.find(mac);
    return profile ? profile->path() : std::nullopt;
}

BoundTraceLog TraceLog::bind(std::string_view mac) {
    register_profile(mac);
    return BoundTraceLog(std::string(mac));
}

// With "AA:BB:CC:00:11:22" registered, the text "lost aa-bb-cc-00-11-22" is searched as "LOST
// AABBCC001122" and matches. The first match in registration order wins when a text mentions
// several devices. The text itself is logged unchanged.
void TraceLog::route_external(std::string_view tag, std::string_view msg, int level) {
    const std::string haystack = _norm_mac(msg);
    std::string key;
    for (const auto& profile : state().profiles.all()) {
        normalise_into(profile->mac(), key);
        // A MAC made of separators alone normalises to nothing, and an empty key would be found in
        // every text.
        if (!key.empty() && haystack.find(key) != std::string::npos) {
            // Passes the MAC as registered, not the normalised key, because _emit() looks the
            // device up by that exact spelling.
            _emit(level, tag, msg, profile->mac());
            return;
        }
    }
    _emit(level, tag, msg);
}

std::vector<std::string> TraceLog::registered_profiles() {
    std::vector<std::string> macs;
    for (const auto& profile : state().profiles.all()) macs.push_back(profile->mac());
    return macs;
}

}  // namespace sensor
