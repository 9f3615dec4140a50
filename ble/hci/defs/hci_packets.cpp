/*
 * Converts between raw HCI octets and the structures the host works with. Outgoing commands and
 * events are written as header plus parameters, while incoming octets first become an Event, which
 * the more specific parsers then take apart by its code. Those parsers read fields in wire order
 * through a ByteReader, so the order of the reads is the packet layout. They copy what they keep,
 * so results do not depend on the input buffer.
 */
#include "ble/hci/defs/hci_packets.h"

#include <cstdio>

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci {

Packet Command::to_packet() const {
    Packet p{PacketType::Command, {}};
    // The length field is one octet, so the cut keeps it equal to the number of parameters
    // written. A reset, op code 0x0C03 without parameters, becomes 03 0C 00.
    const size_t n = std::min(parameters.size(), MAX_COMMAND_PARAMETERS);
    put_u16(p.bytes, opcode);
    p.bytes.push_back(static_cast<uint8_t>(n));
    p.bytes.insert(p.bytes.end(), parameters.begin(), parameters.begin() + static_cast<ptrdiff_t>(n));
    return p;
}

std::optional<Event> Event::parse(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto code = r.u8();
    auto len = r.u8();
    if (!code || !len) return std::nullopt;
    auto params = r.take(*len);
    // The length must match exactly: octets left over after the parameters reject the packet just
    // as missing ones do.
    if (!params || r.remaining() != 0) return std::nullopt;
    return Event{*code, Bytes(params->begin(), params->end())};
}

Packet Event::to_packet() const {
    Packet p{PacketType::Event, {}};
    const size_t n = std::min(parameters.size(), MAX_EVENT_PARAMETERS);
    p.bytes.push_back(code);
    p.bytes.push_back(static_cast<uint8_t>(n));
    p.bytes.insert(p.bytes.end(), parameters.begin(), parameters.begin() + static_cast<ptrdiff_t>(n));
    return p;
}

std::optional<CommandComplete> parse_command_complete(const Event& event) {
    if (event.code != evt::COMMAND_COMPLETE) return std::nullopt;
    ByteReader r(event.parameters);
    auto num = r.u8();
    auto op = r.u16();
    if (!num || !op) return std::nullopt;
    auto rest = r.rest();
    return CommandComplete{*num, *op, Bytes(rest.begin(), rest.end())};
}

std::optional<CommandStatus> parse_command_status(const Event& event) {
    if (event.code != evt::COMMAND_STATUS) return std::nullopt;
    ByteReader r(event.parameters);
    auto status = r.u8();
    auto num = r.u8();
    auto op = r.u16();
    if (!status || !num || !op) return std::nullopt;
    return CommandStatus{*status, *num, *op};
}

std::string address_text(const BdAddr& a, uint8_t address_type) {
    char text[24];
    // The address is stored least significant octet first, so it is printed from index 5 down.
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    std::string out = text;
    if (address_type == 0) out += "/P";
    return out;
}

std::optional<std::vector<AdvertisingReport>> parse_le_advertising_reports(const Event& event) {
    if (event.code != evt::LE_META) return std::nullopt;
    ByteReader r(event.parameters);
    auto sub = r.u8();
    auto count = r.u8();
    if (!sub || *sub != evt::LE_ADVERTISING_REPORT || !count) return std::nullopt;
    std::vector<AdvertisingReport> reports;
    for (unsigned i = 0; i < *count; ++i) {
        AdvertisingReport report;
        auto type = r.u8();
        auto addr_type = r.u8();
        auto addr = r.take(6);
        auto len = r.u8();
        if (!type || !addr_type || !addr || !len) return std::nullopt;
        auto data = r.take(*len);
        auto rssi = r.u8();
        // One truncated report discards the whole event, including the reports already read from
        // it.
        if (!data || !rssi) return std::nullopt;
        report.event_type = *type;
        report.address_type = *addr_type;
        std::copy(addr->begin(), addr->end(), report.address.begin());
        report.data.assign(data->begin(), data->end());
        // RSSI is a signed octet: 0xC4 becomes -60.
        report.rssi = static_cast<int8_t>(*rssi);
        reports.push_back(std::move(report));
    }
    // A count of zero with nothing behind it passes and gives an empty list, not nullopt.
    if (r.remaining() != 0) return std::nullopt;
    return reports;
}

}  // namespace ble::hci
