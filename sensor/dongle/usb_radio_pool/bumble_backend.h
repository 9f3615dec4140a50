#pragma once
// The pool of USB dongles of the user-space backend. A dongle (named by its spec, which
// names a physical slot) serves one connection or one scan round at a time; the pool
// lends and takes back specs, follows the latest USB enumeration, and runs one event
// loop per dongle, where its transport, its scan rounds and its connections live.
//
// Threads: every operation may be called from any thread; one mutex guards the pool.
// `transport_specs()` is a snapshot that is only ever replaced whole, read without it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/central/gatt_client.h"
#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/dongle/rudiz_bumble/transport_cfg.h"

namespace sensor {
class EventLoop;
}

namespace sensor::usb_radio_pool {

// The names a scanner or client of the dongle backend is built with.
inline constexpr const char* SCANNER_BACKEND = "RudizScannerBumble";
inline constexpr const char* CLIENT_BACKEND = "RudizClientBumble";

class BumbleBackend {
public:
    explicit BumbleBackend(std::vector<std::string> specs);
    BumbleBackend(const BumbleBackend&) = delete;
    BumbleBackend& operator=(const BumbleBackend&) = delete;

    // The pool in pool order: the constructor's order, then each newly seen spec appended.
    std::vector<std::string> transport_specs() const;

    // The preferred spec when pooled and free, else the first free spec, else none.
    std::optional<std::string> allocate(const std::optional<std::string>& preferred = std::nullopt);
    // Frees `spec`; nothing for a free, departed or unknown spec.
    void release(const std::string& spec);
    bool has_free() const;
    size_t free_count() const;
    // Takes in the latest enumeration: listed specs stay in place, new ones are appended
    // free, unlisted ones leave. Returns the specs that left while lent, in pool order.
    std::vector<std::string> reconcile(const std::vector<std::string>& new_specs);
    // The dongle's loop, started on first use and never stopped; null for an unpooled spec.
    std::shared_ptr<EventLoop> get_loop(const std::string& spec);
    // Descriptive name of the thread running a dongle's loop ("dongle_event_usb_1-2.3").
    static std::string loop_thread_name(const std::string& spec);

    // The transport configuration of a spec; std::invalid_argument for an unknown scheme.
    static rudiz_bumble::BumbleTransportCfg _make_cfg(const std::string& spec);
    // Arguments that bind a scanner or a device client to one dongle: "backend" (text),
    // "cfg" (BumbleTransportCfg) and "host_mode" (true).
    static ble::ClientKwargs scanner_kwargs(const std::string& spec);
    static ble::ClientKwargs client_kwargs(const std::string& spec);

private:
    bool is_free_locked(const std::string& spec, const std::vector<std::string>& pool) const;

    AtomicSharedPtr<const std::vector<std::string>> _transport_specs;
    mutable std::mutex _lock;
    std::set<std::string> _busy;
    std::map<std::string, std::shared_ptr<EventLoop>> _loops;
    std::map<std::string, DaemonThread> _loop_threads;
};

// Writes specs as a list in the system's log form: ['usb:1-1', 'usb:1-2'].
std::string spec_list_text(const std::vector<std::string>& specs);

}  // namespace sensor::usb_radio_pool
