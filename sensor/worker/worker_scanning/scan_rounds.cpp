// Scan commands and scan rounds: lending a dongle, running the round on its loop (or on
// the scan loop), the discovery under its limit, publishing the round's list.
#include <algorithm>
#include <string>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "kelvana/trace_log.h"
#include "sensor/base/utf8_text/utf8_text.h"
#include "sensor/worker/worker_scanning/scan_core.h"
#include "sensor/worker/worker_scanning/scanned_device.h"

namespace sensor {

// One round's outcome is published once: by the round itself, or by the scan loop when a
// posted round ran out of time (whichever comes first).
struct ScanCore::RoundState {
    std::atomic<bool> settled{false};
};

namespace {

constexpr std::string_view TAG = RadioWorker::TAG;

std::string tag_of(bool once) { return once ? "scan_once" : "start_scan"; }
std::string result_type(bool once) { return once ? "scan_once_result" : "devices"; }
std::string spec_text(const std::optional<ScanDongles::Lent>& lent) { return lent ? lent->spec : "None"; }
std::optional<std::string> spec_of(const std::optional<ScanDongles::Lent>& lent) {
    return lent ? std::optional<std::string>(lent->spec) : std::nullopt;
}

std::chrono::nanoseconds seconds_of_period(int period_ms) { return std::chrono::milliseconds(period_ms); }

// Holds the scanner while its discovery runs, also when the waiting side gives up on it.
asio::awaitable<std::vector<ble::DiscoveredDevice>> discover_held(std::shared_ptr<ble::RudizScanner> scanner,
                                                                  double seconds, std::shared_ptr<ble::Central> through) {
    co_return co_await scanner->discover(seconds, std::move(through));
}

// Scan rounds hear only the two device families' services.
ble::ScannerSettings kit_scan_filter() {
    return {std::vector<std::string>{std::string(radio_worker::RFSTAR_SERVICE_GUID), std::string(radio_worker::SERVICE_GUID)}};
}

// Counts the round as holding a dongle from lending to giving back, whichever way it ends.
class LentDongle {
public:
    LentDongle(ScanDongles& dongles, std::atomic<int>& holding, const std::optional<ScanDongles::Lent>& lent)
        : _dongles(dongles), _holding(holding), _spec(spec_of(lent)) {
        if (_spec) _holding.fetch_add(1);
    }
    ~LentDongle() {
        if (!_spec) return;
        _dongles.give_back(*_spec);
        _holding.fetch_sub(1);
    }
    LentDongle(const LentDongle&) = delete;
    LentDongle& operator=(const LentDongle&) = delete;

private:
    ScanDongles& _dongles;
    std::atomic<int>& _holding;
    std::optional<std::string> _spec;
};

}  // namespace

ScanCore::ScanCore(std::shared_ptr<ble::Central> central, std::shared_ptr<ConnectionCore> connections,
                   std::shared_ptr<ScanDongles> dongles, ScanTiming timing)
    : _central(central ? std::move(central) : std::make_shared<ble::NullCentral>()),
      _connections(std::move(connections)),
      _dongles(dongles ? std::move(dongles) : std::make_shared<ScanDongles>()),
      _timing(timing) {}

asio::awaitable<void> ScanCore::do_scan_once(RadioWorker& worker, int period_ms) {
    period_ms = std::max(period_ms, 0);
    std::optional<ScanDongles::Lent> lent;
    if (_dongles->user_space()) {
        lent = _dongles->lend();
        if (!lent) {
            TraceLog::w(TAG, "Scan ignored: no free dongle (all in use)");
            TraceLog::controller(TAG, "scan_once skipped: no free dongle (all in use)");
            co_return;
        }
    }
    co_await run_round_on_dongle_loop(worker, period_ms, std::move(lent), true);
}

asio::awaitable<void> ScanCore::do_start_scan(RadioWorker& worker, int period_ms) {
    period_ms = std::max(period_ms, 0);
    std::optional<ScanDongles::Lent> lent;
    if (_dongles->user_space()) {
        lent = _dongles->lend();
        if (!lent) {
            TraceLog::w(TAG, "Scan ignored: no free dongle (all in use), pending until one is available");
            TraceLog::controller(TAG, "start_scan skipped: no free dongle, pending until one is available");
            worker.set_pending_scan_period(period_ms);
            co_return;
        }
    }
    worker.set_pending_scan_period(std::nullopt);
    co_await run_round_on_dongle_loop(worker, period_ms, std::move(lent), false);
}

asio::awaitable<void> ScanCore::run_round_on_dongle_loop(RadioWorker& worker, int period_ms,
                                                         std::optional<ScanDongles::Lent> lent, bool once) {
    LentDongle holding(*_dongles, _rounds_holding_dongle, lent);
    auto state = std::make_shared<RoundState>();
    std::shared_ptr<EventLoop> loop = lent ? _dongles->loop_of(lent->spec) : nullptr;
    if (!loop || loop->in_loop_thread()) {
        co_await run_scan_round(worker, period_ms, lent, once, state);
        co_return;
    }
    // The round runs on the dongle's own loop, where its transport lives; the core stays
    // alive with it should this side stop waiting.
    auto self = shared_from_this();
    Future<void> round = loop->spawn([](std::shared_ptr<ScanCore> core, RadioWorker& w, int period,
                                        std::optional<ScanDongles::Lent> l, bool o,
                                        std::shared_ptr<RoundState> s) -> asio::awaitable<void> {
        co_await core->run_scan_round(w, period, std::move(l), o, std::move(s));
    }(self, worker, period_ms, lent, once, state));
    const auto limit = seconds_of_period(period_ms) + _timing.round_grace + _timing.posted_round_margin;
    bool timed_out = false;
    try {
        co_await await_future(round, limit);
    } catch (const TimeoutError&) {
        timed_out = true;
    }
    if (!timed_out) co_return;
    round.cancel();
    co_await finish_timed_out_round(worker, spec_of(lent), once, state);
}

asio::awaitable<void> ScanCore::finish_timed_out_round(RadioWorker& worker, std::optional<std::string> spec, bool once,
                                                       std::shared_ptr<RoundState> state) {
    // The dongle goes back to the pool after this: its transport, which the cancelled round
    // may still be using, is discarded first, and the waiting side gets its answer now.
    const std::string tag = tag_of(once);
    TraceLog::w(TAG, tag + " round timed out (dongle lost?), finishing round");
    TraceLog::controller(TAG, tag + " round timed out (dongle lost?), spec=" + spec.value_or("None"));
    co_await discard_transport(spec);
    if (!state->settled.exchange(true)) worker.publish(result_type(once), QueueMessage{{"devices", QueueMessage::array()}});
    co_await note_scan_round_result(spec, 0);
}

std::shared_ptr<ble::RudizScanner> ScanCore::init_scanner(const std::optional<ScanDongles::Lent>& lent) {
    std::lock_guard lock(_scanner_mutex);
    // Built with the first round's radio; later rounds name their own dongle to discover().
    if (!_scanner) _scanner = std::make_shared<ble::RudizScanner>(lent && lent->central ? lent->central : _central, kit_scan_filter());
    return _scanner;
}

std::shared_ptr<const ble::RudizScanner> ScanCore::scanner() const {
    std::lock_guard lock(_scanner_mutex);
    return _scanner;
}

asio::awaitable<void> ScanCore::run_scan_round(RadioWorker& worker, int period_ms, std::optional<ScanDongles::Lent> lent,
                                               bool once, std::shared_ptr<RoundState> state) {
    const std::string tag = tag_of(once);
    const std::string spec_log = spec_text(lent);
    const std::optional<std::string> spec = spec_of(lent);
    std::string failure;
    try {
        std::vector<ble::DiscoveredDevice> found;
        bool timed_out = false;
        try {
            std::shared_ptr<ble::RudizScanner> scanner = init_scanner(lent);
            const double seconds = period_ms / 1000.0;
            // Named first: GCC 12 mishandles temporaries inside a co_await expression.
            std::shared_ptr<ble::Central> through = lent ? lent->central : nullptr;
            found = co_await with_timeout(discover_held(scanner, seconds, std::move(through)),
                                          seconds_of_period(period_ms) + _timing.round_grace, TimeoutPolicy::abandon);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        if (timed_out) {
            TraceLog::w(TAG, tag + " round timed out (dongle lost?), finishing round");
            TraceLog::controller(TAG, tag + " round timed out (dongle lost?), spec=" + spec_log);
            co_await discard_transport(spec);
            found.clear();
        }
        auto processed = worker_scanning::process_ble_devices(found);
        for (auto& [mac, device] : processed.by_mac) _connections->devices().record_scanned(mac, std::move(device));
        const size_t count = processed.records.size();
        TraceLog::controller(TAG, tag + " result: " + std::to_string(count) + " device(s), spec=" + spec_log);
        QueueMessage list = QueueMessage::array();
        for (auto& record : processed.records) list.push_back(std::move(record));
        if (!state->settled.exchange(true)) worker.publish(result_type(once), QueueMessage{{"devices", std::move(list)}});
        co_await note_scan_round_result(spec, count);
        co_return;
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = utf8_replacing_invalid(e.what());  // may quote radio text; messages carry valid text only
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        failure = "unknown error";
    }
    TraceLog::exception(TAG, tag + " failed: " + failure + ", spec=" + spec_log);
    worker.publish("error", QueueMessage{{"message", tag + " failed: " + failure}});
    // A one-shot scan is waited for: it gets its answer now, empty and saying why, rather
    // than at the waiting side's limit. (A continuous scan is sent again by its watchdog.)
    if (once && !state->settled.exchange(true))
        worker.publish(result_type(once),
                       QueueMessage{{"devices", QueueMessage::array()}, {"error", tag + " failed: " + failure}});
}

void ScanCore::retry_pending_scan(RadioWorker& worker) {
    const std::optional<int> period = worker.pending_scan_period();
    if (!period || !_dongles->user_space()) return;
    if (!_dongles->has_free()) return;
    worker.set_pending_scan_period(std::nullopt);
    TraceLog::i(TAG, "Retrying pending scan after dongle change");
    TraceLog::controller(TAG, "retrying pending scan (period=" + std::to_string(*period) + ") after dongle change");
    worker.ensure_scan_loop()->spawn([](std::shared_ptr<ScanCore> core, RadioWorker& w, int p) -> asio::awaitable<void> {
        co_await core->do_start_scan(w, p);
    }(shared_from_this(), worker, *period));
}

}  // namespace sensor
