/*
 * Runs the apartment step on Windows only, turning a missing step into a log entry.
 */
#include "sensor/worker/radio_worker/apartment_setup.h"

#include "kelvana/trace_log.h"
#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {

void run_apartment_setup(const ApartmentSetup& setup) {
    if (setup.os_name != "Windows") return;
    try {
        // Calling an empty function would throw std::bad_function_call, which the handler below
        // does not catch.
        if (!setup.allow_sta) throw ApartmentSetupMissing("no apartment set-up in this build");
        setup.allow_sta();
    } catch (const ApartmentSetupMissing&) {
        TraceLog::exception(RadioWorker::TAG, "Unexpected error");
    }
}

}  // namespace sensor
