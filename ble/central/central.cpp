/*
 * Supplies the scanners for a radio that is absent or refused, the service filter test, and the
 * scanner a worker keeps. RudizScanner makes one scanner at construction and another for each
 * round that names a different central. Both kinds are built from the same stored settings.
 */
#include "ble/central/central.h"

#include <algorithm>
#include <stdexcept>

namespace ble {
namespace {

class EmptyScanner : public Scanner {
public:
    asio::awaitable<std::vector<DiscoveredDevice>> discover(double) override { co_return std::vector<DiscoveredDevice>{}; }
};

class RefusingScanner : public Scanner {
public:
    explicit RefusingScanner(std::string reason) : _reason(std::move(reason)) {}
    // This is a plain function, not a coroutine, so it throws at the call itself, before there is
    // anything to await.
    asio::awaitable<std::vector<DiscoveredDevice>> discover(double) override { throw std::runtime_error(_reason); }

private:
    std::string _reason;
};

}  // namespace

std::unique_ptr<Scanner> NullCentral::make_scanner(const ScannerSettings&) { return std::make_unique<EmptyScanner>(); }

bool allowed_by_filter(const ScannerSettings& settings, const std::vector<std::string>& advertised) {
    // An absent filter passes everything, while a present but empty list passes nothing.
    if (!settings.service_uuids) return true;
    for (const auto& uuid : advertised)
        if (std::find(settings.service_uuids->begin(), settings.service_uuids->end(), uuid) != settings.service_uuids->end())
            return true;
    return false;
}

// _own is built from the members, not the moved-from parameters, so _central and _settings must
// stay declared before it.
RudizScanner::RudizScanner(std::shared_ptr<Central> central, ScannerSettings settings)
    : _central(std::move(central)), _settings(std::move(settings)), _own(_central->make_scanner(_settings)) {}

asio::awaitable<std::vector<DiscoveredDevice>> RudizScanner::discover(double timeout_s, std::shared_ptr<Central> through) {
    if (!through || through == _central) co_return co_await _own->discover(timeout_s);
    // A round's own scanner lives for that round; the dongle's transport outlives it.
    std::shared_ptr<Scanner> round = through->make_scanner(_settings);
    co_return co_await round->discover(timeout_s);
}
std::unique_ptr<Scanner> RefusingCentral::make_scanner(const ScannerSettings&) { return std::make_unique<RefusingScanner>(_reason); }

}  // namespace ble
