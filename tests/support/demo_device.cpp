/*
 * Drives one sensor from connection to shutdown on two loops of its own, each with its own thread.
 * Connecting, commands and disconnecting run on the command loop while the caller blocks for the
 * result; the stream consumer runs on the data loop. Notifications pass through a raw queue shared
 * by the client and the data context, and come out as batches for the caller's callback.
 * Connecting must come first, because it creates the context that the later commands dereference.
 */
#include "tests/support/demo_device.h"

#include <stdexcept>

#include "sensor/capture/capture_recording/capture_recording.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "sensor/data_path/vorlix/vorlix.h"

namespace kelvana {

namespace gatt = sensor::vorlix::gatt;

namespace {

// Raw notifications a device may have waiting; as deep as the worker's result queues.
constexpr size_t kRawQueueSize = 2000;
constexpr size_t kParsedQueueSize = 2000;

}  // namespace

// The ZAQ service is looked up first, so an advertisement carrying both services counts as ZAQ.
std::optional<DeviceFamily> family_of(const ble::AdvertisementData& adv) {
    if (adv.find_service_data(gatt::SERVICE_GUID))
        return DeviceFamily{sensor::BLEChipType::ZAQ, gatt::ZAQ_CMD_NOTIFY_CHAR_UUID, gatt::ZAQ_DATA_NOTIFY_CHAR_UUID,
                            false};
    if (adv.find_service_data(gatt::RFSTAR_SERVICE_GUID))
        return DeviceFamily{sensor::BLEChipType::RFSTAR, gatt::RFSTAR_CMD_UUID, gatt::RFSTAR_DATA_UUID, true};
    return std::nullopt;
}

std::string advertised_name(const ble::DiscoveredDevice& found) {
    return found.adv.local_name.value_or(found.device.name.value_or(found.device.address));
}

// The pointer must hold an exception, since rethrowing a null one is undefined. The two named
// types are caught before the catch-all, which would otherwise take them.
std::string describe_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sensor::TimeoutError&) {
        return "timed out";
    } catch (const sensor::CancelledError&) {
        return "cancelled";
    } catch (...) {
        const std::string text = sensor::failure_text(error);
        return text.empty() ? "failed" : text;
    }
}

// The name and address are read from the member, as the parameter has already been moved from;
// this relies on the members' declaration order.
DemoDevice::DemoDevice(ble::DiscoveredDevice found, DeviceFamily family, std::shared_ptr<sensor::EventLoop> client_loop,
                       DemoLimits limits)
    : _found(std::move(found)),
      _family(std::move(family)),
      _name(advertised_name(_found)),
      _mac(_found.device.address),
      _limits(limits),
      _client_loop(std::move(client_loop)),
      _command_loop(sensor::EventLoop::create("command " + _mac)),
      _data_loop(sensor::EventLoop::create("data " + _mac)) {
    _command_thread = sensor::start_loop_thread(_command_loop, "DeviceCmd-" + _mac);
    _data_thread = sensor::start_loop_thread(_data_loop, "DeviceData-" + _mac);
}

// Closing comes before the loops stop, because the disconnect still has to run on the command
// loop.
DemoDevice::~DemoDevice() {
    close();
    for (auto* loop : {&_data_loop, &_command_loop}) (*loop)->stop();
    _data_thread.join_for(_limits.join);
    _command_thread.join_for(_limits.join);
}

// Blocks the calling thread, so it must not be called from the command loop's own thread, which
// would then wait for itself.
template <typename T>
T DemoDevice::await_on_command_loop(asio::awaitable<T> op) {
    return _command_loop->spawn(std::move(op)).get(_limits.operation);
}

void DemoDevice::connect(const std::string& capture_path, OnBatches on_batches) {
    _client = std::make_shared<sensor::vorlix::Vorlix>(_found.device, _family.cmd_char, _family.data_char,
                                                       _family.universal, &_command_loop->context(),
                                                       &_client_loop->context(), _family.chip, ble::ClientKwargs{}, _mac);
    // Recording and its path are set up before the link is opened below.
    sensor::capture_recording::install_capture_recording(*_client);
    _capture_path = capture_path;
    _client->_bin_export_path_hint = capture_path;

    auto raw = std::make_shared<sensor::RawQueue>(kRawQueueSize);
    // The callback holds its own share of the flag, so it can still set it after this object is
    // gone.
    await_on_command_loop(_client->connect([lost = _link_lost](ble::GattClient*) { *lost = true; }, raw));

    _ctx = sensor::DeviceSessionDataCtx::create(std::make_shared<sensor::VorlixDeviceClient>(_client), _mac, raw, {},
                                                _limits.data_ctx);
    // Every stop and the close end the capture at this path.
    _ctx->set_data_log_export(true, capture_path);
    auto parsed = std::make_shared<sensor::ParsedQueue>(kParsedQueueSize);
    sensor::DataCallback deliver = [on_batches = std::move(on_batches)](const std::vector<sensor::SignalBatchPtr>& batches) {
        on_batches(batches);
    };
    // The universal consumer must run before the first command: it carries the responses.
    _consumer = _data_loop->spawn(_family.universal ? _ctx->_processUniversalData(parsed, std::move(deliver), {})
                                                    : _ctx->_process_data(parsed, std::move(deliver), {}));
}

// A false result becomes an exception here; other failures reach the caller through the awaited
// future.
void DemoDevice::init(int package_count) {
    if (!await_on_command_loop(_ctx->init(package_count)))
        throw std::runtime_error("another initialisation is running");
}

void DemoDevice::start() { await_on_command_loop(_ctx->start_streaming()); }

void DemoDevice::stop() { await_on_command_loop(_ctx->stop_streaming()); }

// Only the first call does the work; later ones, including the destructor's, return nothing even
// if the first reported a problem.
std::optional<std::string> DemoDevice::close() {
    if (_closed) return std::nullopt;
    _closed = true;
    std::optional<std::string> problem;
    if (_ctx) {
        // A link the device ended: the capture says so before it is finalised.
        if (_link_lost->load() && _client) {
            // Failing to log the event must not keep the context and consumer from being closed.
            try {
                _client->log_bin_event("disconnect");
            } catch (...) {
            }
        }
        // The context is closed before the consumer is waited for, and that wait is bounded by the
        // join limit.
        _ctx->close();
        try {
            if (_consumer) _consumer->get(_limits.join);
        } catch (...) {
            problem = "data consumer: " + describe_failure(std::current_exception());
        }
    }
    // Skipped when connecting never got as far as a client, or when the link is already down.
    if (_client && _client->client() && _client->client()->is_connected()) {
        try {
            await_on_command_loop(_client->disconnect());
        } catch (...) {
            problem = "disconnect: " + describe_failure(std::current_exception());
        }
    }
    return problem;
}

}  // namespace kelvana
