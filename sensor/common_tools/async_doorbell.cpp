#include "sensor/common_tools/async_doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sensor {

struct AsyncDoorbell::Waiter {
    asio::steady_timer timer;
    uint64_t number;
};

std::shared_ptr<AsyncDoorbell> AsyncDoorbell::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return std::shared_ptr<AsyncDoorbell>(new AsyncDoorbell(fd));
}

AsyncDoorbell::~AsyncDoorbell() { ::close(_event_fd); }

void AsyncDoorbell::ring() {
    // Fails only when the count would overflow, which leaves it rung anyway.
    ::eventfd_write(_event_fd, 1);
}

bool AsyncDoorbell::take_rings() {
    eventfd_t rings = 0;
    return ::eventfd_read(_event_fd, &rings) == 0 && rings > 0;
}

asio::awaitable<void> AsyncDoorbell::wait(std::chrono::nanoseconds at_most) {
    if (take_rings()) co_return;
    const auto executor = co_await asio::this_coro::executor;
    Waiter waiter{asio::steady_timer(executor, at_most), ++_wait_count};
    // Watches the eventfd only for the length of this wait, so the doorbell never holds
    // anything of a loop that may end before it.
    asio::posix::stream_descriptor watch(executor, _event_fd);
    _waiter = &waiter;
    // Cleared however the wait ends, a destroyed coroutine frame included: the watch stops
    // without closing the eventfd, and a readiness already queued finds no waiter.
    struct Leave {
        AsyncDoorbell& bell;
        asio::posix::stream_descriptor& watch;
        ~Leave() {
            bell._waiter = nullptr;
            watch.release();
        }
    } leave{*this, watch};
    watch.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this(), number = waiter.number](const std::error_code& error) {
                         if (!error && self->_waiter && self->_waiter->number == number) self->_waiter->timer.cancel();
                     });
    std::error_code ignored;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    take_rings();
}

}  // namespace sensor
