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

StreamTally::Device& StreamTally::device_locked(const std::string& name) {
    auto it = std::find_if(_devices.begin(), _devices.end(), [&](const Device& d) { return d.name == name; });
    if (it == _devices.end()) it = _devices.insert(_devices.end(), Device{name, {}, {}, {}, {}});
    return *it;
}

void StreamTally::add_device(const std::string& device) {
    std::lock_guard lock(_mu);
    device_locked(device);
}

void StreamTally::add(const std::string& device, const sensor::SignalBatch& batch) {
    uint64_t delivered = 0;
    // Every channel of a batch holds the same rows: the first one counts them. Lost
    // placeholders are no data; the decoder's own count says how much was lost.
    if (!batch._channelSamples.empty()) {
        for (const auto& sample : batch._channelSamples.front()) delivered += !sample._isLost;
    }
    const std::string kind = short_kind_name(batch._signalKind);
    std::lock_guard lock(_mu);
    if (_frozen) return;
    Device& d = device_locked(device);
    if (std::find(d.kinds.begin(), d.kinds.end(), kind) == d.kinds.end()) d.kinds.push_back(kind);
    // The decoder's count runs from the stream start; a smaller one means it started again.
    const int64_t now_lost = std::max<int64_t>(batch._lostPackageCount, 0);
    int64_t& seen = d.decoder_lost[kind];
    const uint64_t lost = static_cast<uint64_t>(now_lost >= seen ? now_lost - seen : now_lost);
    seen = now_lost;
    for (auto* counts : {&d.interval[kind], &d.total[kind]}) {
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
    _frozen = false;
    for (auto& d : _devices) {
        d.interval.clear();
        d.total.clear();
    }
}

void StreamTally::freeze() {
    std::lock_guard lock(_mu);
    _frozen = true;
}

std::vector<StreamTally::DeviceRows> StreamTally::totals(std::chrono::duration<double> elapsed) const {
    std::lock_guard lock(_mu);
    return rows(_devices, &Device::total, elapsed);
}

std::string format_device_rows(const StreamTally::DeviceRows& device) {
    std::string line = device.device;
    const char* sep = "  ";
    for (const auto& r : device.rows) {
        line += fmt::format("{}{} delivered {} lost {} pkg rate {:.1f}/s", sep, r.kind, r.delivered, r.lost, r.rate);
        sep = " | ";
    }
    return line;
}

}  // namespace kelvana
