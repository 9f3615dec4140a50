/*
 * Runs the status script through PowerShell and turns its JSON output into a device list and a
 * total. The parsing helpers throw on data they cannot use; `_windows_pnp_dongle_status` catches
 * that, logs a warning and returns nullopt, so callers can tell "unknown" from "no dongles". The
 * two entry tests then judge single devices from the list and accept missing fields.
 */
#include "sensor/dongle/usb_radio_pool/windows_pnp_status.h"

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/text_codec.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sensor::usb_radio_pool {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Empty or false in the script's own (PowerShell-like) sense: null, false, 0, "", [], {}.
bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // Reading through double lets one comparison serve all three number kinds.
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return false;
    }
}

// Accepts surrounding blanks and a leading plus, which from_chars itself does not take: " +12 "
// gives 12.
int64_t parse_decimal_text(std::string text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing must use up the whole text, so "12a" is refused, as are an empty text and a value
    // too large for int64_t.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw std::runtime_error("invalid literal for a whole number: '" + text + "'");
    return value;
}

int64_t to_total(const Json& value) {
    // A missing, null or empty total counts as 0 and is not an error.
    if (is_empty_value(value)) return 0;
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw std::runtime_error("total out of range");
        return static_cast<int64_t>(v);
    }
    if (value.is_number_float()) {
        // Fractions are cut toward zero, so 3.9 gives 3. The limit of 9.0e18 lies below the
        // int64_t maximum of about 9.22e18, which keeps the cast defined.
        const double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || std::fabs(v) > 9.0e18) throw std::runtime_error("total out of range");
        return static_cast<int64_t>(v);
    }
    if (value.is_string()) return parse_decimal_text(value.get<std::string>());
    throw std::runtime_error("total is not a number: " + value.dump());
}

}  // namespace

// Throws on malformed JSON or a top level that is not an object. The output is trimmed first,
// which also replaces undecodable bytes that the parser would refuse.
PnpDongleStatus parse_pnp_dongle_status(std::string_view output) {
    const Json document = Json::parse(trimmed(output));  // throws with the parser's message
    if (!document.is_object()) throw std::runtime_error("status output is not a JSON object");
    PnpDongleStatus status;
    const Json devices = document.contains("devices") ? document["devices"] : Json();
    // The list always ends up as an array, so callers can loop over it without checks: null gives
    // [], and a single object {..} gives [{..}].
    if (is_empty_value(devices)) status.devices = Json::array();
    else if (devices.is_array()) status.devices = devices;
    else status.devices = Json::array({devices});  // one object alone (or a stray value)
    // The total is taken from its own field and is not checked against the length of the device
    // list.
    status.total = to_total(document.contains("total") ? document["total"] : Json());
    return status;
}

std::optional<PnpDongleStatus> _windows_pnp_dongle_status(const SetupHost& host) {
    const fs::path script = host.tools_dir / STATUS_SCRIPT;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) {
        TraceLog::w(TAG, "dongle check script not found: " + script.string());
        return std::nullopt;
    }
    ProcessOutput output;
    try {
        // -Json selects the machine-readable report. The call waits for the script without a time
        // limit, and a launch failure arrives as an exception.
        output = host.runner->run_captured(
            {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string(), "-Json"});
    } catch (const std::exception& e) {
        TraceLog::w(TAG, std::string("PnP dongle status check failed: ") + e.what());
        return std::nullopt;
    }
    try {
        // The exit code does not decide: readable output is accepted even after a nonzero exit,
        // and the code appears only in the warning.
        return parse_pnp_dongle_status(output.out);
    } catch (const std::exception& e) {
        TraceLog::w(TAG, "PnP dongle status check returned no usable data (exit " + std::to_string(output.exit_code) +
                             "): " + e.what());
        return std::nullopt;
    }
}

bool pnp_entry_has_problem(const Json& entry) {
    if (!entry.is_object() || !entry.contains("problem")) return false;
    // A problem code of 0, null or "" means no problem, just like a missing field.
    return !is_empty_value(entry["problem"]);
}

bool pnp_entry_off_winusb(const Json& entry) {
    // A stray value that is not an object answers false, so it cannot trigger a driver setup.
    if (!entry.is_object()) return false;
    const Json service = entry.contains("service") ? entry["service"] : Json();
    // A device with no service has no driver bound, so it counts as not being on WinUSB.
    if (is_empty_value(service)) return true;
    if (!service.is_string()) return true;
    std::string name = service.get<std::string>();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Compared in lower case, so "WinUSB" and "WINUSB" both count as the right driver.
    return name != "winusb";
}

}  // namespace sensor::usb_radio_pool
