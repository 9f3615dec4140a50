#pragma once
// In-process channel: both halves in one object, the same bounds and end-of-channel rules as
// the socket channel, so the worker can run over it in tests.
#include <atomic>
#include <memory>

#include "sensor/base/common_tools/atomic_shared_ptr.h"
#include "sensor/base/common_tools/bounded_queue.h"
#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

class InMemoryQueue final : public MessageQueue {
public:
    explicit InMemoryQueue(std::size_t maxsize);
    ~InMemoryQueue() override;

    bool try_put(const QueueMessage& msg) override;
    bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) override;
    bool closed() const override { return _closed.load(); }
    std::size_t maxsize() const override { return _maxsize; }

    std::optional<QueueMessage> try_get() override;
    std::optional<QueueMessage> get(std::chrono::milliseconds timeout) override;
    bool at_end() const override;
    std::size_t size() const override;
    bool set_arrival_hook(std::function<void()> hook) override;

    void close() override;

private:
    void ring() const;

    const std::size_t _maxsize;
    std::atomic<bool> _closed{false};
    // Entries are held as owning pointers so that the header stays free of the JSON library.
    BoundedQueue<std::shared_ptr<const QueueMessage>> _items;
    AtomicSharedPtr<const std::function<void()>> _arrival_hook;
};

}  // namespace sensor
