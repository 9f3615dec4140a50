/*
 * Translates the two device enums to and from their names and integer values through constant
 * tables with one row per member. The public functions at the end choose a table and pass it to
 * three shared templates that scan it from the top. A member added to an enum without a row here
 * therefore gets an empty name and cannot be looked up.
 */
#include "kelvana/device_enums.h"

#include <array>
#include <utility>

namespace sensor {
namespace {

template <typename E>
struct Member {
    E member;
    std::string_view name;
};

constexpr std::array<Member<DeviceStateEx>, 6> kStates{{
    {DeviceStateEx::Disconnected, "Disconnected"},
    {DeviceStateEx::Connecting, "Connecting"},
    {DeviceStateEx::Connected, "Connected"},
    {DeviceStateEx::Ready, "Ready"},
    {DeviceStateEx::Disconnecting, "Disconnecting"},
    {DeviceStateEx::Invalid, "Invalid"},
}};

constexpr std::array<Member<BLEChipType>, 3> kChips{{
    {BLEChipType::Unknown, "Unknown"},
    {BLEChipType::ZAQ, "ZAQ"},
    {BLEChipType::RFSTAR, "RFSTAR"},
}};

template <typename E, size_t N>
std::string_view name_in(const std::array<Member<E>, N>& table, E e) {
    // The views returned point at string literals, so they stay valid for the life of the program.
    for (const auto& m : table)
        if (m.member == e) return m.name;
    return {};
}

template <typename E, size_t N>
std::optional<E> by_value(const std::array<Member<E>, N>& table, int v) {
    // The comparison is made on integers, so an unknown v ends as nullopt and is not cast to E.
    for (const auto& m : table)
        if (static_cast<int>(m.member) == v) return m.member;
    return std::nullopt;
}

template <typename E, size_t N>
std::optional<E> by_name(const std::array<Member<E>, N>& table, std::string_view n) {
    // The match is exact, case included: "ready" does not find Ready.
    for (const auto& m : table)
        if (m.name == n) return m.member;
    return std::nullopt;
}

}  // namespace

std::string_view name(DeviceStateEx s) { return name_in(kStates, s); }
std::string_view name(BLEChipType c) { return name_in(kChips, c); }

// A value without a row yields the bare prefix "DeviceStateEx.".
std::string to_string(DeviceStateEx s) { return "DeviceStateEx." + std::string(name(s)); }
std::string to_string(BLEChipType c) { return "BLEChipType." + std::string(name(c)); }

std::optional<DeviceStateEx> device_state_from_value(int v) { return by_value(kStates, v); }
std::optional<DeviceStateEx> device_state_from_name(std::string_view n) { return by_name(kStates, n); }
std::optional<BLEChipType> chip_type_from_value(int v) { return by_value(kChips, v); }
std::optional<BLEChipType> chip_type_from_name(std::string_view n) { return by_name(kChips, n); }

}  // namespace sensor
