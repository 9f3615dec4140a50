/*
 * Lends each pooled dongle spec to one user at a time and keeps the pool in step with the latest
 * enumeration. The pool list is an immutable snapshot, and lent specs are marked in a separate
 * busy set, so a spec is free when the snapshot has it and the set does not. A caller borrows with
 * allocate, works on the loop from get_loop, and hands the spec back with release. Loops are kept
 * apart from both, so neither release nor reconcile touches them.
 */
#include "sensor/dongle/usb_radio_pool/bumble_backend.h"

#include <algorithm>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

namespace sensor::usb_radio_pool {

std::string spec_list_text(const std::vector<std::string>& specs) { return py_repr(specs); }

BumbleBackend::BumbleBackend(std::vector<std::string> specs)
    : _transport_specs(std::make_shared<const std::vector<std::string>>(std::move(specs))) {}

std::vector<std::string> BumbleBackend::transport_specs() const { return *_transport_specs.load(); }

// The caller must hold _lock, because _busy is read here. The pool is passed in so that this test
// and the caller's own scan see one snapshot.
bool BumbleBackend::is_free_locked(const std::string& spec, const std::vector<std::string>& pool) const {
    return std::find(pool.begin(), pool.end(), spec) != pool.end() && !_busy.contains(spec);
}

std::optional<std::string> BumbleBackend::allocate(const std::optional<std::string>& preferred) {
    std::lock_guard lock(_lock);
    const auto pool = _transport_specs.load();
    if (preferred && is_free_locked(*preferred, *pool)) {
        _busy.insert(*preferred);
        return preferred;
    }
    // Also reached when the preferred spec is lent or has left the pool: with pool [A, B] and A
    // lent, asking for A gives B.
    for (const auto& spec : *pool) {
        if (_busy.contains(spec)) continue;
        _busy.insert(spec);
        return spec;
    }
    return std::nullopt;
}

void BumbleBackend::release(const std::string& spec) {
    std::lock_guard lock(_lock);
    _busy.erase(spec);
}

bool BumbleBackend::has_free() const { return free_count() > 0; }

// The count can be out of date as soon as the lock is dropped, so a caller must still handle an
// empty answer from allocate.
size_t BumbleBackend::free_count() const {
    std::lock_guard lock(_lock);
    const auto pool = _transport_specs.load();
    return static_cast<size_t>(std::count_if(pool->begin(), pool->end(), [&](const auto& s) { return !_busy.contains(s); }));
}

std::vector<std::string> BumbleBackend::reconcile(const std::vector<std::string>& new_specs) {
    std::lock_guard lock(_lock);
    const auto current = _transport_specs.load();
    const std::set<std::string> listed(new_specs.begin(), new_specs.end());
    std::vector<std::string> keep;
    std::vector<std::string> departed_busy;
    // Walking the old pool first keeps its order. Pool [A, B, C] with B lent and a new list [D, C,
    // A] gives [A, C, D] and returns [B].
    for (const auto& spec : *current) {
        if (listed.contains(spec)) {
            keep.push_back(spec);
        } else if (_busy.erase(spec)) {
            // The erase has already removed the lent mark, so the spec starts out free if its
            // dongle is plugged in again.
            departed_busy.push_back(spec);
        }
    }
    for (const auto& spec : new_specs)
        if (std::find(keep.begin(), keep.end(), spec) == keep.end()) keep.push_back(spec);
    if (keep != *current)
        TraceLog::i(TAG, "Dongle pool updated: " + spec_list_text(*current) + " -> " + spec_list_text(keep));
    // Moves keep away, so the comparison and the log line have to come before it.
    _transport_specs.store(std::make_shared<const std::vector<std::string>>(std::move(keep)));
    return departed_busy;
}

std::string BumbleBackend::loop_thread_name(const std::string& spec) {
    // Only ':' and '@' are replaced; the '!' of a force-open spec stays in the name.
    std::string name = "dongle_event_" + spec;
    std::replace(name.begin(), name.end(), ':', '_');
    std::replace(name.begin(), name.end(), '@', '_');
    return name;
}

std::shared_ptr<EventLoop> BumbleBackend::get_loop(const std::string& spec) {
    std::lock_guard lock(_lock);
    const auto pool = _transport_specs.load();
    if (std::find(pool->begin(), pool->end(), spec) == pool->end()) return nullptr;
    // A dongle that left and came back gets its earlier loop again, since reconcile removes no
    // entry here. Only a closed loop is replaced.
    if (auto it = _loops.find(spec); it != _loops.end() && !it->second->is_closed()) return it->second;
    // Never stopped, also after its dongle leaves: a stop could race the close of the
    // dongle's transport and packets still being delivered there.
    const std::string name = loop_thread_name(spec);
    auto loop = EventLoop::create(name);
    _loop_threads[spec] = start_loop_thread(loop, name);
    _loops[spec] = loop;
    return loop;
}

rudiz_bumble::BumbleTransportCfg BumbleBackend::_make_cfg(const std::string& spec) {
    return rudiz_bumble::BumbleTransportCfg::from_spec(spec);
}

namespace {
ble::ClientKwargs kwargs_for(const char* backend, const std::string& spec) {
    ble::ClientKwargs kwargs;
    kwargs["backend"] = std::string(backend);
    kwargs["cfg"] = BumbleBackend::_make_cfg(spec);
    kwargs["host_mode"] = true;
    return kwargs;
}
}  // namespace

ble::ClientKwargs BumbleBackend::scanner_kwargs(const std::string& spec) { return kwargs_for(SCANNER_BACKEND, spec); }
ble::ClientKwargs BumbleBackend::client_kwargs(const std::string& spec) { return kwargs_for(CLIENT_BACKEND, spec); }

}  // namespace sensor::usb_radio_pool
