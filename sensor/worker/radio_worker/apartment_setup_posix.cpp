/*
 * Supplies a system name other than "Windows" and an empty step, so run_apartment_setup returns at
 * once.
 */
#include "sensor/worker/radio_worker/apartment_setup.h"

namespace sensor {

ApartmentSetup ApartmentSetup::platform() {
#if defined(__APPLE__)
    return {"Darwin", {}};
#else
    return {"Linux", {}};
#endif
}

}  // namespace sensor
