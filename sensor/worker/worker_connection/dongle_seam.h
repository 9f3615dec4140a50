#pragma once
// How a connection gets, uses and returns a USB dongle. The native backend lends no
// dongle: every operation does nothing. The dongle pool fills this seam in.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ble/central/gatt_client.h"

namespace asio {
class io_context;
}

namespace sensor {

class DongleSeam {
public:
    struct Assignment {
        std::optional<std::string> spec;          // the dongle lent, none when none is
        std::optional<ble::ClientKwargs> kwargs;  // the device client's arguments for it; none when no dongle is free
    };

    virtual ~DongleSeam() = default;
    // True while the USB dongle backend is in use.
    virtual bool user_space() const;
    // Lends a dongle to the connection of `mac`; the native backend: (none, empty arguments).
    virtual Assignment assign(const std::string& mac);
    // Waits (bounded) for a scan to give back the dongle it holds, then assigns again.
    virtual asio::awaitable<Assignment> wait_scan_dongle_release(std::string mac);
    // The loop a client on that dongle runs on, or null when that name is no dongle.
    virtual asio::io_context* loop_of(const std::string& spec);
    // Returns the dongle lent to `mac`, if any; safe to repeat.
    virtual void release(const std::string& mac);
    // Drops and closes the cached transport of a dongle (bounded); failures are logged.
    virtual asio::awaitable<void> discard_transport(std::string spec);
};

}  // namespace sensor
