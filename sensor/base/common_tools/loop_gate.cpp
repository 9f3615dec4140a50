#include "sensor/base/common_tools/loop_gate.h"

#include <asio/execution_context.hpp>
#include <asio/post.hpp>

namespace sensor::detail {

// The open gates of one loop. It outlives the loop for gates that outlive it.
struct LoopGate::Registry {
    std::mutex mutex;
    bool closed = false;
    LoopGate* first = nullptr;  // the open gates, linked through their own members

    // Shuts every open gate; later gates are born shut.
    void close() {
        // Held throughout, so that no gate is destroyed while it is being shut.
        std::lock_guard lock(mutex);
        closed = true;
        for (LoopGate* gate = first; gate; gate = gate->_next) gate->shut();
        first = nullptr;
    }
};

namespace {

// Shuts every gate of its loop when the loop starts to shut down. Services shut down in the
// reverse order of their creation and the scheduler is the first one created, so this runs
// before the scheduler tears its queue down.
class GateClosing : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit GateClosing(asio::execution_context& context) : asio::execution_context::service(context) {}

    const std::shared_ptr<LoopGate::Registry>& registry() const { return _registry; }

private:
    void shutdown() override { _registry->close(); }

    std::shared_ptr<LoopGate::Registry> _registry = std::make_shared<LoopGate::Registry>();
};

asio::execution_context::id GateClosing::id;

}  // namespace

LoopGate::LoopGate(asio::any_io_executor executor)
    : _executor(std::move(executor)),
      _registry(asio::use_service<GateClosing>(
                    asio::query(_executor, asio::execution::context_as<asio::execution_context&>))
                    .registry()) {
    std::lock_guard lock(_registry->mutex);
    if (_registry->closed) {
        _open = false;
        return;
    }
    _next = _registry->first;
    if (_next) _next->_prev = this;
    _registry->first = this;
}

LoopGate::~LoopGate() {
    shut();
    std::lock_guard lock(_registry->mutex);
    if (_registry->closed) return;  // the list is no longer kept
    if (_prev) _prev->_next = _next;
    else if (_registry->first == this) _registry->first = _next;
    if (_next) _next->_prev = _prev;
}

bool LoopGate::post(std::function<void()> handler) {
    std::lock_guard lock(_mutex);
    if (!_open) return false;
    asio::post(_executor, std::move(handler));
    return true;
}

void LoopGate::shut() {
    std::lock_guard lock(_mutex);
    _open = false;
}

}  // namespace sensor::detail
