#include "ble/central/central.h"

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
    asio::awaitable<std::vector<DiscoveredDevice>> discover(double) override { throw std::runtime_error(_reason); }

private:
    std::string _reason;
};

}  // namespace

std::unique_ptr<Scanner> NullCentral::make_scanner() { return std::make_unique<EmptyScanner>(); }
std::unique_ptr<Scanner> RefusingCentral::make_scanner() { return std::make_unique<RefusingScanner>(_reason); }

}  // namespace ble
