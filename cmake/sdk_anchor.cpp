// The shared library's own translation unit: its code comes from the modules linked whole.
#include "kelvana/version.h"

namespace sensor {
const char* sdk_version() { return kSdkVersion; }
}  // namespace sensor
