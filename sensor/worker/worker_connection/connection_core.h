#pragma once
// The worker's connection lifecycle: the "connect" command, the connect sequence, the
// device clean-up, the link-loss callback, the link parameter listener and each device's
// data loop. One ConnectionCore per worker holds the device table and the seams that
// later subsystems fill (dongles, automatic reconnect).
//
// Threads: the connect command runs on the worker's main loop, the connect sequence on
// the shared device-client loop, clean-ups on whichever loop runs them (serialised per
// device by the device's clean-up lock), data loops on each device's data loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sensor/worker/radio_worker/radio_worker_constants.h"
#include "sensor/worker/radio_worker/worker_handlers.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "sensor/worker/worker_connection/device_table.h"
#include "sensor/worker/worker_connection/dongle_seam.h"

namespace sensor {

namespace detail {
constexpr std::chrono::milliseconds ms_of(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}
}  // namespace detail

// Time limits of the connection lifecycle; tests shorten them.
struct ConnectionTiming {
    std::chrono::milliseconds connect_timeout = detail::ms_of(radio_worker::CONNECT_TIMEOUT_SECONDS);
    std::chrono::milliseconds reconnect_settle = detail::ms_of(radio_worker::RECONNECT_SETTLE_SECONDS);
    // Closing a client the worker gives up on (a stale or failed connect).
    std::chrono::milliseconds abandoned_client_close{3000};
    std::chrono::milliseconds stop_stream = detail::ms_of(radio_worker::STOP_STREAM_TIMEOUT_SECONDS);
    // The last samples of a stream a lost link or the worker's end cuts short: a turn of its data
    // loop, bounded well within the worker's clean-up of a device at exit.
    std::chrono::milliseconds stream_tail{1000};
    std::chrono::milliseconds client_disconnect = detail::ms_of(radio_worker::CLIENT_DISCONNECT_TIMEOUT_SECONDS);
    std::chrono::milliseconds transport_discard{6000};
    std::chrono::milliseconds cleanup_poll{100};  // a connect's look at a running clean-up
    std::chrono::milliseconds data_loop_restart_pause{500};
    // The device client's own limits; its defaults when unset.
    std::optional<vorlix::VorlixTimings> client_timings;
    // Clock and limits of each new data context.
    DataCtxClock data_ctx_clock;

    // A connect waits this long for a running clean-up of its device: longer than the
    // clean-up's worst case (stream stop, link close and transport discard).
    std::chrono::milliseconds cleanup_wait_limit() const {
        return stop_stream + client_disconnect + transport_discard + std::chrono::seconds(1);
    }
};

inline constexpr size_t kRawQueueCapacity = 2000;  // also each data loop's parse-result queue

class ConnectionCore {
public:
    explicit ConnectionCore(ConnectionTiming timing = {}, std::shared_ptr<DongleSeam> dongles = nullptr)
        : _timing(std::move(timing)), _dongles(dongles ? std::move(dongles) : std::make_shared<DongleSeam>()) {}

    DeviceTable& devices() { return _devices; }
    const ConnectionTiming& timing() const { return _timing; }
    DongleSeam& dongles() { return *_dongles; }

    // Set before the worker runs. The automatic reconnect: asked after an abnormal loss
    // and by a data context's reconnect request; empty: nothing is scheduled.
    std::function<void(RadioWorker&, const std::string& mac)> schedule_reconnect;
    std::function<void(RadioWorker&, const std::string& mac)> cancel_pending_reconnect;
    // A data context found the link of `client` dead; empty: `schedule_reconnect` is asked.
    std::function<void(RadioWorker&, const std::string& mac, const void* client)> reconnect_request;
    // A dongle became free: devices that used up their attempts get a fresh budget.
    std::function<void(RadioWorker&)> retry_pending_reconnects;
    // Prepares each new device client before it connects (the capture seam).
    std::function<void(RadioWorker&, vorlix::Vorlix&)> prepare_client;

private:
    DeviceTable _devices;
    const ConnectionTiming _timing;
    const std::shared_ptr<DongleSeam> _dongles;
};

// Handler of "connect" (main loop).
asio::awaitable<void> do_connect(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, QueueMessage cmd);
// The connect sequence (device-client loop); answers its command itself unless superseded.
asio::awaitable<void> do_connect_inner(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, QueueMessage cmd,
                                       int64_t epoch);
// Tears a device's connection down; `disconnect_client` true for a user disconnect. With
// `lost_client` (the client whose link was reported lost) an abnormal clean-up skips
// unless that client is still the registered one: a late loss report of an old link
// never tears down a newer connection of the device.
asio::awaitable<void> cleanup_device(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac,
                                     bool disconnect_client = false, const void* lost_client = nullptr);
// The device's data loop over `ctx`, the context of the connection it was started for; it
// restarts after a failure only while that context is still the registered one. Its
// messages pass `hold` (the connection's, see publish_hold.h) when given.
asio::awaitable<void> device_data_loop(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac,
                                       std::shared_ptr<DeviceSessionDataCtx> ctx,
                                       std::shared_ptr<PublishHold> hold = nullptr);

// The link-loss callback handed to `client` of one connection.
vorlix::Vorlix::DisconnectCallback make_link_loss_callback(std::weak_ptr<ConnectionCore> core, RadioWorker& worker,
                                                           std::string mac, const vorlix::Vorlix* client);
// Forwards the link's connection-parameter reports as "device_info_update"; nothing
// when the link makes none (native backend).
void attach_link_param_listener(RadioWorker& worker, const std::string& mac,
                                const std::shared_ptr<vorlix::Vorlix>& client);
// Closes a client within `limit`, ignoring every failure and the time limit.
asio::awaitable<void> close_client_within(std::shared_ptr<vorlix::Vorlix> client, std::chrono::milliseconds limit);

// Fills "connect", the clean-up, the connected-device list and the forced link drop. With
// no `prepare_client` set, each client records its capture through the kit's recorder,
// whose failures reach the application as the device's "error" messages.
void install_connection_handlers(WorkerHandlers& handlers, std::shared_ptr<ConnectionCore> core);

}  // namespace sensor
