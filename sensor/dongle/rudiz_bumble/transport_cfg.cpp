/*
 * Translates between a transport setting and its text, with SCHEMES as the table both directions
 * read. The environment helpers supply a setting when the caller gives none.
 */
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"

#include <cstdlib>
#include <stdexcept>

namespace sensor::rudiz_bumble {

namespace {
struct SchemeName {
    TransportScheme scheme;
    std::string_view name;
};
// A new TransportScheme needs a row here, or to_string omits its name and from_spec rejects it.
constexpr SchemeName SCHEMES[] = {
    {TransportScheme::usb, "usb"}, {TransportScheme::unix, "unix"}, {TransportScheme::serial, "serial"}};
}  // namespace

std::string BumbleTransportCfg::to_string() const {
    std::string text;
    for (const auto& s : SCHEMES)
        if (s.scheme == scheme) text = s.name;
    if (rest) text += ":" + *rest;
    return text;
}

BumbleTransportCfg BumbleTransportCfg::from_spec(std::string_view spec) {
    const auto colon = spec.find(':');
    const auto scheme = spec.substr(0, colon);
    // Only the first colon splits: "unix:/tmp/a:b" keeps "/tmp/a:b". "usb" and "usb:" both end up
    // without a rest, and so share one cache key.
    const auto rest = colon == std::string_view::npos ? std::string_view{} : spec.substr(colon + 1);
    for (const auto& s : SCHEMES)
        if (s.name == scheme)
            return {s.scheme, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
    throw std::invalid_argument("unknown transport scheme: " + std::string(scheme));
}

BumbleTransportCfg get_default_transport_cfg() {
    const char* env = std::getenv(kTransportEnv);
    // A variable that is set but empty counts as unset.
    if (env && *env) return BumbleTransportCfg::from_spec(env);
    return {TransportScheme::usb, "0"};
}

bool is_host_mode_enabled_from_env() {
    const char* env = std::getenv(kHostModeEnv);
    if (!env) return true;
    const std::string_view v(env);
    // The match is exact, so "False" or an empty value leaves host mode on.
    return !(v == "0" || v == "false" || v == "no");
}

}  // namespace sensor::rudiz_bumble
