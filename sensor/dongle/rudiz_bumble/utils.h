#pragma once
#include <string>

#include "ble/hci/defs/uuid.h"

namespace sensor::rudiz_bumble {

// The UUID's full 128-bit text in lower case ("0000ffd0-0000-1000-8000-00805f9b34fb"):
// the form the kit looks its devices up by.
std::string bumble_uuid_to_str(const ble::hci::Uuid& uuid);

}  // namespace sensor::rudiz_bumble
