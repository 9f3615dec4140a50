/*
 * Brings plugged dongles into a usable state by comparing two counts: what USB detection can use
 * and what Plug and Play reports. When Plug and Play sees more, device recovery runs before the
 * driver setup; when neither shows a reason but nothing is usable, the driver setup runs alone.
 * Both counts are taken again after a repair step, because the final answer rests on them and not
 * on the scripts' exit codes. The answer is a string starting with "OK: " or "Error: ".
 */
#include "sensor/dongle/usb_radio_pool/windows_dongle_setup.h"

#include "sensor/base/common_tools/pyfmt_json.h"
#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"
#include "sensor/dongle/usb_radio_pool/windows_pnp_status.h"
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

#include <algorithm>
#include <vector>

namespace sensor::usb_radio_pool {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Runs a full detection on each call, so callers store the result and repeat the call only after a
// repair. `host.usb` must be set.
size_t count_usable(const SetupHost& host) { return detect_dongles(*host.usb, host.platform).specs.size(); }

bool any_entry(const PnpDongleStatus& pnp, bool (*test)(const Json&)) {
    return std::any_of(pnp.devices.begin(), pnp.devices.end(), test);
}

// A later query that fails keeps what the last one saw.
void refresh(const SetupHost& host, std::optional<PnpDongleStatus>& pnp) {
    if (auto again = _windows_pnp_dongle_status(host)) pnp = std::move(again);
}

std::string entry_id(const Json& entry) { return entry.contains("instance_id") ? py_str(entry["instance_id"]) : "None"; }

// A device problem is tested before the driver, so an entry with both is listed once, with its
// problem code. Stray values that are not objects fail both tests and are left out.
std::vector<std::string> unusable_entries(const PnpDongleStatus& pnp) {
    std::vector<std::string> out;
    for (const auto& entry : pnp.devices) {
        if (pnp_entry_has_problem(entry))
            out.push_back(entry_id(entry) + " (device error, problem code " + py_str(entry["problem"]) + ")");
        else if (pnp_entry_off_winusb(entry))
            out.push_back(entry_id(entry) + " (driver not switched to WinUSB)");
    }
    return out;
}

std::string error_result(const std::string& message) {
    TraceLog::w(TAG, message);
    return "Error: " + message;
}

}  // namespace

std::string _check_setup_dongle_windows(const SetupHost& host) {
    size_t n = count_usable(host);
    std::optional<PnpDongleStatus> pnp = _windows_pnp_dongle_status(host);
    // Captures by reference, so each call uses the latest count and status. Without a Plug and
    // Play status it answers false. The cast keeps the comparison signed.
    const auto pnp_sees_more = [&] { return pnp && pnp->total > static_cast<int64_t>(n); };

    if (pnp_sees_more()) {
        if (any_entry(*pnp, pnp_entry_has_problem)) {
            _recover_dongle_status_windows(host);  // the detection and query after it decide
            n = count_usable(host);
            refresh(host, pnp);
        }
        // Looks at the refreshed status, so a device that came back from recovery with another
        // driver is handled in the same run. Dereferencing stays valid because `refresh` never
        // clears the status.
        if (any_entry(*pnp, pnp_entry_off_winusb)) {
            auto [ok, detail] = _setup_dongle_windows(host);
            // A failed setup ends the check only when nothing works; with at least one usable
            // dongle the flow goes on and reports the others as unusable.
            if (!ok && n == 0) return error_result(detail);
            n = count_usable(host);
            refresh(host, pnp);
        }
    } else if (n == 0) {
        auto [ok, detail] = _setup_dongle_windows(host);
        if (!ok) return error_result(detail);
        n = count_usable(host);
        // Assigned directly, unlike `refresh`: if this query fails the status is empty and the
        // answer has no second line.
        pnp = _windows_pnp_dongle_status(host);
    }

    if (n == 0) return error_result("driver installed but the dongle is still not accessible; replug the dongle and check again");
    if (pnp_sees_more()) {
        const auto unusable = unusable_entries(*pnp);
        if (!unusable.empty()) {
            std::string joined;
            for (size_t i = 0; i < unusable.size(); ++i) joined += (i ? "; " : "") + unusable[i];
            // The number comes from the counts and the names from the entries, so the two can
            // differ. With n = 1 and a total of 3 the text reads "OK: 1", then "2 of 3 USB BLE
            // dongle(s) unusable" and the list.
            const std::string result = "OK: " + std::to_string(n) + "\n" + std::to_string(pnp->total - static_cast<int64_t>(n)) +
                                       " of " + std::to_string(pnp->total) +
                                       " USB BLE dongle(s) unusable and could not be recovered: " + joined;
            TraceLog::w(TAG, result);
            return result;
        }
    }
    return "OK: " + std::to_string(n);
}

// Runs the same script as the status query, but with -Recover instead of -Json. The check above
// ignores the returned pair and measures the effect by counting again.
std::pair<bool, std::string> _recover_dongle_status_windows(const SetupHost& host) {
    const fs::path script = host.tools_dir / STATUS_SCRIPT;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return {false, "dongle check script not found: " + script.string()};
    auto [code, detail] = _run_tool_ps1(host, script.string(), {"-Recover"});
    if (code == 0) return {true, ""};
    std::string message = "dongle status recovery failed (exit " + std::to_string(code) + ")";
    if (!detail.empty()) message += ": " + detail;
    return {false, message};
}

std::pair<bool, std::string> _setup_dongle_windows(const SetupHost& host) {
    const fs::path script = host.tools_dir / WINUSB_SETUP_SCRIPT;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return {false, "dongle setup script not found: " + script.string()};
    auto [code, detail] = _run_tool_ps1(host, script.string());
    if (code == 0) return {true, ""};
    // Exit code 2 gets its own message, which tells the user to plug in a dongle; other nonzero
    // codes are reported with the script's detail, if it gave one.
    if (code == 2) return {false, "no USB BLE dongle found by the setup script, plug one in and retry"};
    std::string message = "dongle setup script failed (exit " + std::to_string(code) + ")";
    if (!detail.empty()) message += ": " + detail;
    return {false, message};
}

}  // namespace sensor::usb_radio_pool
