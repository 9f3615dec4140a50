#pragma once
// Counts what the data callbacks deliver, per device and data kind, for the demo's
// summaries. Thread-safe: the devices' data loops add while the main thread takes.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"

namespace kelvana {

class StreamTally {
public:
    struct Row {
        std::string kind;        // "EEG", "ECG", ...
        uint64_t delivered = 0;  // samples per channel that carry data
        uint64_t lost = 0;       // packages the decoder counted as lost
        double rate = 0.0;       // delivered per second over the interval
    };
    struct DeviceRows {
        std::string device;
        std::vector<Row> rows;  // kinds in the order they first arrived
    };

    // Lists a device before anything arrives, so a silent one still shows.
    void add_device(const std::string& device);
    void add(const std::string& device, const sensor::SignalBatch& batch);
    // What arrived since the previous call, the rates taken over `elapsed`; every
    // device and kind seen so far appears, with zeros when nothing came.
    std::vector<DeviceRows> take_interval(std::chrono::duration<double> elapsed);
    // Forgets every count (devices and kinds stay known) and counts again.
    void reset();
    // Ignores whatever arrives from now on, so the figures taken next add up.
    void freeze();
    // Everything since the start, the rates taken over `elapsed`.
    std::vector<DeviceRows> totals(std::chrono::duration<double> elapsed) const;

private:
    struct Counts {
        uint64_t delivered = 0;
        uint64_t lost = 0;
    };
    struct Device {
        std::string name;
        std::vector<std::string> kinds;
        std::map<std::string, Counts> interval, total;
        // The decoder's running lost-package count per kind, as last delivered.
        std::map<std::string, int64_t> decoder_lost;
    };
    Device& device_locked(const std::string& name);
    static std::vector<DeviceRows> rows(const std::vector<Device>& devices,
                                        std::map<std::string, Counts> Device::*which,
                                        std::chrono::duration<double> elapsed);

    mutable std::mutex _mu;
    std::vector<Device> _devices;  // in the order they were first seen
    bool _frozen = false;
};

// "Kelvana-H1  EEG delivered 250 lost 0 pkg rate 250.0/s | ECG ..."
std::string format_device_rows(const StreamTally::DeviceRows& device);

}  // namespace kelvana
