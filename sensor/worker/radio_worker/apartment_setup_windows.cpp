// The Windows binding of the start-up's apartment step (built on Windows only): the
// Windows Runtime is loaded at run time, so a system without it is told apart from a
// failing call.
#include "sensor/worker/radio_worker/apartment_setup.h"

#include <windows.h>

#include <string>

namespace sensor {
namespace {

using RoInitializeFn = HRESULT(WINAPI*)(int);
constexpr int RO_INIT_SINGLETHREADED_VALUE = 0;

void allow_sta() {
    HMODULE runtime = ::LoadLibraryW(L"combase.dll");
    if (!runtime) throw ApartmentSetupMissing("combase.dll cannot be loaded (error " + std::to_string(::GetLastError()) + ")");
    auto initialize = reinterpret_cast<RoInitializeFn>(::GetProcAddress(runtime, "RoInitialize"));
    if (!initialize) throw ApartmentSetupMissing("combase.dll has no RoInitialize");
    // S_FALSE: this thread was set up already, in the same mode.
    const HRESULT result = initialize(RO_INIT_SINGLETHREADED_VALUE);
    if (FAILED(result))
        throw std::runtime_error("RoInitialize(single-threaded) failed: HRESULT " + std::to_string(static_cast<long>(result)));
}

}  // namespace

ApartmentSetup ApartmentSetup::platform() { return {"Windows", allow_sta}; }

}  // namespace sensor
