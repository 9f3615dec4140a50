#pragma once
// The Security Manager channel of one link. The kit pairs with no peer, so it answers each
// of the peer's Security Manager commands (the Security Request many peripherals send right
// after connecting) with Pairing Failed, "Pairing Not Supported", as a device without
// pairing must. Unanswered, the peer waits out its 30 s Security Manager time-out, and some
// peers end the link then. Loop-bound like the host.
#include <cstdint>
#include <memory>

#include "ble/hci/acl/connection.h"

namespace ble::hci {

namespace smp {
inline constexpr uint8_t PAIRING_FAILED = 0x05;
inline constexpr uint8_t PAIRING_NOT_SUPPORTED = 0x05;
}  // namespace smp

// Takes the link's Security Manager channel.
void refuse_pairing(const std::shared_ptr<Connection>& connection);

}  // namespace ble::hci
