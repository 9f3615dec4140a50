#pragma once
// The central of one USB dongle (or other HCI transport): each discovery is one scan round
// of a RudizScannerBumble, run on the dongle's loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central/central.h"

namespace sensor {
class EventLoop;
}

namespace sensor::rudiz_bumble {

class BumbleCentral : public ble::Central {
public:
    // Extra time a round may take beyond its scan period (starting and stopping the device).
    static constexpr std::chrono::seconds ROUND_MARGIN{15};

    BumbleCentral(std::string spec, std::shared_ptr<EventLoop> dongle_loop,
                  std::optional<std::vector<std::string>> service_uuids = std::nullopt,
                  std::string scanning_mode = "active");
    std::string backend_name() const override { return "bumble"; }
    // The settings' filter, when it has one, takes the place of the central's own.
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings& settings = {}) override;

private:
    std::string _spec;
    std::shared_ptr<EventLoop> _loop;
    std::optional<std::vector<std::string>> _service_uuids;
    std::string _scanning_mode;
};

}  // namespace sensor::rudiz_bumble
