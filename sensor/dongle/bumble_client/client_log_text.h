#pragma once
// The log lines of a client's connect and service discovery over a dongle.
#include <exception>
#include <optional>
#include <string>

#include "ble/hci/acl/connection.h"

namespace sensor::rudiz_bumble {

// Whole milliseconds of `seconds`, rounded, no decimal point.
std::string elapsed_ms(double seconds);
// The unqualified name of an exception's type ("ConnectTimeoutError").
std::string error_type_name(const std::exception& e);
// A peer name as a quoted literal: 'name'; two single quotes when there is none. The
// name is the peer's own text: control characters are escaped so it cannot break the line.
std::string quoted_name(const std::optional<std::string>& name);

std::string connect_start_line(const std::string& address, const std::string& transport);
std::string connect_failed_line(const std::string& address, const std::string& transport,
                                const std::string& error_type, const std::string& error, double seconds);
// `att_mtu` none reads "?"; without parameters there is no conn_params part.
std::string connect_done_line(const std::string& address, const std::string& transport, std::optional<int> handle,
                              std::optional<int> att_mtu, const std::optional<std::string>& name,
                              const std::optional<ble::hci::LinkParameters>& parameters, double seconds);
std::string mtu_exchange_start_line(const std::string& address, const std::string& transport, int current, int target);
std::string mtu_exchanged_line(const std::string& address, const std::string& transport, int mtu, double seconds);
std::string mtu_failed_line(const std::string& address, const std::string& transport, const std::string& error);
std::string discovery_start_line(const std::string& address, const std::string& transport);
std::string discovery_done_line(const std::string& address, const std::string& transport, size_t services,
                                double seconds);

}  // namespace sensor::rudiz_bumble
