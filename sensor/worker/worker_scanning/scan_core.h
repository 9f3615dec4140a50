#pragma once
// The worker's scanning: "scan_once" and "start_scan" rounds, the parked continuous scan,
// the device table a connect reads, and the empty-round watchdog that discards a dongle's
// cached transport when it stops hearing anything.
//
// Threads: the commands run on the worker's scan loop; under the USB dongle backend each
// round runs on its lent dongle's loop. The scanner, the watchdog counts and the count of
// rounds holding a dongle are shared between those threads (each under its own lock or
// atomic).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ble/central/central.h"
#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_scanning/scan_dongles.h"

namespace sensor {

struct ScanTiming {
    // Added to the discovery time for the discovery's limit.
    std::chrono::milliseconds round_grace = detail::ms_of(radio_worker::SCAN_ROUND_GRACE_SECONDS);
    // Further margin of the wait for a round posted to a dongle's loop.
    std::chrono::milliseconds posted_round_margin{30000};
    int empty_round_transport_reset = radio_worker::SCAN_EMPTY_ROUND_TRANSPORT_RESET;
};

class ScanCore : public std::enable_shared_from_this<ScanCore> {
public:
    // `central` is the radio the worker scans through when no dongle is lent; `connections`
    // holds the device table and the dongle seam that discards transports.
    ScanCore(std::shared_ptr<ble::Central> central, std::shared_ptr<ConnectionCore> connections,
             std::shared_ptr<ScanDongles> dongles = nullptr, ScanTiming timing = {});

    // The command bodies (scan loop). A negative period counts as 0.
    asio::awaitable<void> do_scan_once(RadioWorker& worker, int period_ms);
    asio::awaitable<void> do_start_scan(RadioWorker& worker, int period_ms);

    // Posts the parked continuous scan when a dongle is free (after a dongle came back).
    void retry_pending_scan(RadioWorker& worker);

    // True while any round holds a lent dongle; a connect waits for it to be given back.
    bool scan_borrowed() const { return _rounds_holding_dongle.load() > 0; }

    // The empty-round watchdog: counts consecutive empty rounds per dongle and discards the
    // dongle's transport at the threshold. Rounds without a dongle change nothing.
    asio::awaitable<void> note_scan_round_result(std::optional<std::string> spec, size_t device_count);
    // Consecutive empty rounds counted so far on `spec` (0 when none).
    int empty_rounds(const std::string& spec) const;

    const ScanTiming& timing() const { return _timing; }
    // The scanner every round uses, once the first round has built it; null before.
    std::shared_ptr<const ble::RudizScanner> scanner() const;
    ScanDongles& dongles() { return *_dongles; }

private:
    struct RoundState;
    asio::awaitable<void> run_round_on_dongle_loop(RadioWorker& worker, int period_ms, std::optional<ScanDongles::Lent> lent,
                                                   bool once);
    asio::awaitable<void> run_scan_round(RadioWorker& worker, int period_ms, std::optional<ScanDongles::Lent> lent,
                                         bool once, std::shared_ptr<RoundState> state);
    asio::awaitable<void> finish_timed_out_round(RadioWorker& worker, std::optional<std::string> spec, bool once,
                                                 std::shared_ptr<RoundState> state);
    std::shared_ptr<ble::RudizScanner> init_scanner(const std::optional<ScanDongles::Lent>& lent);
    asio::awaitable<void> discard_transport(std::optional<std::string> spec);

    const std::shared_ptr<ble::Central> _central;
    const std::shared_ptr<ConnectionCore> _connections;
    const std::shared_ptr<ScanDongles> _dongles;
    const ScanTiming _timing;

    mutable std::mutex _scanner_mutex;
    std::shared_ptr<ble::RudizScanner> _scanner;  // built by the first round, kept for the worker's life
    std::atomic<int> _rounds_holding_dongle{0};
    mutable std::mutex _watchdog_mutex;
    std::map<std::string, int> _scan_empty_rounds;
};

// Fills "scan_once" and "start_scan".
void install_scanning_handlers(WorkerHandlers& handlers, std::shared_ptr<ScanCore> core);

}  // namespace sensor
