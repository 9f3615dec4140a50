#pragma once
// The simulated radio: a central whose scans hear the simulated sensors and whose
// GATT clients talk to them. Notifications and disconnects reach a client on its own
// loop (the io_context it was made with), as a real stack's callbacks would.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/central/central.h"
#include "ble/sim/sensor_profile.h"
#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_sensor.h"

namespace ble::sim {

class SimRadio : public ble::Central, public std::enable_shared_from_this<SimRadio> {
public:
    explicit SimRadio(std::shared_ptr<SimClock> clock);

    std::shared_ptr<SimSensor> add_sensor(SensorProfile profile);
    std::vector<std::shared_ptr<SimSensor>> sensors() const;
    std::shared_ptr<SimSensor> sensor(const std::string& address) const;
    const std::shared_ptr<SimClock>& clock() const { return _clock; }

    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings& settings = {}) override;

    // What a scan hears right now: every sensor that advertises (is not connected).
    std::vector<ble::DiscoveredDevice> advertisers() const;
    // The device record a scan would hand over for `sensor`.
    static ble::BLEDevice device_for(const std::shared_ptr<SimSensor>& sensor);

    // With real pacing a discovery lasts its full timeout; otherwise it answers at once.
    void set_real_scan_duration(bool on);
    bool real_scan_duration() const;

private:
    std::shared_ptr<SimClock> _clock;
    mutable std::mutex _mu;
    std::vector<std::shared_ptr<SimSensor>> _sensors;
    bool _real_scan_duration = false;
};

}  // namespace ble::sim
