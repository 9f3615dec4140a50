#include "ble/central/central.h"

namespace ble {
namespace {

class EmptyScanner : public Scanner {
public:
    asio::awaitable<std::vector<DiscoveredDevice>> discover(double) override { co_return std::vector<DiscoveredDevice>{}; }
};

}  // namespace

std::unique_ptr<Scanner> NullCentral::make_scanner() { return std::make_unique<EmptyScanner>(); }

}  // namespace ble
