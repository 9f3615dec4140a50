// The worker executable of the pipeline benchmark: the kit's worker with a simulated radio
// of KELVANA_BENCH_SENSORS ZAQ headbands whose EEG channel 0 carries the time each package
// was made (pipeline_stamp.h), so the application can tell how long a notification took
// from its arrival in this process to the data callback.
#include <cstdlib>
#include <memory>
#include <string>

#include "ble/sim/packages.h"
#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"
#include "bench/kit_pipeline/pipeline_stamp.h"
#include "sensor/worker/radio_worker/worker_main.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_replay/worker_replay.h"
#include "sensor/worker/worker_scanning/scan_core.h"
#include "sensor/worker/worker_streaming/streaming_core.h"

namespace {

struct PacedRadio {
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    ~PacedRadio() { clock->stop_realtime(); }
};

std::shared_ptr<ble::Central> stamping_headbands() {
    const char* count_text = std::getenv(sensor::bench::kSensorCountEnv);
    const int count = count_text ? std::atoi(count_text) : 1;
    auto holder = std::make_shared<PacedRadio>();
    holder->clock = std::make_shared<ble::sim::SimClock>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    holder->radio = std::make_shared<ble::sim::SimRadio>(holder->clock);
    for (int id = 1; id <= count && id <= 255; ++id) {
        auto sensor = holder->radio->add_sensor(ble::sim::SensorProfile::eeg_headband(ble::sim::Family::ZAQ, uint8_t(id)));
        sensor->set_sample_source([](uint8_t kind, int channel, uint64_t) -> int64_t {
            return kind == ble::sim::kind::EEG && channel == 0 ? sensor::bench::stamp_now() : 0;
        });
    }
    holder->radio->set_real_scan_duration(true);
    holder->clock->start_realtime();
    return std::shared_ptr<ble::Central>(holder, holder->radio.get());
}

}  // namespace

int main(int argc, char** argv) {
    return sensor::run_worker_process(argc, argv, [](sensor::RadioWorkerOptions& options) {
        auto connections = std::make_shared<sensor::ConnectionCore>();
        sensor::install_connection_handlers(options.handlers, connections);
        sensor::install_reconnect_handlers(options.handlers, connections);
        sensor::install_scanning_handlers(options.handlers,
                                          std::make_shared<sensor::ScanCore>(stamping_headbands(), connections));
        sensor::install_streaming_handlers(options.handlers, std::make_shared<sensor::StreamingCore>(connections));
        sensor::install_replay_handlers(options.handlers, connections);
    });
}
