// Small helpers shared by the proxy's parts.
#include "sensor/worker_proxy/proxy_core.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/common_tools/pyfmt_json.h"

namespace sensor::proxy_detail {

// A string comes back bare, without the quotes py_repr would put around it; other values, numbers
// and null included, take their py_repr form.
std::string text_of(const QueueMessage& value) {
    return value.is_string() ? value.get<std::string>() : py_repr(value);
}

std::string type_text(const QueueMessage& msg) {
    if (!msg.is_object()) return "None";
    const auto it = msg.find("type");
    return it == msg.end() ? "None" : text_of(*it);
}

// A null address counts as absent, so callers have one case to handle. A value that is not a
// string is still turned into text.
std::optional<std::string> device_mac_of(const QueueMessage& msg) {
    const auto it = msg.find("device_mac");
    if (it == msg.end() || it->is_null()) return std::nullopt;
    return text_of(*it);
}

asio::awaitable<void> wait_done(FutureHandle future) {
    if (future.done()) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // The future may complete on any thread; the timer is only touched on its own executor.
    std::weak_ptr<asio::steady_timer> weak = timer;
    // The callback can outlive this coroutine, so it holds the timer weakly and does nothing once
    // the wait is over.
    future.add_done_callback([weak, executor] {
        if (weak.expired()) return;
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    // Cancelling the timer is the normal wake-up, so its error is caught in ec and ignored.
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wake-up with the future still pending came from something other than its completion, and
    // is passed on as a cancellation.
    if (!future.done()) throw CancelledError();
}

}  // namespace sensor::proxy_detail
