// The part of reading an H4 stream that every system's stream shares.
#include <asio/error.hpp>

#include "ble/hci/transport/h4_framer.h"
#include "ble/hci/transport/h4_transport.h"

namespace ble::hci {

bool H4Transport::take_read(std::error_code ec, std::span<const uint8_t> bytes, H4Framer& framer) {
    if (ec) {
        report_lost(ec == asio::error::eof ? "end of stream" : ec.message());
        return false;
    }
    if (!framer.feed(bytes, [&](Packet p) { deliver(std::move(p)); })) {
        report_lost(framer.error());
        return false;
    }
    return true;
}

}  // namespace ble::hci
