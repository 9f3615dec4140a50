/*
 * Keeps open transports under their spec text and opens new ones on demand. start_transport
 * returns a live entry at once, or removes and closes a dead one, then opens another through
 * open_transport and stores it. Each cache method locks for a single map operation, so the cache
 * lock is not held across an await. The replaceable USB opener has a mutex of its own.
 */
#include "sensor/dongle/rudiz_bumble/transport_cache.h"

#include <stdexcept>

#include "ble/hci/transport/h4_transport.h"
#include "ble/hci/usb/open_usb_transport.h"
#include "ble/stack_log/stack_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/future.h"

namespace sensor::rudiz_bumble {

namespace {
constexpr ble::StackLogger TRANSPORT_LOG{"sensor.rudiz_bumble.transport"};
}

// The caller gets shared ownership, so the transport stays alive even if another thread removes
// the entry right after.
std::shared_ptr<ble::hci::Transport> TransportCache::get(const std::string& spec) const {
    std::lock_guard lock(_mu);
    auto it = _entries.find(spec);
    return it == _entries.end() ? nullptr : it->second;
}

void TransportCache::put(const std::string& spec, std::shared_ptr<ble::hci::Transport> transport) {
    std::lock_guard lock(_mu);
    // An earlier entry under the same spec is replaced; the cache drops its reference without
    // calling close.
    _entries[spec] = std::move(transport);
}

std::shared_ptr<ble::hci::Transport> TransportCache::take(const std::string& spec) {
    std::lock_guard lock(_mu);
    auto it = _entries.find(spec);
    if (it == _entries.end()) return nullptr;
    auto transport = std::move(it->second);
    _entries.erase(it);
    return transport;
}

// Compares identity, not state: if another caller has already put a new transport under this spec,
// that one stays and the result is false.
bool TransportCache::take_if(const std::string& spec, const std::shared_ptr<ble::hci::Transport>& transport) {
    std::lock_guard lock(_mu);
    auto it = _entries.find(spec);
    if (it == _entries.end() || it->second != transport) return false;
    _entries.erase(it);
    return true;
}

std::vector<std::pair<std::string, std::shared_ptr<ble::hci::Transport>>> TransportCache::snapshot() const {
    std::lock_guard lock(_mu);
    // A copy, so the caller can work through the transports without holding the lock.
    return {_entries.begin(), _entries.end()};
}

size_t TransportCache::size() const {
    std::lock_guard lock(_mu);
    return _entries.size();
}

void TransportCache::clear() {
    std::lock_guard lock(_mu);
    _entries.clear();
}

TransportCache& transports() {
    static auto* cache = new TransportCache();  // never destroyed: late threads may still look
    return *cache;
}

namespace {
std::mutex usb_opener_mu;
UsbOpener& usb_opener() {
    static auto* opener = new UsbOpener();
    return *opener;
}

std::shared_ptr<ble::hci::Transport> open_transport(const BumbleTransportCfg& cfg, std::shared_ptr<EventLoop> loop) {
    const std::string rest = cfg.rest.value_or("");
    switch (cfg.scheme) {
    case TransportScheme::unix: return ble::hci::H4Transport::open_unix(loop, rest);
    case TransportScheme::serial: return ble::hci::H4Transport::open_serial(loop, rest);
    case TransportScheme::usb: {
        // The opener is copied under the lock and called outside it, so a slow open does not hold
        // up set_usb_opener.
        UsbOpener opener;
        {
            std::lock_guard lock(usb_opener_mu);
            opener = usb_opener();
        }
        if (opener) return opener(rest);
        return ble::hci::open_usb_transport(rest);
    }
    }
    // Reached only by a value outside the enum, since each named scheme returns above.
    throw std::invalid_argument("unknown transport scheme");
}
}  // namespace

void set_usb_opener(UsbOpener opener) {
    std::lock_guard lock(usb_opener_mu);
    usb_opener() = std::move(opener);
}

asio::awaitable<std::shared_ptr<ble::hci::Transport>> start_transport(BumbleTransportCfg cfg, bool host_mode) {
    if (!host_mode) throw std::runtime_error("controller mode is not supported");
    const std::string key = cfg.to_string();
    // After a dead entry is closed the loop looks again, because another caller may have cached a
    // fresh transport during that await. It ends with a live transport or with no entry.
    while (auto cached = transports().get(key)) {
        if (!cached->lost() && !cached->closed()) co_return cached;
        if (!transports().take_if(key, cached)) continue;  // replaced meanwhile
        TRANSPORT_LOG.w(std::string("dongle transport ") + (cached->lost() ? "lost" : "closed") +
                        ", opening it afresh: " + key);
        try {
            co_await cached->close();
        } catch (const std::exception& e) {
            // A cancellation has to reach the caller; other standard exceptions are logged and the
            // dongle is still opened afresh.
            if (is_cancellation(std::current_exception())) throw;
            TRANSPORT_LOG.w("closing the dead dongle transport failed: " + key + ": " + e.what());
        }
    }
    auto loop = EventLoop::current();
    if (!loop) throw std::logic_error("start_transport must run on an event loop");
    // There is no await between the lookup that found nothing and the put below, so two starts on
    // the same loop cannot both open the dongle.
    auto transport = open_transport(cfg, loop);
    transports().put(key, transport);
    co_return transport;
}

}  // namespace sensor::rudiz_bumble
