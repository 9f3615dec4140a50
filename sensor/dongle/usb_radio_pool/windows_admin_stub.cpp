// Off Windows there is no administrator in the Windows sense.
#include "sensor/dongle/usb_radio_pool/windows_script_runner.h"

namespace sensor::usb_radio_pool {

bool _is_windows_admin() { return false; }

}  // namespace sensor::usb_radio_pool
