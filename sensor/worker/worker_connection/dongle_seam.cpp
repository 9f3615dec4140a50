/*
 * Base behaviour with no dongles: nothing is lent, waited for or closed.
 */
#include "sensor/worker/worker_connection/dongle_seam.h"

namespace sensor {

bool DongleSeam::user_space() const { return false; }

// The arguments are present but empty; absent ones, as the wait below returns, would mean no
// dongle is free.
DongleSeam::Assignment DongleSeam::assign(const std::string&) { return {std::nullopt, ble::ClientKwargs{}}; }

asio::awaitable<DongleSeam::Assignment> DongleSeam::wait_scan_dongle_release(std::string) {
    co_return Assignment{};
}

asio::io_context* DongleSeam::loop_of(const std::string&) { return nullptr; }

void DongleSeam::release(const std::string&) {}

asio::awaitable<void> DongleSeam::discard_transport(std::string) { co_return; }

}  // namespace sensor
