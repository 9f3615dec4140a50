/*
 * Gives access to the fields of a DeviceInfo by name, with values carried in a variant. One
 * constant table pairs each name with a typed pointer to member; find() picks the row, and get(),
 * set() and items() follow its pointer into the object at hand. The table's order is also the
 * order of attribute_names() and items().
 */
#include "kelvana/device_info.h"

#include <algorithm>
#include <array>
#include <limits>

namespace sensor {
namespace {

using TextField = std::string DeviceInfo::*;
using IntField = int DeviceInfo::*;
using FloatField = double DeviceInfo::*;
using Field = std::variant<TextField, IntField, FloatField>;

// The alternative held in field records the field's type, and read() and set() branch on it.
struct Attribute {
    std::string_view name;
    Field field;
};

// Stringizing the member keeps name and field in step; renaming a field also changes the name
// callers must use.
#define KELVANA_ATTR(member) Attribute{#member, &DeviceInfo::member}
// The size must change with the list: too few rows would still compile and leave entries with an
// empty name and a null member pointer.
const std::array<Attribute, 37> kAttributes{{
    KELVANA_ATTR(DeviceName),           KELVANA_ATTR(ModelName),
    KELVANA_ATTR(HardwareVersion),      KELVANA_ATTR(FirmwareVersion),
    KELVANA_ATTR(PpgChannelCount),      KELVANA_ATTR(PpgSampleRate),
    KELVANA_ATTR(Spo2ChannelCount),     KELVANA_ATTR(Spo2SampleRate),
    KELVANA_ATTR(ImpeChannelCount),     KELVANA_ATTR(ImpeSampleRate),
    KELVANA_ATTR(EmgChannelCount),      KELVANA_ATTR(EmgSampleRate),
    KELVANA_ATTR(EegChannelCount),      KELVANA_ATTR(EegSampleRate),
    KELVANA_ATTR(EcgChannelCount),      KELVANA_ATTR(EcgSampleRate),
    KELVANA_ATTR(EmgMaxSampleRate),     KELVANA_ATTR(EegMaxSampleRate),
    KELVANA_ATTR(EcgMaxSampleRate),     KELVANA_ATTR(AccChannelCount),
    KELVANA_ATTR(AccSampleRate),        KELVANA_ATTR(GyroChannelCount),
    KELVANA_ATTR(GyroSampleRate),       KELVANA_ATTR(BrthChannelCount),
    KELVANA_ATTR(BrthSampleRate),       KELVANA_ATTR(MagAngleChannelCount),
    KELVANA_ATTR(MagAngleSampleRate),   KELVANA_ATTR(EulerChannelCount),
    KELVANA_ATTR(EulerSampleRate),      KELVANA_ATTR(QuatChannelCount),
    KELVANA_ATTR(QuatSampleRate),       KELVANA_ATTR(ImuChannelCount),
    KELVANA_ATTR(ImuSampleRate),        KELVANA_ATTR(MTUSize),
    KELVANA_ATTR(ConnectionIntervalMs), KELVANA_ATTR(PeripheralLatency),
    KELVANA_ATTR(SupervisionTimeoutMs),
}};
#undef KELVANA_ATTR

// Must stay below kAttributes, because objects in one source file are initialized from top to
// bottom. attribute_names() hands out a span over this array, so it has static lifetime.
const std::array<std::string_view, 37> kNames = [] {
    std::array<std::string_view, 37> names{};
    for (size_t k = 0; k < kAttributes.size(); ++k) names[k] = kAttributes[k].name;
    return names;
}();

const Attribute* find(std::string_view name) {
    auto it = std::find_if(kAttributes.begin(), kAttributes.end(), [&](const Attribute& a) { return a.name == name; });
    return it == kAttributes.end() ? nullptr : &*it;
}

DeviceInfoValue read(const DeviceInfo& info, const Field& field) {
    return std::visit(
        [&](auto member) -> DeviceInfoValue {
            using M = decltype(member);
            // An int is widened so that the variant needs only one integer type; text and double
            // pass through unchanged.
            if constexpr (std::is_same_v<M, IntField>) return std::int64_t{info.*member};
            else return info.*member;
        },
        field);
}

}  // namespace

std::span<const std::string_view> DeviceInfo::attribute_names() { return kNames; }

bool DeviceInfo::has_attribute(std::string_view name) { return find(name) != nullptr; }

std::optional<DeviceInfoValue> DeviceInfo::get(std::string_view name) const {
    const Attribute* attr = find(name);
    if (!attr) return std::nullopt;
    return read(*this, attr->field);
}

// Returns false and leaves the object untouched when the name is unknown or the value's type does
// not suit the field.
bool DeviceInfo::set(std::string_view name, const DeviceInfoValue& value) {
    const Attribute* attr = find(name);
    if (!attr) return false;
    if (auto text = std::get_if<TextField>(&attr->field)) {
        // The comma operator assigns first and then makes true the returned value.
        if (auto v = std::get_if<std::string>(&value)) return this->**text = *v, true;
        return false;
    }
    if (auto number = std::get_if<IntField>(&attr->field)) {
        auto v = std::get_if<std::int64_t>(&value);
        // The range is checked before narrowing: with a 32-bit int, 3000000000 is refused instead
        // of being stored as a different number.
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return false;
        this->**number = static_cast<int>(*v);
        return true;
    }
    const auto real = std::get<FloatField>(attr->field);
    if (auto v = std::get_if<double>(&value)) return this->*real = *v, true;
    // A whole number is accepted for a floating field, so 15 is stored as 15.0. The reverse is
    // refused: 15.0 does not fit an int field.
    if (auto v = std::get_if<std::int64_t>(&value)) return this->*real = static_cast<double>(*v), true;
    return false;
}

std::vector<std::pair<std::string_view, DeviceInfoValue>> DeviceInfo::items() const {
    std::vector<std::pair<std::string_view, DeviceInfoValue>> out;
    out.reserve(kAttributes.size());
    for (const Attribute& attr : kAttributes) out.emplace_back(attr.name, read(*this, attr.field));
    return out;
}

}  // namespace sensor
