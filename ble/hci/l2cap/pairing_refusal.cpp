#include "ble/hci/l2cap/pairing_refusal.h"

#include "ble/hci/l2cap/le_signalling.h"

namespace ble::hci {

void refuse_pairing(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<Connection> weak = connection;  // the link holds its handler
    connection->set_channel_handler(l2cap::SECURITY_MANAGER_CID, [weak](std::span<const uint8_t> pdu) {
        // A Pairing Failed of the peer's own needs no answer, and answering it could loop.
        if (pdu.empty() || pdu[0] == smp::PAIRING_FAILED) return;
        if (auto link = weak.lock()) {
            const uint8_t refusal[] = {smp::PAIRING_FAILED, smp::PAIRING_NOT_SUPPORTED};
            link->send_pdu(l2cap::SECURITY_MANAGER_CID, refusal);
        }
    });
}

}  // namespace ble::hci
