#include "tools/kelvana/stream_tally.h"

#include <fmt/core.h>

#include <algorithm>

namespace kelvana {

namespace {

std::string short_kind_name(sensor::SignalKind kind) {
    std::string_view name = sensor::signal_kind_name(kind);
    if (name.empty()) return "KIND_" + std::to_string(static_cast<int>(kind));
    if (name.substr(0, 4) == "NTF_") name.remove_prefix(4);
    return std::string(name);
}

}  // namespace

void StreamTally::add(const std::string& device, const sensor::SignalBatch& batch) {
    uint64_t delivered = 0, lost = 0;
    // Every channel of a batch holds the same rows: the first one counts them.
    if (!batch._channelSamples.empty()) {
        for (const auto& sample : batch._channelSamples.front()) (sample._isLost ? lost : delivered) += 1;
    }
    const std::string kind = short_kind_name(batch._signalKind);
    std::lock_guard lock(_mu);
    auto it = std::find_if(_devices.begin(), _devices.end(), [&](const Device& d) { return d.name == device; });
    if (it == _devices.end()) it = _devices.insert(_devices.end(), Device{device, {}, {}, {}});
    if (std::find(it->kinds.begin(), it->kinds.end(), kind) == it->kinds.end()) it->kinds.push_back(kind);
    for (auto* counts : {&it->interval[kind], &it->total[kind]}) {
        counts->delivered += delivered;
        counts->lost += lost;
    }
}

std::vector<StreamTally::DeviceRows> StreamTally::rows(const std::vector<Device>& devices,
                                                       std::map<std::string, Counts> Device::*which,
                                                       std::chrono::duration<double> elapsed) {
    const double seconds = elapsed.count();
    std::vector<DeviceRows> out;
    for (const auto& d : devices) {
        DeviceRows device{d.name, {}};
        for (const auto& kind : d.kinds) {
            const auto found = (d.*which).find(kind);
            const Counts c = found == (d.*which).end() ? Counts{} : found->second;
            device.rows.push_back(
                {kind, c.delivered, c.lost, seconds > 0 ? static_cast<double>(c.delivered) / seconds : 0.0});
        }
        out.push_back(std::move(device));
    }
    return out;
}

std::vector<StreamTally::DeviceRows> StreamTally::take_interval(std::chrono::duration<double> elapsed) {
    std::lock_guard lock(_mu);
    auto out = rows(_devices, &Device::interval, elapsed);
    for (auto& d : _devices) d.interval.clear();
    return out;
}

void StreamTally::reset() {
    std::lock_guard lock(_mu);
    for (auto& d : _devices) {
        d.interval.clear();
        d.total.clear();
    }
}

std::vector<StreamTally::DeviceRows> StreamTally::totals(std::chrono::duration<double> elapsed) const {
    std::lock_guard lock(_mu);
    return rows(_devices, &Device::total, elapsed);
}

std::string format_device_rows(const StreamTally::DeviceRows& device) {
    std::string line = device.device;
    const char* sep = "  ";
    for (const auto& r : device.rows) {
        line += fmt::format("{}{} delivered {} lost {} rate {:.1f}/s", sep, r.kind, r.delivered, r.lost, r.rate);
        sep = " | ";
    }
    return line;
}

}  // namespace kelvana
