#pragma once
// Which HCI transport (which dongle) a scanner or client uses. Its text form, the dongle
// spec, is the key of the transport cache.
#include <optional>
#include <string>
#include <string_view>

namespace sensor::rudiz_bumble {

enum class TransportScheme {
    usb,     // a USB dongle: "usb:<bus>-<port path>[!]"
    unix,    // H4 over a unix stream socket: "unix:<path>"
    serial,  // H4 over a serial line or pty: "serial:<path>"
};

struct BumbleTransportCfg {
    TransportScheme scheme = TransportScheme::usb;
    std::optional<std::string> rest;

    // "usb:1-2.3"; the scheme alone when there is no rest.
    std::string to_string() const;
    // Splits `spec` at its first ":"; throws std::invalid_argument for an unknown scheme.
    static BumbleTransportCfg from_spec(std::string_view spec);
};

inline constexpr const char* kTransportEnv = "KELVANA_BUMBLE_TRANSPORT";
inline constexpr const char* kHostModeEnv = "KELVANA_BUMBLE_HOST_MODE";

// KELVANA_BUMBLE_TRANSPORT, else the first USB dongle ("usb:0").
BumbleTransportCfg get_default_transport_cfg();
// False only when KELVANA_BUMBLE_HOST_MODE is "0", "false" or "no".
bool is_host_mode_enabled_from_env();

}  // namespace sensor::rudiz_bumble
