/*
 * Wires a recording seam into a connection core, passes that core and a central to a scan core,
 * and installs the scan core's handlers in a worker that has been started by the time the
 * constructor returns. Tests then drive it with scan() and read the shared fakes directly.
 */
#pragma once
// A worker running in-process with scanning installed over a scripted central.
#include "sensor/worker/worker_scanning/scan_core.h"
#include "tests/worker/radio_worker/worker_rig.h"
#include "tests/worker/worker_scanning/scan_fakes.h"

namespace sensor::testing {

class ScanRig {
public:
    // A radio passed in takes the place of central in the scan core; central is still built, so
    // the member is never null.
    explicit ScanRig(std::shared_ptr<ScanDongles> dongles = nullptr, ScanTiming timing = {},
                     std::shared_ptr<ble::Central> radio = nullptr)
        : central(std::make_shared<ScriptedCentral>()),
          seam(std::make_shared<RecordingDongleSeam>()),
          connections(std::make_shared<ConnectionCore>(ConnectionTiming{}, seam)),
          core(std::make_shared<ScanCore>(radio ? radio : central, connections, std::move(dongles), timing)) {
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = false;
        install_scanning_handlers(options.handlers, core);
        rig = std::make_unique<WorkerRig>(std::move(options));
        rig->start();
    }

    void scan(const std::string& type, Json period = 0) { rig->send(Json{{"type", type}, {"period", period}}); }
    RadioWorker& worker() { return *rig->worker; }

    WorkerLogCapture logs;  // first: it resets the log before the worker starts
    std::shared_ptr<ScriptedCentral> central;
    std::shared_ptr<RecordingDongleSeam> seam;
    std::shared_ptr<ConnectionCore> connections;
    std::shared_ptr<ScanCore> core;
    // Declared last, so it is destroyed before the objects above that its handlers work on.
    std::unique_ptr<WorkerRig> rig;
};

}  // namespace sensor::testing
