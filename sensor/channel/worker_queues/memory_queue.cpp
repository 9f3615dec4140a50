/*
 * Copies each message into a shared read-only entry of a bounded queue, and copies it out again
 * for the reader. An atomic flag marks the close: a put that sees it fails, while gets go on until
 * the entries run out. A successful put and close() both run the arrival hook on the calling
 * thread.
 */
#include "sensor/channel/worker_queues/memory_queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace sensor {
namespace {
// BoundedQueue cannot be woken by close(), so waits are cut into short slices that look at
// the closed flag in between.
constexpr std::chrono::milliseconds kCloseCheck{10};
}  // namespace

InMemoryQueue::InMemoryQueue(std::size_t maxsize) : _maxsize(maxsize), _items(maxsize) {}

InMemoryQueue::~InMemoryQueue() = default;

bool InMemoryQueue::try_put(const QueueMessage& msg) {
    if (_closed.load()) return false;
    if (!_items.try_put(std::make_shared<const QueueMessage>(msg))) return false;
    ring();
    return true;
}

void InMemoryQueue::close() {
    _closed.store(true);
    // Rung after the flag is set, so a woken reader can already see the end.
    ring();
}

bool InMemoryQueue::set_arrival_hook(std::function<void()> hook) {
    _arrival_hook.store(hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr);
    return true;
}

void InMemoryQueue::ring() const {
    // The local pointer keeps the hook alive while it runs, even if another thread replaces it.
    if (auto hook = _arrival_hook.load()) (*hook)();
}

bool InMemoryQueue::put(const QueueMessage& msg, std::chrono::milliseconds timeout) {
    auto item = std::make_shared<const QueueMessage>(msg);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_closed.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A timeout of 25 ms waits in slices of about 10, 10 and the rest; zero or negative still
        // makes one attempt without waiting.
        if (_items.put(item, std::clamp(left, std::chrono::milliseconds(0), kCloseCheck))) {
            ring();
            return true;
        }
        if (left <= std::chrono::milliseconds(0)) return false;
    }
    return false;
}

std::optional<QueueMessage> InMemoryQueue::try_get() {
    auto item = _items.try_get();
    if (!item) return std::nullopt;
    return **item;
}

std::optional<QueueMessage> InMemoryQueue::get(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before every slice, so a close during the wait is noticed within about 10 ms.
        if (at_end()) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (auto item = _items.get(std::clamp(left, std::chrono::milliseconds(0), kCloseCheck))) return **item;
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    }
}

bool InMemoryQueue::at_end() const { return _closed.load() && _items.empty(); }

std::size_t InMemoryQueue::size() const { return _items.size(); }

}  // namespace sensor
