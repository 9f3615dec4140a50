#pragma once
// The GATT client procedures of one link over its ATT bearer: discovery of the primary
// services, their characteristics and descriptors; reads (long values through Read Blob);
// writes with and without response; switching a characteristic's notifications or
// indications through its Client Characteristic Configuration descriptor. Values the peer
// sends go through a NotificationRouter. Loop-bound like the bearer.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ble/hci/att/att_bearer.h"
#include "ble/hci/defs/uuid.h"
#include "ble/hci/gatt/notification_router.h"

namespace ble::hci {

namespace att {
inline constexpr uint8_t FIND_INFORMATION_REQ = 0x04;
inline constexpr uint8_t READ_BY_TYPE_REQ = 0x08;
inline constexpr uint8_t READ_REQ = 0x0A;
inline constexpr uint8_t READ_BLOB_REQ = 0x0C;
inline constexpr uint8_t READ_BY_GROUP_TYPE_REQ = 0x10;
inline constexpr uint8_t WRITE_REQ = 0x12;
inline constexpr uint8_t WRITE_CMD = 0x52;
inline constexpr uint8_t ERROR_ATTRIBUTE_NOT_LONG = 0x0B;
inline constexpr uint8_t ERROR_INVALID_OFFSET = 0x07;
}  // namespace att

namespace gatt {
inline constexpr uint16_t PRIMARY_SERVICE = 0x2800;
inline constexpr uint16_t CHARACTERISTIC = 0x2803;
inline constexpr uint16_t CLIENT_CHARACTERISTIC_CONFIGURATION = 0x2902;
inline constexpr uint8_t PROP_READ = 0x02;
inline constexpr uint8_t PROP_WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr uint8_t PROP_WRITE = 0x08;
inline constexpr uint8_t PROP_NOTIFY = 0x10;
inline constexpr uint8_t PROP_INDICATE = 0x20;
}  // namespace gatt

struct GattDescriptor {
    uint16_t handle = 0;
    Uuid uuid;
};

struct GattCharacteristic {
    uint16_t declaration_handle = 0;
    uint16_t value_handle = 0;
    uint16_t end_handle = 0;  // last handle of its descriptors
    uint8_t properties = 0;
    Uuid uuid;
    std::vector<GattDescriptor> descriptors;
    std::optional<uint16_t> cccd_handle() const;
};

struct GattService {
    uint16_t start_handle = 0;
    uint16_t end_handle = 0;
    Uuid uuid;
    std::vector<GattCharacteristic> characteristics;
};

class GattProcedures : public std::enable_shared_from_this<GattProcedures> {
public:
    // Takes the bearer's notification and indication handlers; `peer_address` names the
    // peer in the router's warnings.
    static std::shared_ptr<GattProcedures> attach(std::shared_ptr<AttBearer> bearer,
                                                  std::shared_ptr<Connection> connection, std::string peer_address);

    // Every primary service with its characteristics and their descriptors.
    asio::awaitable<std::vector<GattService>> discover_all();
    asio::awaitable<std::vector<GattService>> discover_primary_services();
    asio::awaitable<std::vector<GattCharacteristic>> discover_characteristics(const GattService& service);
    asio::awaitable<std::vector<GattDescriptor>> discover_descriptors(const GattCharacteristic& characteristic);

    // The whole value: Read, then Read Blob while the answers fill the MTU.
    asio::awaitable<Bytes> read(uint16_t handle);
    // A value longer than the MTU allows raises AttError (long writes are not offered).
    asio::awaitable<void> write(uint16_t handle, std::span<const uint8_t> value, bool with_response);
    // Writes the CCCD (notifications, indications, or 00 00 for off) and routes the values
    // of the characteristic to `subscriber` while on; off removes the subscribers.
    enum class Subscription { Off, Notify, Indicate };
    asio::awaitable<void> subscribe(const GattCharacteristic& characteristic, Subscription kind,
                                    NotificationRouter::Subscriber subscriber = {});

    NotificationRouter& router() { return _router; }
    const std::shared_ptr<AttBearer>& bearer() const { return _bearer; }
    uint16_t mtu() const;

private:
    GattProcedures(std::shared_ptr<AttBearer> bearer, std::weak_ptr<Connection> connection, std::string peer);

    std::shared_ptr<AttBearer> _bearer;
    std::weak_ptr<Connection> _connection;
    NotificationRouter _router;
};

}  // namespace ble::hci
