#pragma once
// Helpers shared by the data context's translation units (not part of its interface).
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sensor::detail {

// A cancelled operation, as opposed to an ordinary failure: it passes through
// every handler of ordinary errors unchanged.
inline bool is_cancellation(const std::exception& e) {
    auto* se = dynamic_cast<const std::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs `op` on the current executor and waits for it at most `seconds`. On time-out
// the operation is left to finish on its own (holding `keep_alive`) and a
// TimeoutError is raised, so a hung peer cannot hold the caller.
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, double seconds, std::shared_ptr<void> keep_alive = {}) {
    auto ex = co_await asio::this_coro::executor;
    struct State {
        explicit State(asio::any_io_executor e) : timer(e) {}
        asio::steady_timer timer;
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto state = std::make_shared<State>(ex);
    state->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(op), [state, keep_alive](std::exception_ptr e) {
            state->done = true;
            state->error = e;
            state->value = true;
            state->timer.cancel();
        });
    } else {
        asio::co_spawn(ex, std::move(op), [state, keep_alive](std::exception_ptr e, T v) {
            state->done = true;
            state->error = e;
            if (!e) state->value = std::move(v);
            state->timer.cancel();
        });
    }
    std::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->done && ec == asio::error::operation_aborted)
        throw std::system_error(asio::error::operation_aborted);  // the caller was cancelled
    if (!state->done) throw TimeoutError("timed out after " + std::to_string(seconds) + "s");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

// Runs a posted operation only while its context still exists and is open.
template <typename Ctx>
asio::awaitable<void> run_if_alive(std::weak_ptr<Ctx> weak,
                                   std::function<asio::awaitable<void>(std::shared_ptr<Ctx>)> op) {
    auto self = weak.lock();
    if (!self || !self->_is_running.load()) co_return;
    co_await op(self);
}

inline std::string error_text(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
    return {};
}

}  // namespace sensor::detail
