#pragma once
// A dongle (its loop and H4 transport) over a simulated controller whose links reach the
// GATT servers of simulated sensors, a client loop, and the kit's log lines collected.
#include <mutex>
#include <string>
#include <vector>

#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_sensor.h"
#include "ble/sim_controller/sim_advertiser.h"
#include "ble/sim_controller/sim_gatt_server.h"
#include "kelvana/trace_log.h"
#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"
#include "tests/ble/hci/link_rig.h"

namespace bctest {

using namespace hcitest;
using namespace std::chrono_literals;
namespace sim = ble::sim;

struct LogLine {
    int level;
    std::string message;
    std::string logger;  // "kelvana" for the common channel, "kelvana_controller" for the controller's
};

// Every record of the kit's log while it lives.
class LogLines {
public:
    LogLines() {
        sensor::detail::reset_trace_log_for_tests();
        sensor::TraceLog::set_log_dir(std::nullopt, false);
        sensor::TraceLog::assign_debug_enabled(true);
        sensor::TraceLog::set_application_sink([this](const sensor::LogRecord& r) {
            std::lock_guard lock(_mu);
            _lines.push_back({r.level, r.message, r.logger});
        });
    }
    ~LogLines() {
        sensor::TraceLog::set_application_sink({});
        sensor::detail::reset_trace_log_for_tests();
    }
    std::vector<LogLine> all() const {
        std::lock_guard lock(_mu);
        return _lines;
    }
    // The messages holding `part`.
    std::vector<LogLine> with(const std::string& part) const {
        std::vector<LogLine> out;
        for (auto& l : all())
            if (l.message.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    bool wait_for(const std::string& part, size_t count = 1) const {
        return eventually([&] { return with(part).size() >= count; });
    }

private:
    mutable std::mutex _mu;
    std::vector<LogLine> _lines;
};

// One dongle with its controller, the controller's GATT servers and its sensors.
struct Dongle : HciRig {
    explicit Dongle(std::string spec = "usb:1-1") : HciRig({}, {}, "empty"), spec(std::move(spec)) {}
    std::shared_ptr<sim::SimSensor> add_sensor(sim::SensorProfile profile) {
        auto s = std::make_shared<sim::SimSensor>(std::move(profile), clock);
        controller().add_advertiser(sim::advertiser_for(s->profile()));
        server.add_sensor(s);
        return s;
    }
    sensor::rudiz_bumble::BumbleClientOptions options() {
        sensor::rudiz_bumble::BumbleClientOptions o;
        o.cfg = sensor::rudiz_bumble::BumbleTransportCfg::from_spec(spec);
        o.transport = transport;
        return o;
    }

    std::string spec;
    std::shared_ptr<sim::SimClock> clock = std::make_shared<sim::SimClock>();
    sim::SimGattServer server{controller()};
};

// "AA:BB:CC:DD:EE:FF/P": the sensors advertise public addresses.
inline std::string address_of(const sim::SimSensor& s) { return s.address() + "/P"; }

}  // namespace bctest
