#pragma once
// The central role of a BLE stack: scanning and making clients. Implemented by the
// simulated radio (ble/sim) and, where nothing else is available, by NullCentral.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ble/central/advertisement.h"
#include "ble/central/gatt_client.h"

namespace ble {

class Scanner {
public:
    virtual ~Scanner() = default;
    // Listens for `timeout_s` seconds; one entry per advertiser heard, last advertisement wins.
    virtual asio::awaitable<std::vector<DiscoveredDevice>> discover(double timeout_s) = 0;
};

class Central {
public:
    virtual ~Central() = default;
    // Backend name as the kit reports it ("rudiz" for the native stack).
    virtual std::string backend_name() const = 0;
    virtual std::unique_ptr<Scanner> make_scanner() = 0;
};

// A machine without a radio: scans find nothing.
class NullCentral : public Central {
public:
    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<Scanner> make_scanner() override;
};

// A radio that cannot be used (its setting was refused): every scan fails with `reason`.
class RefusingCentral : public Central {
public:
    explicit RefusingCentral(std::string reason) : _reason(std::move(reason)) {}
    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<Scanner> make_scanner() override;

private:
    std::string _reason;
};

}  // namespace ble
