/*
 * Builds the wording of the log lines for connecting, the ATT MTU exchange and service discovery;
 * it returns strings and leaves the logging to the caller. The lines share one form for the device
 * and its transport, and durations come in as seconds and go out as whole milliseconds.
 */
#include "sensor/dongle/bumble_client/client_log_text.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "ble/hci/gatt/link_log.h"
#include "sensor/base/utf8_text/peer_text.h"

namespace sensor::rudiz_bumble {

namespace {
// 7.5 stays 7.5, 30.0 reads 30.
std::string plain_number(double v) {
    // %g keeps six significant digits and drops trailing zeros, so 48.75 stays as it is but
    // 1000000 reads 1e+06.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}
std::string via(const std::string& address, const std::string& transport) { return address + " via " + transport; }
}  // namespace

std::string elapsed_ms(double seconds) {
    // Rounds to the nearest millisecond instead of cutting off: 1.2346 s gives 1235ms, and 0.0004
    // s gives 0ms.
    return std::to_string(static_cast<long long>(std::llround(seconds * 1000.0))) + "ms";
}

std::string error_type_name(const std::exception& e) {
    // Through the reference, typeid yields the type actually thrown, not std::exception, as long
    // as the caller caught it by reference.
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter; if it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Only the part after the last "::" is kept: ble::BleError becomes BleError, and a name
    // without a namespace is returned whole.
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// A missing name prints as '', the same as an empty one.
std::string quoted_name(const std::optional<std::string>& name) { return "'" + escape_for_log(name.value_or("")) + "'"; }

std::string connect_start_line(const std::string& address, const std::string& transport) {
    return "bumble connect start: " + via(address, transport);
}

std::string connect_failed_line(const std::string& address, const std::string& transport,
                                const std::string& error_type, const std::string& error, double seconds) {
    return "bumble connect failed: " + via(address, transport) + ", " + error_type + ": " + error + ", " +
           elapsed_ms(seconds);
}

std::string connect_done_line(const std::string& address, const std::string& transport, std::optional<int> handle,
                              std::optional<int> att_mtu, const std::optional<std::string>& name,
                              const std::optional<ble::hci::LinkParameters>& parameters, double seconds) {
    // Values not known at this point don't hold the line back: a missing MTU shows as "?".
    std::string line = "bumble connect done: " + via(address, transport) +
                       ", handle=" + ble::hci::format_conn_handle(handle) +
                       ", att_mtu=" + (att_mtu ? std::to_string(*att_mtu) : std::string("?")) +
                       ", peer_name=" + quoted_name(name);
    // Left out as a whole when the parameters are unknown. An interval of 30.0, latency 0 and
    // timeout 5000.0 read "conn_params=30ms/latency 0/timeout 5000ms".
    if (parameters)
        line += ", conn_params=" + plain_number(parameters->connection_interval) + "ms/latency " +
                std::to_string(parameters->peripheral_latency) + "/timeout " +
                plain_number(parameters->supervision_timeout) + "ms";
    return line + ", " + elapsed_ms(seconds);
}

std::string mtu_exchange_start_line(const std::string& address, const std::string& transport, int current, int target) {
    return "ATT MTU exchange start: " + via(address, transport) + ", current=" + std::to_string(current) +
           ", target=" + std::to_string(target);
}

std::string mtu_exchanged_line(const std::string& address, const std::string& transport, int mtu, double seconds) {
    return "ATT MTU exchanged: " + via(address, transport) + ", mtu=" + std::to_string(mtu) + ", " + elapsed_ms(seconds);
}

// Carries no duration, unlike the line for a failed connect.
std::string mtu_failed_line(const std::string& address, const std::string& transport, const std::string& error) {
    return "bumble MTU exchange failed: " + via(address, transport) + ": " + error;
}

std::string discovery_start_line(const std::string& address, const std::string& transport) {
    return "GATT service discovery start: " + via(address, transport);
}

std::string discovery_done_line(const std::string& address, const std::string& transport, size_t services,
                                double seconds) {
    // Five services found in 0.42 s end the line with "services=5, 420ms".
    return "GATT service discovery done: " + via(address, transport) + ", services=" + std::to_string(services) + ", " +
           elapsed_ms(seconds);
}

}  // namespace sensor::rudiz_bumble
