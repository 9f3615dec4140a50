/*
 * Renders a UUID as text by handing over to Uuid::to_string.
 */
#include "sensor/dongle/rudiz_bumble/utils.h"

namespace sensor::rudiz_bumble {

std::string bumble_uuid_to_str(const ble::hci::Uuid& uuid) { return uuid.to_string(); }

}  // namespace sensor::rudiz_bumble
