#pragma once
// How a scan round borrows a USB dongle for itself. The native backend lends none: the
// round scans through the worker's own central on the scan loop. The dongle pool fills
// this seam in; a lent dongle is busy until the round gives it back, one round only.
#include <memory>
#include <optional>
#include <string>

#include "ble/central/central.h"

namespace sensor {

class EventLoop;

class ScanDongles {
public:
    struct Lent {
        std::string spec;
        // The central that scans through this dongle; null: the worker's own central.
        std::shared_ptr<ble::Central> central;
    };

    virtual ~ScanDongles() = default;
    // True while the USB dongle backend serves (every round then needs a dongle).
    virtual bool user_space() const { return false; }
    // Takes the first free dongle, or none when every dongle is busy.
    virtual std::optional<Lent> lend() { return std::nullopt; }
    // The dongle's own loop, or null when that dongle has left the pool.
    virtual std::shared_ptr<EventLoop> loop_of(const std::string& spec) { return nullptr; }
    virtual void give_back(const std::string& spec) {}
    virtual bool has_free() const { return false; }
};

}  // namespace sensor
