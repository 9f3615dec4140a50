#pragma once
// Counts what the data callbacks deliver, per device and data kind, for the tool's
// per-second table. Thread-safe: the sessions' callback threads add while the main
// thread takes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvana/signal_batch.h"

namespace kelvana {

class StreamTally {
public:
    struct Row {
        std::string kind;        // "EEG", "ECG", ...
        double configured = 0;   // the kind's configured rate in Hz; 0 while unknown
        uint64_t delivered = 0;  // samples per channel that carry data
        uint64_t lost = 0;       // samples per channel lost: in lost packages and in link gaps
        double rate = 0.0;       // delivered per second over the interval
    };
    struct DeviceRows {
        std::string device;
        std::vector<Row> rows;  // kinds in the order of their SignalKind value, whatever came first
    };

    // Lists a device before anything arrives, so a silent one still shows.
    void add_device(const std::string& device);
    // Lists a kind the device was configured to send, at its configured rate (0: unknown
    // until a batch says), so a kind that never arrives still shows.
    void add_kind(const std::string& device, sensor::SignalKind kind, double configured_rate);
    void add(const std::string& device, const sensor::SignalBatch& batch);
    // What arrived since the previous call, the rates taken over `elapsed`; every
    // device and kind seen so far appears, with zeros when nothing came.
    std::vector<DeviceRows> take_interval(std::chrono::duration<double> elapsed);
    // True once every kind listed for each of `devices` has delivered something since the
    // last reset (a device not listed yet counts as not delivering).
    bool every_kind_delivered(const std::vector<std::string>& devices) const;
    // Counts the delivered samples again from zero, so the rates that follow are taken over
    // the time they cover. Devices, kinds and the lost samples stay: what was lost before
    // (in a stream's first moments, while the table waits for every kind's first data) shows
    // in the next interval and in the totals, as the captures hold it.
    void restart_delivered();
    // Ignores whatever arrives from now on, so the figures taken next add up.
    void freeze();
    // Everything since the start, the rates taken over `elapsed`.
    std::vector<DeviceRows> totals(std::chrono::duration<double> elapsed) const;
    // The first-packet delay (ms from the stream start) the device's first batch carried:
    // what the aligned start compares across devices. Empty until a batch says one.
    std::optional<int64_t> first_packet_delay(const std::string& device) const;

private:
    struct Counts {
        uint64_t delivered = 0;
        uint64_t lost = 0;
    };
    struct Kind {
        int order;
        std::string name;
        double configured;
    };
    struct Device {
        std::string name;
        std::vector<Kind> kinds;  // sorted by `order`
        std::map<std::string, Counts> interval, total;
        // Per kind, the stream index the next sample should carry; a later one means
        // samples were lost that no placeholder stands for.
        std::map<std::string, int64_t> next_index;
        std::optional<int64_t> first_delay;
    };
    Device& device_locked(const std::string& name);
    static Kind& kind_locked(Device& device, sensor::SignalKind kind);
    static std::vector<DeviceRows> rows(const std::vector<Device>& devices,
                                        std::map<std::string, Counts> Device::*which,
                                        std::chrono::duration<double> elapsed);

    mutable std::mutex _mu;
    std::vector<Device> _devices;  // in the order they were first seen
    bool _frozen = false;
};

// One line saying how far apart the first packets of the devices the aligned start started
// came, with each device's delay ("?" for one that said none); empty for fewer than two.
std::string aligned_start_spread(const std::vector<std::pair<std::string, std::optional<int64_t>>>& delays);
// The table's title, saying its units, and its column heads; `device_width` is the width
// of the device column (the longest device label).
std::string table_header(size_t device_width);
// One line per kind of the device, each beginning with `when` ("[  3s]", "[total]").
std::string table_rows(std::string_view when, const StreamTally::DeviceRows& device, size_t device_width);

}  // namespace kelvana
