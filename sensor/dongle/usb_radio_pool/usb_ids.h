#pragma once
// USB class codes and the identifier tables that decide which devices count as dongles.
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

namespace sensor::usb_radio_pool {

inline constexpr std::string_view TAG = "UsbRadioPool";

inline constexpr uint8_t USB_CLASS_WIRELESS_CONTROLLER = 0xE0;
inline constexpr uint8_t USB_SUBCLASS_RF_CONTROLLER = 0x01;
inline constexpr uint8_t USB_PROTOCOL_BLUETOOTH_PRIMARY = 0x01;
inline constexpr uint8_t USB_CLASS_DEVICE = 0x00;  // the class is given per interface

struct UsbClassTriple {
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    friend bool operator==(const UsbClassTriple&, const UsbClassTriple&) = default;
};

inline constexpr UsbClassTriple USB_BT_HCI_CLASS_TUPLE{USB_CLASS_WIRELESS_CONTROLLER, USB_SUBCLASS_RF_CONTROLLER,
                                                       USB_PROTOCOL_BLUETOOTH_PRIMARY};

using UsbId = std::pair<uint16_t, uint16_t>;  // (vendor id, product id)

// Known dongle models, accepted also when their class codes do not announce Bluetooth.
inline const std::set<UsbId> KNOWN_DONGLE_IDS{
    {0x10d7, 0xb012},  // Actions ATS2851
    {0x10d7, 0xb008},  // Actions ATS2831
    {0x33fa, 0x0001},
    {0x33fa, 0x0010},
    {0x33fa, 0x0012},
};

// Realtek-based controllers the user-space host cannot drive: never listed, never opened.
inline const std::set<uint16_t> EXCLUDED_DONGLE_VIDS{0x0bda};
inline const std::set<UsbId> EXCLUDED_DONGLE_IDS{
    {0x2b89, 0x6268}, {0x2b89, 0x6272}, {0x2b89, 0x6275}, {0x2b89, 0x6276}, {0x2b89, 0x6278}, {0x0b05, 0x190e},
};

}  // namespace sensor::usb_radio_pool
