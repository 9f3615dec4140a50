/*
 * Counts delivered and lost samples per device and signal kind, and formats them as table text.
 * Each batch goes into two sets of counts: the interval, which take_interval empties after
 * reading, and the total, which runs on. Devices and kinds can be registered ahead of their data,
 * so they show up as rows with zero counts. StreamTally's methods take _mu before touching
 * _devices, while the formatting functions at the end work on copied rows and need no lock.
 */
#include "tools/kelvana/stream_tally.h"

#include <fmt/core.h>

#include <algorithm>

#include "tools/kelvana/kind_names.h"

namespace kelvana {

namespace {

constexpr size_t kKindWidth = kKindLabelWidth;

}  // namespace

// Finds the device or appends it, so devices keep the order they were first named in. The caller
// holds _mu, and the reference lasts only until the next device is added, since _devices may then
// move its elements.
StreamTally::Device& StreamTally::device_locked(const std::string& name) {
    auto it = std::find_if(_devices.begin(), _devices.end(), [&](const Device& d) { return d.name == name; });
    if (it == _devices.end()) it = _devices.insert(_devices.end(), Device{name, {}, {}, {}, {}, {}});
    return *it;
}

// Keeps device.kinds sorted by the enum's numeric value: lower_bound finds either the kind or the
// place to insert it. Rows therefore come out in the same order whichever kind delivers first. The
// caller holds _mu.
StreamTally::Kind& StreamTally::kind_locked(Device& device, sensor::SignalKind kind) {
    const int order = static_cast<int>(kind);
    auto it = std::lower_bound(device.kinds.begin(), device.kinds.end(), order,
                               [](const Kind& k, int o) { return k.order < o; });
    if (it == device.kinds.end() || it->order != order)
        it = device.kinds.insert(it, Kind{order, kind_label(kind), 0.0});
    return *it;
}

void StreamTally::add_device(const std::string& device) {
    std::lock_guard lock(_mu);
    device_locked(device);
}

void StreamTally::add_kind(const std::string& device, sensor::SignalKind kind, double configured_rate) {
    std::lock_guard lock(_mu);
    Kind& k = kind_locked(device_locked(device), kind);
    // A rate of 0 or less leaves an earlier known rate as it is.
    if (configured_rate > 0) k.configured = configured_rate;
}

void StreamTally::add(const std::string& device, const sensor::SignalBatch& batch) {
    std::lock_guard lock(_mu);
    // After freeze(), batches still arriving change nothing, not even the expected indices.
    if (_frozen) return;
    Device& d = device_locked(device);
    Kind& kind = kind_locked(d, batch._signalKind);
    // The batch's own rate is only a fallback for a kind that has no configured one yet.
    if (kind.configured <= 0 && batch._sampleRate > 0) kind.configured = batch._sampleRate;
    // The first non-zero delay is kept for good; a delay of 0 is taken as not given.
    if (!d.first_delay && batch._delay != 0) d.first_delay = batch._delay;
    // Lost is counted in samples per channel, as delivered is: the decoder's lost-package
    // count would not do, since a delivered batch does not say how many samples a package
    // of its kind holds. The decoder stands a placeholder in for each sample of a lost
    // package, numbered in the stream; where it inserts fewer (a jump too long to fill, a
    // capped fill), the indices skip the rest. Every channel of a batch holds the same
    // rows: the first one counts them.
    uint64_t delivered = 0;
    // A negative gap count would wrap to a huge number when made unsigned, so it is clamped to 0
    // first.
    uint64_t lost = static_cast<uint64_t>(std::max<int64_t>(batch._gapSampleCount, 0));
    if (!batch._channelSamples.empty()) {
        const auto known = d.next_index.find(kind.name);
        std::optional<int64_t> next;
        if (known != d.next_index.end()) next = known->second;
        // With 10 expected, a batch holding index 12 marked lost and 13 delivered adds 2 for the
        // skipped 10 and 11, then 1 for the placeholder: 3 lost, 1 delivered, and 14 expected
        // next.
        for (const auto& sample : batch._channelSamples.front()) {
            // An index below the expected one is a stream that started again at 0 (a restored
            // link says its gap itself); nothing is known to be lost there.
            if (next && sample._sampleIndex > *next) lost += static_cast<uint64_t>(sample._sampleIndex - *next);
            if (sample._isLost)
                ++lost;
            else
                ++delivered;
            // Also set after an index that went backwards, so counting carries on from the
            // restarted numbering.
            next = sample._sampleIndex + 1;
        }
        // Kept across batches and intervals, so a jump between two batches is noticed too. The
        // very first batch of a kind has no expected index and cannot show a jump before it.
        if (next) d.next_index[kind.name] = *next;
    }
    for (auto* counts : {&d.interval[kind.name], &d.total[kind.name]}) {
        counts->delivered += delivered;
        counts->lost += lost;
    }
}

// The member pointer picks the interval or the total counts, so both tables are built alike. The
// caller holds _mu, and the result is a copy that stays valid after the lock is released.
std::vector<StreamTally::DeviceRows> StreamTally::rows(const std::vector<Device>& devices,
                                                       std::map<std::string, Counts> Device::*which,
                                                       std::chrono::duration<double> elapsed) {
    const double seconds = elapsed.count();
    std::vector<DeviceRows> out;
    for (const auto& d : devices) {
        DeviceRows device{d.name, {}};
        for (const auto& kind : d.kinds) {
            const auto found = (d.*which).find(kind.name);
            const Counts c = found == (d.*which).end() ? Counts{} : found->second;
            // 500 samples over 2 s give 250.0 per second; an elapsed time of 0 gives 0.0 instead
            // of a division by zero.
            device.rows.push_back({kind.name, kind.configured, c.delivered, c.lost,
                                   seconds > 0 ? static_cast<double>(c.delivered) / seconds : 0.0});
        }
        out.push_back(std::move(device));
    }
    return out;
}

std::vector<StreamTally::DeviceRows> StreamTally::take_interval(std::chrono::duration<double> elapsed) {
    std::lock_guard lock(_mu);
    auto out = rows(_devices, &Device::interval, elapsed);
    // Reading and clearing happen under one lock, so no batch falls between two intervals. The
    // kinds stay, so a silent kind still gets a row of zeros next time.
    for (auto& d : _devices) d.interval.clear();
    return out;
}

// Looks at the totals, so an interval taken in between does not matter. A device that is unknown
// or has no kinds yet makes it false, and placeholders for lost samples do not count as delivery.
bool StreamTally::every_kind_delivered(const std::vector<std::string>& devices) const {
    std::lock_guard lock(_mu);
    for (const auto& name : devices) {
        const auto d = std::find_if(_devices.begin(), _devices.end(), [&](const Device& x) { return x.name == name; });
        if (d == _devices.end() || d->kinds.empty()) return false;
        for (const auto& kind : d->kinds) {
            const auto counts = d->total.find(kind.name);
            if (counts == d->total.end() || counts->second.delivered == 0) return false;
        }
    }
    return true;
}

// Clears only the delivered counts: lost samples, expected indices and first delays survive, so
// losses from before the restart still show. It also lifts a freeze.
void StreamTally::restart_delivered() {
    std::lock_guard lock(_mu);
    _frozen = false;
    for (auto& d : _devices)
        for (auto* counts : {&d.interval, &d.total})
            for (auto& [kind, c] : *counts) c.delivered = 0;
}

void StreamTally::freeze() {
    std::lock_guard lock(_mu);
    _frozen = true;
}

std::vector<StreamTally::DeviceRows> StreamTally::totals(std::chrono::duration<double> elapsed) const {
    std::lock_guard lock(_mu);
    return rows(_devices, &Device::total, elapsed);
}

// Gives nullopt both for an unknown device and for one that has reported no non-zero delay.
std::optional<int64_t> StreamTally::first_packet_delay(const std::string& device) const {
    std::lock_guard lock(_mu);
    const auto d = std::find_if(_devices.begin(), _devices.end(), [&](const Device& x) { return x.name == device; });
    return d == _devices.end() ? std::nullopt : d->first_delay;
}

std::string aligned_start_spread(const std::vector<std::pair<std::string, std::optional<int64_t>>>& delays) {
    // A spread needs at least two devices; with fewer, the caller gets an empty text and no line.
    if (delays.size() < 2) return {};
    std::string each;
    std::optional<int64_t> lo, hi;
    bool all_known = true;
    for (const auto& [device, delay] : delays) {
        each += fmt::format("{}{} {}", each.empty() ? "" : ", ", device,
                            delay ? fmt::format("{} ms", *delay) : std::string("?"));
        if (!delay) {
            all_known = false;
            continue;
        }
        lo = lo ? std::min(*lo, *delay) : *delay;
        hi = hi ? std::max(*hi, *delay) : *delay;
    }
    // Delays of 12 ms and 30 ms give "18 ms". If all are known, lo and hi are set, because there
    // are at least two entries; a single missing delay makes the spread "unknown".
    const std::string spread = all_known ? fmt::format("{} ms", *hi - *lo) : std::string("unknown");
    return fmt::format("aligned start: first packets spread {} (first-packet delays: {})\n", spread, each);
}

std::string table_header(size_t device_width) {
    return fmt::format(
        "samples per channel, per device and data kind: \"configured\" is the kind's configured rate, "
        "\"per s\" what arrived per second, \"lost\" the samples lost (in lost packages, and while a lost link "
        "was down; the first line's since the stream started)\n"
        "{:<7} {:<{}} {:<{}} {:>13} {:>8} {:>9} {:>6}\n",
        "when", "device", device_width, "kind", kKindWidth, "configured", "samples", "per s", "lost");
}

// The column widths here must match those in table_header, or the rows no longer line up under
// their titles.
std::string table_rows(std::string_view when, const StreamTally::DeviceRows& device, size_t device_width) {
    if (device.rows.empty()) return fmt::format("{:<7} {:<{}} (nothing yet)\n", when, device.device, device_width);
    std::string out;
    for (const auto& r : device.rows) {
        const std::string configured = r.configured > 0 ? fmt::format("{:.1f} Hz", r.configured) : "? Hz";
        out += fmt::format("{:<7} {:<{}} {:<{}} {:>13} {:>8} {:>9.1f} {:>6}\n", when, device.device, device_width,
                           r.kind, kKindWidth, configured, r.delivered, r.rate, r.lost);
    }
    return out;
}

}  // namespace kelvana
