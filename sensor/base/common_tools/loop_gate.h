#pragma once
// A way into one loop for posts from other threads that shuts when the loop starts to shut
// down. Asio's scheduler empties its queue without its lock while shutting down, so a post
// from another thread at that moment races the teardown. Code that posts into a loop whose
// life it does not control posts through a gate.
#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace sensor::detail {

class LoopGate {
public:
    // Open until `shut`, its own destruction, or the start of the loop's shut-down.
    explicit LoopGate(asio::any_io_executor executor);
    ~LoopGate();
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    // Posts `handler` to the loop while the gate is open; false when it is shut.
    bool post(std::function<void()> handler);

    // Once this returns nothing more is posted: a post in progress has finished.
    void shut();

    struct Registry;

private:
    std::mutex _mutex;
    bool _open = true;
    asio::any_io_executor _executor;
    std::shared_ptr<Registry> _registry;
    // Links of the registry's list of open gates (a list, so a wait allocates nothing).
    LoopGate* _prev = nullptr;
    LoopGate* _next = nullptr;
};

}  // namespace sensor::detail
