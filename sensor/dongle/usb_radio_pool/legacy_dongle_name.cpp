/*
 * Turns a spec that picks a device by vendor id, product id and index into one that names its bus
 * and port path. parse_legacy works on the text alone; only when it succeeds does
 * translate_usb_spec open the backend, collect the devices of that model, put them in slot order
 * and take the one at the index. A spec that does not parse, an index past the end and a standard
 * exception from the USB work all lead to the same result, the spec as it was given.
 */
#include "sensor/dongle/usb_radio_pool/legacy_dongle_name.h"

#include "sensor/dongle/usb_radio_pool/dongle_slot_name.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace sensor::usb_radio_pool {
namespace {

struct LegacySpec {
    uint16_t vid = 0;
    uint16_t pid = 0;
    size_t index = 0;
};

// Hex digits only; a value above 16 bits can match no device.
std::optional<uint16_t> parse_hex16(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    // For an unsigned value from_chars takes neither a sign nor a "0x" prefix, and the end check
    // refuses leftover text: "10d7" gives 4311, while "0x10d7" stops at the x and is rejected.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<LegacySpec> parse_legacy(std::string_view core) {
    if (core.find("+sco=") != std::string_view::npos) return std::nullopt;
    const size_t colon = core.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view rest = core.substr(colon + 1);
    const size_t hash = rest.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view index_text = rest.substr(hash + 1);
    // Once only digits are left, from_chars must consume the whole index, so overflow is the one
    // error still to be checked for.
    if (index_text.empty() || !std::all_of(index_text.begin(), index_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto vid = parse_hex16(core.substr(0, colon));
    auto pid = parse_hex16(rest.substr(0, hash));
    if (!vid || !pid) return std::nullopt;
    size_t index = 0;
    auto [end, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
    if (ec != std::errc()) return std::nullopt;  // too large to select anything
    return LegacySpec{*vid, *pid, index};
}

struct Slot {
    int bus = 0;
    std::vector<int> ports;
};

}  // namespace

std::string translate_usb_spec(UsbBackend& usb, std::string_view spec) {
    std::string_view core = spec;
    std::string_view suffix;
    // The mark has to come off before parsing, because it would fail the digit check on the index;
    // it is put back on the result.
    if (core.ends_with('!')) {
        core.remove_suffix(1);
        suffix = "!";
    }
    const auto legacy = parse_legacy(core);
    if (!legacy) return std::string(spec);
    try {
        usb.load_preferred_library();
        if (!usb.available()) return std::string(spec);
        auto context = usb.open_context();
        std::vector<Slot> candidates;
        for (const auto& device : context->devices()) {
            if (device->ids() != UsbId{legacy->vid, legacy->pid}) continue;
            // An unreadable position still takes its place in the count, ahead of all.
            auto bus = device->bus_number();
            auto ports = device->port_numbers();
            candidates.push_back(bus && ports ? Slot{*bus, std::move(*ports)} : Slot{});
        }
        // A stable sort keeps devices that compare equal, such as two with unreadable positions,
        // in enumeration order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Slot& a, const Slot& b) { return slot_before(a.bus, a.ports, b.bus, b.ports); });
        // The index counts from zero: with two matching devices, "#0" and "#1" resolve and "#2"
        // returns the spec unchanged.
        if (legacy->index >= candidates.size()) return std::string(spec);
        const Slot& slot = candidates[legacy->index];
        return std::to_string(slot.bus) + "-" + port_path(slot.ports) + std::string(suffix);
    } catch (const std::exception&) {
        return std::string(spec);
    }
}

std::string _translate_usb_spec_to_topology(std::string_view spec) { return translate_usb_spec(system_usb_backend(), spec); }

}  // namespace sensor::usb_radio_pool
