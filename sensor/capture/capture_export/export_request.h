#pragma once
// The hub's CSV conversion request: logged on the controller channel under the hub's
// tag, then the conversion itself, on the caller's thread. It needs neither the worker
// process nor a device session, and lets every failure of the conversion reach the
// caller unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace sensor::capture_export {

inline constexpr std::string_view HUB_TAG = "DeviceHub";

// Returns the path of the CSV file written.
std::string parseCaptureExport(const std::string& bin_path, const std::optional<std::string>& csv_path = std::nullopt);

}  // namespace sensor::capture_export
