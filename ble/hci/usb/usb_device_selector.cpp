/*
 * Parses the text form of a USB device name into a UsbSpec. A trailing "!" is taken off first;
 * then a dash selects the port form, otherwise a colon the id form, otherwise the text must be a
 * plain index.
 */
#include "ble/hci/usb/usb_device_selector.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace ble::hci {

namespace {
// Succeeds only if the whole text is a number that fits T: "256" fails for a uint8_t, "0x10" fails
// in base 16 because parsing stops at the x.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

UsbSpec UsbSpec::parse(const std::string& text) {
    UsbSpec spec;
    std::string_view s = text;
    if (!s.empty() && s.back() == '!') {
        spec.forced = true;
        s.remove_suffix(1);
    }
    const auto bad = [&] { return std::invalid_argument("not a USB transport spec: " + text); };
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        uint8_t bus = 0;
        if (!parse_number(s.substr(0, dash), bus)) throw bad();
        std::vector<uint8_t> path;
        std::string_view rest = s.substr(dash + 1);
        while (true) {
            const auto dot = rest.find('.');
            uint8_t port = 0;
            // Rejects an empty part, as in "1-2..3", and an eighth port. "1-2.3" gives bus 1 and
            // path {2, 3}.
            if (!parse_number(rest.substr(0, dot), port) || path.size() >= 7) throw bad();
            path.push_back(port);
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
        spec.port.emplace(bus, std::move(path));
        return spec;
    }
    if (auto colon = s.find(':'); colon != std::string_view::npos) {
        std::string_view pid_part = s.substr(colon + 1);
        if (auto hash = pid_part.find('#'); hash != std::string_view::npos) {
            // Without "#" ids_index stays 0, the first match.
            if (!parse_number(pid_part.substr(hash + 1), spec.ids_index)) throw bad();
            pid_part = pid_part.substr(0, hash);
        }
        uint16_t vid = 0, pid = 0;
        if (!parse_number(s.substr(0, colon), vid, 16) || !parse_number(pid_part, pid, 16)) throw bad();
        spec.ids.emplace(vid, pid);
        return spec;
    }
    int index = 0;
    if (!parse_number(s, index)) throw bad();
    spec.index = index;
    return spec;
}

}  // namespace ble::hci
