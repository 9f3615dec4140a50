#pragma once
// On Windows the worker's main thread uses the operating system's Bluetooth runtime from a
// single-threaded apartment; start-up loads that runtime's apartment set-up and calls it.
// The step is a value so the decision runs anywhere: the Windows binding is built there only.
#include <functional>
#include <stdexcept>
#include <string>

namespace sensor {

// The set-up, or the library that holds it, is not there.
class ApartmentSetupMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ApartmentSetup {
    std::string os_name;  // only "Windows" has the step
    // Loads the set-up and calls it; ApartmentSetupMissing when it cannot be loaded.
    std::function<void()> allow_sta;

    // This platform's: the Windows binding on Windows, no step elsewhere.
    static ApartmentSetup platform();
};

// Runs the step when the platform has it. A missing set-up is logged as "Unexpected error"
// (with the reason) and start-up goes on; any other failure reaches the caller.
void run_apartment_setup(const ApartmentSetup& setup);

}  // namespace sensor
