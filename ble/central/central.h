#pragma once
// The central role of a BLE stack: scanning and making clients. Implemented by the
// simulated radio (ble/sim) and, where nothing else is available, by NullCentral.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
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

// What a scanner is built with.
struct ScannerSettings {
    // Only advertisers that announce one of these service UUIDs (lower-case 128-bit texts)
    // are reported; none: every advertiser.
    std::optional<std::vector<std::string>> service_uuids;
};

// True without a filter, else when any of `advertised` is one of the filter's.
bool allowed_by_filter(const ScannerSettings& settings, const std::vector<std::string>& advertised);

class Central {
public:
    virtual ~Central() = default;
    // Backend name as the kit reports it ("rudiz" for the native stack).
    virtual std::string backend_name() const = 0;
    virtual std::unique_ptr<Scanner> make_scanner(const ScannerSettings& settings = {}) = 0;
};

// A machine without a radio: scans find nothing.
class NullCentral : public Central {
public:
    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<Scanner> make_scanner(const ScannerSettings& settings = {}) override;
};

// The scanner a worker keeps for its whole life: built once, with its service filter and the
// central of its first round. Each discovery scans through the central its round names (the
// dongle lent to that round), else through its own, always with the filter.
class RudizScanner {
public:
    RudizScanner(std::shared_ptr<Central> central, ScannerSettings settings);
    asio::awaitable<std::vector<DiscoveredDevice>> discover(double timeout_s, std::shared_ptr<Central> through = nullptr);
    const ScannerSettings& settings() const { return _settings; }

private:
    const std::shared_ptr<Central> _central;
    const ScannerSettings _settings;
    const std::shared_ptr<Scanner> _own;  // scans through `_central`
};

// A radio that cannot be used (its setting was refused): every scan fails with `reason`.
class RefusingCentral : public Central {
public:
    explicit RefusingCentral(std::string reason) : _reason(std::move(reason)) {}
    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<Scanner> make_scanner(const ScannerSettings& settings = {}) override;

private:
    std::string _reason;
};

}  // namespace ble
