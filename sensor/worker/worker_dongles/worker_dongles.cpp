/*
 * Holds the wiring of the dongle seam and the small steps its other operations share. Scan rounds
 * borrow dongles through PoolScanDongles, which takes them from the same pool as connections do,
 * so a dongle lent to one is not free for the other. The connection and scanning cores are held
 * weakly and the worker as a plain pointer set by `bind`; until then, retries and backend messages
 * do nothing. Discards are started here on whichever loop can still take them.
 */
#include "sensor/worker/worker_dongles/worker_dongles.h"

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/worker/radio_worker/worker_protocol.h"
#include "sensor/worker/worker_dongles/dongle_device_handle.h"

namespace sensor {
namespace {

// Scan rounds borrow a free dongle for one round; the central scans through that dongle.
class PoolScanDongles : public ScanDongles {
public:
    explicit PoolScanDongles(std::shared_ptr<WorkerDongles> dongles) : _dongles(std::move(dongles)) {}

    bool user_space() const override { return _dongles->user_space(); }
    std::optional<Lent> lend() override {
        // The pool is fetched anew on each call, since a hot-plug report can switch the backend
        // from none to a pool between two rounds.
        auto pool = _dongles->ble_backend();
        if (!pool) return std::nullopt;
        auto spec = pool->allocate();
        if (!spec) return std::nullopt;
        auto loop = pool->get_loop(*spec);
        if (!loop) {  // left the pool in between: as good as no free dongle
            pool->release(*spec);
            return std::nullopt;
        }
        // From here the dongle counts as taken until the round returns it with `give_back`.
        return Lent{*spec, dongle_scan_central(*spec, std::move(loop))};
    }
    std::shared_ptr<EventLoop> loop_of(const std::string& spec) override {
        auto pool = _dongles->ble_backend();
        return pool ? pool->get_loop(spec) : nullptr;
    }
    void give_back(const std::string& spec) override {
        if (auto pool = _dongles->ble_backend()) pool->release(spec);
    }
    bool has_free() const override {
        auto pool = _dongles->ble_backend();
        return pool && pool->has_free();
    }

private:
    std::shared_ptr<WorkerDongles> _dongles;
};

std::string joined(const std::vector<std::string>& specs) {
    std::string out;
    // The comma goes before each item but the first: "a" and "b" give "a,b", and an empty list
    // gives an empty string.
    for (size_t i = 0; i < specs.size(); ++i) out += (i ? "," : "") + specs[i];
    return out;
}

}  // namespace

WorkerDongles::WorkerDongles(DongleTiming timing, usb_radio_pool::BackendEnvironment env)
    : _timing(timing), _env(std::move(env)) {}

std::shared_ptr<WorkerDongles> WorkerDongles::create(DongleTiming timing, usb_radio_pool::BackendEnvironment env) {
    // The constructor is private, which rules out `std::make_shared`. The object must be owned by
    // a shared pointer, because `scan_dongles` and the hot-plug report call `shared_from_this`.
    return std::shared_ptr<WorkerDongles>(new WorkerDongles(timing, std::move(env)));
}

void WorkerDongles::attach(std::weak_ptr<ConnectionCore> connections, std::weak_ptr<ScanCore> scanning) {
    ScanHooks hooks;
    // The hooks lock the scanning core at each call. Once it is gone, no dongle counts as
    // borrowed, so a waiting connect stops waiting, and the retry does nothing.
    hooks.scan_borrowed = [scanning] {
        auto core = scanning.lock();
        return core && core->scan_borrowed();
    };
    hooks.retry_pending_scan = [scanning](RadioWorker& worker) {
        if (auto core = scanning.lock()) core->retry_pending_scan(worker);
    };
    attach(std::move(connections), std::move(hooks));
}

void WorkerDongles::attach(std::weak_ptr<ConnectionCore> connections, ScanHooks scanning) {
    _connections = std::move(connections);
    _scanning = std::move(scanning);
}

void WorkerDongles::bind(RadioWorker& worker) { _worker.store(&worker); }

asio::io_context* WorkerDongles::loop_of(const std::string& spec) {
    auto pool = ble_backend();
    if (!pool) return nullptr;
    auto loop = pool->get_loop(spec);
    return loop ? &loop->context() : nullptr;  // the pool keeps every loop for the process's life
}

std::shared_ptr<ScanDongles> WorkerDongles::scan_dongles() { return std::make_shared<PoolScanDongles>(shared_from_this()); }

void WorkerDongles::start_discard(const std::string& spec) {
    // The calling thread's own loop comes first; the main loop is the fallback for a thread
    // without an open one.
    auto loop = EventLoop::current();
    if (!loop || loop->is_closed()) {
        RadioWorker* w = worker();
        loop = w ? w->main_event_loop() : nullptr;
    }
    if (loop && !loop->is_closed()) {
        try {
            loop->spawn(discard_transport(spec));
            // The discard is only started, not awaited, so the caller goes on before the transport
            // is closed.
            return;
        } catch (const LoopClosedError&) {
        }
    }
    // No loop takes it any more (the worker is ending): the exit closes what is cached.
    TraceLog::d(RadioWorker::TAG, "dongle transport discard left to exit: " + spec);
}

void WorkerDongles::retry_pending_scan() {
    RadioWorker* w = worker();
    if (!w) return;
    // A ScanHooks passed in directly may leave this hook empty, and calling an empty
    // `std::function` would throw.
    if (_scanning.retry_pending_scan) _scanning.retry_pending_scan(*w);
}

void WorkerDongles::retry_pending_reconnects() {
    RadioWorker* w = worker();
    if (!w) return;
    auto connections = _connections.lock();
    if (connections && connections->retry_pending_reconnects) connections->retry_pending_reconnects(*w);
}

void WorkerDongles::publish_backend_info(const std::vector<std::string>& specs) {
    if (RadioWorker* w = worker())
        w->publish(worker_protocol::kBackendInfo, QueueMessage{{"backend", "bumble"}, {"transport", joined(specs)}});
}

}  // namespace sensor
