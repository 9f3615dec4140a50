#pragma once
// The worker's side of the USB dongle backend: which backend serves (a dongle pool or
// none), lending dongles to connections and scan rounds, the reaction to dongles
// plugged in and pulled out, and closing the dongles' cached transports.
//
// Threads: assignment runs on the device-client loop (the wait pauses there), releases on
// whichever loop ends a connection, scan lending on the scan loop, the hot-plug report on
// the monitor thread, its handling on the main loop. The pool locks itself; the backend
// changes once, from none to a pool, as one atomic step; the worker's dongle list and
// topology are replaced whole.
//
// Transport closes, and the loops they run on:
//   - a discard (`discard_transport`) runs on its caller's loop and waits at most
//     `DongleTiming::transport_discard` (6 s). The close itself is carried to the
//     transport's owner loop (its dongle's loop) and bounded there by the transport's
//     cross-loop limit (4 s), which is shorter, so a close on another loop always ends or
//     is cancelled on its owner loop before the discard gives up on it;
//   - at exit (`close_cached_transports`) each close is started on its owner loop, which
//     still runs (dongle loops are never stopped), and waited for at most
//     `DongleTiming::exit_close` (3 s); a close that takes longer is passed over and left
//     to finish on its loop, never cancelled from outside. Only when the owner loop no
//     longer runs does the close run on a loop of the exiting thread.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/dongle/usb_radio_pool/backend_selection.h"
#include "sensor/dongle/usb_radio_pool/bumble_backend.h"
#include "sensor/dongle/usb_radio_pool/hotplug_monitor.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_scanning/scan_core.h"

namespace sensor {

struct DongleTiming {
    static constexpr double SCAN_RELEASE_WAIT_SECONDS = 10.0;
    static constexpr double SCAN_RELEASE_STEP_SECONDS = 0.2;
    static constexpr double TRANSPORT_DISCARD_SECONDS = 6.0;
    static constexpr double EXIT_CLOSE_SECONDS = 3.0;

    // A connect's wait for a dongle a scan round holds, and the pause between its tries.
    std::chrono::milliseconds scan_release_wait = detail::ms_of(SCAN_RELEASE_WAIT_SECONDS);
    std::chrono::milliseconds scan_release_step = detail::ms_of(SCAN_RELEASE_STEP_SECONDS);
    std::chrono::milliseconds transport_discard = detail::ms_of(TRANSPORT_DISCARD_SECONDS);
    std::chrono::milliseconds exit_close = detail::ms_of(EXIT_CLOSE_SECONDS);
};

class WorkerDongles : public DongleSeam, public std::enable_shared_from_this<WorkerDongles> {
public:
    static std::shared_ptr<WorkerDongles> create(DongleTiming timing = {},
                                                 usb_radio_pool::BackendEnvironment env =
                                                     usb_radio_pool::BackendEnvironment::system());

    // Wiring, before the worker runs: the connection core (the assignment table,
    // reconnects, clean-ups) and the scanning core (the parked scan, whether a round
    // holds a dongle).
    void attach(std::weak_ptr<ConnectionCore> connections, std::weak_ptr<ScanCore> scanning);
    struct ScanHooks {
        std::function<bool()> scan_borrowed;
        std::function<void(RadioWorker&)> retry_pending_scan;
    };
    void attach(std::weak_ptr<ConnectionCore> connections, ScanHooks scanning);
    // The worker the seam reports to; bound when its main loop starts.
    void bind(RadioWorker& worker);
    bool bound() const { return _worker.load() != nullptr; }

    // The pool while the USB dongle backend serves; null under the native backend.
    std::shared_ptr<usb_radio_pool::BumbleBackend> ble_backend() const { return _ble_backend.load(); }
    void set_ble_backend(std::shared_ptr<usb_radio_pool::BumbleBackend> pool) { _ble_backend.store(std::move(pool)); }

    // DongleSeam.
    bool user_space() const override { return ble_backend() != nullptr; }
    Assignment assign(const std::string& mac) override;
    asio::awaitable<Assignment> wait_scan_dongle_release(std::string mac) override;
    asio::io_context* loop_of(const std::string& spec) override;
    void release(const std::string& mac) override;
    asio::awaitable<void> discard_transport(std::string spec) override;

    // Ends the connections over dongles pulled out while lent (caller's loop).
    void handle_dongle_departed(const std::vector<std::string>& departed_specs);

    // The hot-plug report (monitor thread): records it and moves the work to the main loop.
    void on_dongle_specs_changed(const std::vector<std::string>& new_specs,
                                 std::optional<std::map<std::string, std::string>> topo_map);
    // Its handling (main loop): the one-way switch, or the pool brought in line.
    void apply_dongle_specs(const std::vector<std::string>& new_specs,
                            std::optional<std::map<std::string, std::string>> topo_map);

    // Worker exit: closes every cached transport, each within `exit_close`, and empties the cache.
    void close_cached_transports(std::chrono::milliseconds per_transport);

    // Lends dongles to scan rounds.
    std::shared_ptr<ScanDongles> scan_dongles();

    const DongleTiming& timing() const { return _timing; }
    const usb_radio_pool::BackendEnvironment& environment() const { return _env; }

private:
    WorkerDongles(DongleTiming timing, usb_radio_pool::BackendEnvironment env);
    RadioWorker* worker() const { return _worker.load(); }
    // Starts a discard on the calling thread's loop, else the main loop.
    void start_discard(const std::string& spec);
    void retry_pending_scan();
    void retry_pending_reconnects();
    void publish_backend_info(const std::vector<std::string>& specs);

    const DongleTiming _timing;
    const usb_radio_pool::BackendEnvironment _env;
    AtomicSharedPtr<usb_radio_pool::BumbleBackend> _ble_backend;
    std::atomic<RadioWorker*> _worker{nullptr};
    std::weak_ptr<ConnectionCore> _connections;
    ScanHooks _scanning;
};

// Fills the worker's start-up and exit entries (scan-log bridge, backend choice, dongle
// topology, hot-plug monitor, closing cached transports) over `dongles`.
void install_dongle_handlers(WorkerHandlers& handlers, std::shared_ptr<WorkerDongles> dongles,
                             usb_radio_pool::HotplugTiming hotplug_timing = {}, usb_radio_pool::HotplugDeps hotplug_deps = {});

}  // namespace sensor
