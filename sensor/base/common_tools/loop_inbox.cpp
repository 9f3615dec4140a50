#include "sensor/base/common_tools/loop_inbox.h"

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <asio/post.hpp>

namespace sensor {
namespace {

// One per io_context: hands out its inbox, turned off when the context shuts down. It makes
// the descriptor service (and so the reactor) exist before it does: services shut down
// newest first, so the inbox's eventfd is closed while the reactor still knows it.
class LoopLifetime : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopLifetime(asio::execution_context& context) : asio::execution_context::service(context) {
#ifndef _WIN32
        (void)asio::use_service<asio::detail::reactive_descriptor_service>(context);
#endif
    }

    std::shared_ptr<LoopInbox> inbox(asio::io_context& loop) {
        std::lock_guard lock(_mu);
        if (!_inbox) {
            _inbox = std::make_shared<LoopInbox>(loop);
            if (_shut_down) _inbox->detach();
        }
        return _inbox;
    }
    void shutdown() override {
        std::shared_ptr<LoopInbox> inbox;
        {
            std::lock_guard lock(_mu);
            _shut_down = true;
            inbox = _inbox;
        }
        if (inbox) inbox->detach();
    }

private:
    std::mutex _mu;
    std::shared_ptr<LoopInbox> _inbox;
    bool _shut_down = false;
};

}  // namespace

std::shared_ptr<LoopInbox> LoopInbox::of(asio::io_context& loop) {
    return asio::use_service<LoopLifetime>(loop).inbox(loop);
}

LoopInbox::LoopInbox(asio::io_context& loop) : _loop(&loop) {
#ifndef _WIN32
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    try {
        _wake_fd.emplace(loop, fd);
    } catch (...) {
        ::close(fd);
    }
#endif
}

LoopInbox::~LoopInbox() = default;

bool LoopInbox::post(std::function<void()> fn, const WakeLater& wake_later) {
    {
        std::lock_guard lock(_mu);
        if (_detached) return false;
        _inbox.push_back(std::move(fn));
        if (_wake_pending) return true;  // the handler on its way takes this one too
        _wake_pending = true;
    }
    if (wake_later) wake_later([self = shared_from_this()] { self->wake(); });
    else wake();
    return true;
}

void LoopInbox::detach() {
    std::vector<std::function<void()>> dropped;  // destroyed outside the locks
    std::unique_lock alive(_alive);
    _loop = nullptr;
    _wake_fd.reset();  // its pending read ends aborted, and is dropped with the loop's queue
    std::lock_guard lock(_mu);
    _detached = true;
    dropped.swap(_inbox);
}

void LoopInbox::wake() {
    std::shared_lock alive(_alive);
    if (!_loop) return;
#ifndef _WIN32
    if (_armed.load(std::memory_order_acquire)) {
        // Counted as the loop's work until its read completes, as a posted handler would be.
        _loop->get_executor().on_work_started();
        const uint64_t one = 1;
        if (::write(_wake_fd->native_handle(), &one, sizeof one) == sizeof one) return;
        asio::post(*_loop, [self = shared_from_this()] { self->run_inbox(); });
        _loop->get_executor().on_work_finished();  // the post counts itself
        return;
    }
#endif
    asio::post(*_loop, [self = shared_from_this()] { self->run_inbox(); });
}

void LoopInbox::arm() {
#ifndef _WIN32
    _wake_fd->async_read_some(asio::buffer(_read_buffer), [self = shared_from_this()](const std::error_code& ec, size_t) {
        self->on_readable(ec);
    });
    // A pending read is no work of the loop's, or `run()` would never return: each wake-up
    // counts itself instead, and its read's completion ends that count.
    _loop->get_executor().on_work_finished();
#endif
}

void LoopInbox::on_readable(const std::error_code& ec) {
    if (ec) {
        // Not renewed: wake-ups go through posts from now on. The completion's end of count
        // stands for no wake-up.
        _armed.store(false, std::memory_order_release);
        if (_loop) _loop->get_executor().on_work_started();
        return;
    }
    arm();  // before the run, so that a wake-up during it is seen
    run_inbox();
}

void LoopInbox::run_inbox() {
    if (_wake_fd && _loop && !_armed.load(std::memory_order_relaxed)) {
        arm();
        _armed.store(true, std::memory_order_release);
    }
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(_mu);
        batch.swap(_inbox);
        _inbox.swap(_spare);  // storage of an earlier batch, so a steady stream reuses it
        _wake_pending = false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        try {
            batch[i]();
        } catch (...) {
            requeue(batch, i + 1);
            throw;
        }
    }
    batch.clear();
    std::lock_guard lock(_mu);
    if (_spare.capacity() < batch.capacity()) _spare.swap(batch);
}

void LoopInbox::requeue(std::vector<std::function<void()>>& batch, size_t from) {
    {
        std::lock_guard lock(_mu);
        if (_detached || from == batch.size()) return;
        _inbox.insert(_inbox.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(batch.end()));
        if (_wake_pending) return;
        _wake_pending = true;
    }
    wake();
}

}  // namespace sensor
