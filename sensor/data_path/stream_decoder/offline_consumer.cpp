// The parse routine's turn without its event loop, for a context that is fed and
// drained on one thread (an offline conversion): the same intake, scan passes and
// delivery as raw_consumers.cpp's routines, called until the raw queue is empty.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <stdexcept>
#include <utility>

#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

// A universal scan pass waits only to hand a response frame to the device client;
// without a client it runs to its end at once, on a loop of its own.
void run_to_end(asio::awaitable<void> pass) {
    asio::io_context loop(1);
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(pass), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void DeviceSessionDataCtx::consume_queued(ParsedQueue& buf, const ErrorCallback& on_error_callback) {
    if (vorlix) throw std::logic_error("consume_queued: the context has a device client");
    const bool universal = isUniversalStream.load();
    while (_is_running.load() && !_rawDataBuffer->empty()) {
        if (universal) {
            _intake(buf, on_error_callback, true, "Error reading raw data buffer");
            run_to_end(_scan_universal_pass(buf, on_error_callback));
        } else {
            _plain_pass(buf, on_error_callback);
        }
    }
    _idle(buf);  // the parse results that wait on the queue (a serialised hand-over)
}

}  // namespace sensor
