// The Windows binding of the start-up's apartment step (built on Windows only): the
// Windows Runtime is loaded at run time, so a system without it is told apart from a
// failing call.
#include "sensor/worker/radio_worker/apartment_setup.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sensor {
namespace {

using RoInitializeFn = HRESULT(WINAPI*)(int);
constexpr int RO_INIT_SINGLETHREADED_VALUE = 0;

// Named apart from ApartmentSetup::allow_sta, which a bare name inside the class's members finds.
void initialize_single_threaded_apartment() {
    HMODULE runtime = ::LoadLibraryW(L"combase.dll");
    if (!runtime) throw ApartmentSetupMissing("combase.dll cannot be loaded (error " + std::to_string(::GetLastError()) + ")");
    // Through void(*)(), the one cast between function types the compiler takes as deliberate.
    auto initialize =
        reinterpret_cast<RoInitializeFn>(reinterpret_cast<void (*)()>(::GetProcAddress(runtime, "RoInitialize")));
    if (!initialize) throw ApartmentSetupMissing("combase.dll has no RoInitialize");
    // S_FALSE: this thread was set up already, in the same mode.
    const HRESULT result = initialize(RO_INIT_SINGLETHREADED_VALUE);
    if (FAILED(result)) {
        // e.g. 0x80010106 (RPC_E_CHANGED_MODE): the thread is in the multi-threaded apartment already.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
        throw std::runtime_error(std::string("RoInitialize(single-threaded) failed: HRESULT ") + code);
    }
}

}  // namespace

ApartmentSetup ApartmentSetup::platform() { return {"Windows", initialize_single_threaded_apartment}; }

}  // namespace sensor
