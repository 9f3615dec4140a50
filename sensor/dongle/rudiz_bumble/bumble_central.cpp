/*
 * Turns each discovery into one time-limited scan on the dongle's loop. make_scanner packs the
 * spec, filter and mode into a BumbleScanner, whose discover hands a scan_round coroutine to
 * run_on_loop. The round starts a fresh scanner, waits out the period, stops it and returns what
 * it has seen, so results do not carry over from one discovery to the next.
 */
#include "sensor/dongle/rudiz_bumble/bumble_central.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/base/common_tools/run_on_loop.h"
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"

namespace sensor::rudiz_bumble {

namespace {
struct RoundSettings {
    std::string spec;
    std::optional<std::vector<std::string>> service_uuids;
    std::string scanning_mode;
};

// The settings are taken by value, so the coroutine keeps its own copy however long it runs on the
// other loop.
asio::awaitable<std::vector<ble::DiscoveredDevice>> scan_round(RoundSettings settings, std::chrono::nanoseconds period) {
    ScannerOptions options;
    options.cfg = BumbleTransportCfg::from_spec(settings.spec);
    options.host_mode = true;
    auto scanner = std::make_shared<RudizScannerBumble>(nullptr, settings.service_uuids, settings.scanning_mode, options);
    // co_await is not allowed inside a catch handler, so the error is parked here and the stop
    // runs after the handler has ended.
    std::exception_ptr failure;
    try {
        co_await scanner->start();
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A device that came up part-way is turned off again; the round's own error counts.
        if (scanner->dev()) {
            try {
                co_await scanner->stop();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    co_await scanner->stop();
    co_return scanner->seen_devices();
}

class BumbleScanner : public ble::Scanner {
public:
    BumbleScanner(RoundSettings settings, std::shared_ptr<EventLoop> loop) : _settings(std::move(settings)), _loop(std::move(loop)) {}
    asio::awaitable<std::vector<ble::DiscoveredDevice>> discover(double timeout_s) override {
        // A negative timeout counts as zero: -1 gives a zero period and 15 s with the margin, 5.0
        // gives 5 s and 20 s.
        const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, timeout_s)));
        auto round = scan_round(_settings, period);
        co_return co_await run_on_loop(_loop, std::move(round), period + BumbleCentral::ROUND_MARGIN);
    }

private:
    RoundSettings _settings;
    std::shared_ptr<EventLoop> _loop;
};
}  // namespace

BumbleCentral::BumbleCentral(std::string spec, std::shared_ptr<EventLoop> dongle_loop,
                             std::optional<std::vector<std::string>> service_uuids, std::string scanning_mode)
    : _spec(std::move(spec)), _loop(std::move(dongle_loop)), _service_uuids(std::move(service_uuids)),
      _scanning_mode(std::move(scanning_mode)) {}

std::unique_ptr<ble::Scanner> BumbleCentral::make_scanner(const ble::ScannerSettings& settings) {
    // A filter that is present but empty still replaces the central's own, and the scanner then
    // treats it as no filter.
    auto filter = settings.service_uuids ? settings.service_uuids : _service_uuids;
    return std::make_unique<BumbleScanner>(RoundSettings{_spec, std::move(filter), _scanning_mode}, _loop);
}

}  // namespace sensor::rudiz_bumble
