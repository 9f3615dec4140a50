/*
 * Builds a new client on each call from the stored address and options, with the ATT MTU target
 * replaced when the arguments carry one.
 */
#include "sensor/dongle/bumble_client/bumble_device_handle.h"

namespace sensor::rudiz_bumble {

std::unique_ptr<ble::GattClient> BumbleDeviceHandle::make_client(asio::io_context& loop, const ble::ClientKwargs& kwargs) {
    BumbleClientOptions options = _options;
    if (auto it = kwargs.find(ATT_MTU_KWARG); it != kwargs.end()) {
        // The pointer form of any_cast gives null for any type but int, and the stored target then
        // stays.
        if (const int* mtu = std::any_cast<int>(&it->second)) options.att_mtu = *mtu;
    }
    return std::make_unique<RudizClientBumble>(_address, loop, std::move(options));
}

}  // namespace sensor::rudiz_bumble
