// The connect sequence: from a scanned device to a registered, Ready connection.
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/core.h>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/vorlix_device_client.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_connection/connection_core.h"
#include "sensor/worker/worker_connection/connection_internal.h"
#include "sensor/worker/worker_connection/publish_hold.h"

namespace sensor {
namespace {
using namespace connection_detail;
namespace rw = radio_worker;

// The characteristics and chip type that go with an advertised service. do_connect_inner passes
// all four fields to the device client, and the chip type is also reported in the successful
// answer.
struct Family {
    BLEChipType chip;
    std::string_view cmd_char;
    std::string_view data_char;
    bool universal;
};

// The first family whose service is advertised with a value decides; ZAQ before RFSTAR.
std::optional<Family> family_of(const QueueMessage& service_data) {
    // A key with a null value counts as not advertised, and so does service data that is not an
    // object. With SERVICE_GUID null and RFSTAR_SERVICE_GUID set, the RFSTAR family is chosen.
    auto advertised = [&](std::string_view uuid) {
        if (!service_data.is_object()) return false;
        auto it = service_data.find(std::string(uuid));
        return it != service_data.end() && !it->is_null();
    };
    if (advertised(rw::SERVICE_GUID))
        return Family{BLEChipType::ZAQ, rw::ZAQ_CMD_NOTIFY_CHAR_UUID, rw::ZAQ_DATA_NOTIFY_CHAR_UUID, false};
    if (advertised(rw::RFSTAR_SERVICE_GUID))
        return Family{BLEChipType::RFSTAR, rw::RFSTAR_CMD_UUID, rw::RFSTAR_DATA_UUID, true};
    return std::nullopt;
}

// For failures found before a client exists: it only logs and answers, without clean-up. It does
// not return a dongle either, so a caller that already holds one must release it itself. The
// warning text must end in its own separator, because the address is appended directly.
void fail_fast(RadioWorker& worker, const QueueMessage& cmd, const std::string& mac, const std::string& warning,
               std::string_view answer, bool on_controller = false) {
    TraceLog::w(kTag, warning + mac, mac);
    if (on_controller) TraceLog::controller(kTag, warning + mac);
    worker.publish_command_result(cmd, false, std::string(answer));
}

// A user connect withdraws the user's disconnect intent and starts the attempt budget
// again; every connect leaves the record holding its command.
void refresh_reconnect_record(ConnectionCore& core, RadioWorker& worker, const std::string& mac,
                              const QueueMessage& cmd, bool is_reconnect) {
    if (!is_reconnect) worker.clear_user_disconnect_intent(mac);
    core.devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect) {
            entry.reconnect.emplace();
            entry.reconnect->cmd = cmd;
            return;
        }
        entry.reconnect->cmd = cmd;
        entry.reconnect->normal_disconnect = false;
        // A reconnect keeps the count, so repeated automatic attempts go on using up the same
        // budget; register_and_report sets it to zero once a link is registered.
        if (!is_reconnect) entry.reconnect->attempts = 0;
    });
}

// Waits while a clean-up of the device runs, at most longer than a clean-up can take.
asio::awaitable<void> wait_for_running_cleanup(ConnectionCore& core, RadioWorker& worker, const std::string& mac) {
    // The lock is only observed, never taken, so this wait does not keep a later clean-up from
    // starting.
    auto lock = worker.cleanup_lock(mac);
    if (!lock || !lock->locked()) co_return;
    TraceLog::i(kTag, "connect waits for in-flight cleanup: " + mac, mac);
    TraceLog::controller(kTag, "connect waits for in-flight cleanup: " + mac);
    const auto& timing = core.timing();
    // Rounds the division up so that the polls cover the whole limit, with at least one poll. For
    // example, a limit of 1010 ms with a poll of 100 ms gives (1010 + 99) / 100 = 11 polls.
    const auto polls = std::max<int64_t>(1, (timing.cleanup_wait_limit() + timing.cleanup_poll - std::chrono::milliseconds(1)) /
                                                timing.cleanup_poll);
    for (int64_t i = 0; i < polls; ++i) {
        if (!lock->locked()) co_return;
        co_await async_sleep(timing.cleanup_poll);
    }
    // The loop tests the lock before each sleep, so this catches a clean-up that ended during the
    // last one and avoids a false timeout warning.
    if (!lock->locked()) co_return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.cleanup_wait_limit()).count();
    TraceLog::w(kTag, fmt::format("connect cleanup wait timeout ({}s), proceeding: {}", seconds, mac), mac);
}

// What the sequence built before its client connect.
struct Attempt {
    // do_connect_inner fills this and keeps it in its own frame while it awaits connect_client,
    // which is why the coroutines below can take it by const reference. Work that outlives the
    // sequence must copy what it needs, such as the shared client pointer.
    std::string mac;
    QueueMessage cmd;
    int64_t epoch = 0;
    bool is_reconnect = false;
    Family family;
    std::optional<std::string> dongle_spec;
    std::optional<std::string> bin_export_path;
    std::shared_ptr<vorlix::Vorlix> client;
    std::shared_ptr<RawQueue> raw_queue;
};

// A failure of this attempt's own link: the client is closed (it may have come up part
// way), then, while the attempt is current, the device is cleaned up, the dongle returned
// and the command answered with `answer`.
asio::awaitable<void> fail_after_client_connect(std::shared_ptr<ConnectionCore> core, RadioWorker& worker,
                                                const Attempt& attempt, std::string answer) {
    // The epoch is tested only after this wait, because a timeout or a newer connect may raise it
    // meanwhile. A stale attempt then leaves without touching the device, the dongle or the
    // command; after a timeout, for instance, do_connect cleans up and answers itself.
    co_await close_client_within(attempt.client, core->timing().abandoned_client_close);
    if (!core->devices().epoch_is(attempt.mac, attempt.epoch)) co_return;
    co_await cleanup_device(core, worker, attempt.mac, false);
    core->dongles().release(attempt.mac);
    worker.publish_command_result(attempt.cmd, false, std::move(answer));
}

// Registers the connection and reports it Ready (steps after a current, live link).
asio::awaitable<void> register_and_report(std::shared_ptr<ConnectionCore> core, RadioWorker& worker,
                                          const Attempt& attempt) {
    // Order matters from here: register under the epoch test, store the session context, start the
    // data loop, report "Connected", then "Ready", and answer the command last.
    const std::string& mac = attempt.mac;
    // The epoch test and the registration are one step: a disconnect that makes this
    // connect stale in between must not see it registered afterwards.
    const bool registered = core->devices().update(mac, [&](DeviceEntry& entry) {
        if (entry.connect_epoch != attempt.epoch) return false;
        entry.client = attempt.client;
        entry.raw_queue = attempt.raw_queue;
        entry.state = "Connected";
        entry.registered_order = core->devices().next_registration_order();
        if (entry.reconnect) entry.reconnect->attempts = 0;
        return true;
    });
    // A stale attempt closes its own client and publishes no answer; the device entry was left as
    // it was.
    if (!registered) {
        TraceLog::w(kTag, "Stale connect completed for " + mac + ", tearing down", mac);
        co_await close_client_within(attempt.client, core->timing().abandoned_client_close);
        co_return;
    }

    // The request goes into the session context, which the core's own device entry holds. A strong
    // pointer here would close a cycle and keep the core alive.
    std::weak_ptr<ConnectionCore> weak_core = core;
    RadioWorker* worker_ptr = &worker;
    // Only the address is kept, as an identity to hand on; it does not keep the client alive and
    // must not be dereferenced.
    const void* client_id = attempt.client.get();
    ReconnectRequest reconnect_request = [weak_core, worker_ptr, mac, client_id] {
        auto c = weak_core.lock();
        if (!c) return;
        // The hook that takes the client's identity is preferred; schedule_reconnect is the
        // fallback and learns only the address of the device. With neither set, the request does
        // nothing.
        if (c->reconnect_request) c->reconnect_request(*worker_ptr, mac, client_id);
        else if (c->schedule_reconnect) c->schedule_reconnect(*worker_ptr, mac);
    };
    auto ctx = DeviceSessionDataCtx::create(std::make_shared<VorlixDeviceClient>(attempt.client), mac,
                                            attempt.raw_queue, std::move(reconnect_request),
                                            core->timing().data_ctx_clock);
    if (attempt.bin_export_path) ctx->set_data_log_export(true, attempt.bin_export_path);
    ctx->on_device_info_changed = [worker_ptr, mac](const nlohmann::ordered_json& fields) {
        worker_ptr->publish("device_info_update", QueueMessage{{"device_mac", mac}, {"fields", fields}});
    };
    // The entry and the data loop share this one hold, so whoever reaches the device through its
    // entry acts on the same object the loop uses.
    auto publish_hold = std::make_shared<PublishHold>(worker);
    core->devices().update(mac, [&](DeviceEntry& entry) {
        entry.data_ctx = ctx;
        entry.publish_hold = publish_hold;
    });

    attach_link_param_listener(worker, mac, attempt.client);
    // The context and the hold are already in the device entry when the loop is spawned, so a
    // clean-up can find them from the loop's first step on.
    worker.device_data_loop(mac)->spawn(device_data_loop(core, worker, mac, ctx, publish_hold));
    publish_state(worker, mac, "Connected");

    if (attempt.is_reconnect) {
        TraceLog::d(kTag, "reconnect settle " + py_float_repr(core->timing().reconnect_settle.count() / 1000.0) +
                             "s before Ready: " + mac, mac);
        co_await async_sleep(core->timing().reconnect_settle);
        // The link may be lost during the sleep, so the entry is read afresh. If the device is
        // gone or no longer "Connected", the sequence ends with neither "Ready" nor a command
        // result.
        auto entry = core->devices().get(mac);
        if (!entry || !entry->client || entry->state != "Connected") {
            TraceLog::i(kTag, "reconnect settle aborted, device gone: " + mac, mac);
            TraceLog::controller(kTag, "reconnect settle aborted, device gone: " + mac);
            co_return;
        }
    }
    publish_state(worker, mac, "Ready");
    TraceLog::d(kTag, "connect success, publishing result: " + mac, mac);
    worker.publish_command_result(attempt.cmd, true, true,
                                  QueueMessage{{"chip_type", static_cast<int>(attempt.family.chip)}});
}

// From the client connect on. Every way out that leaves the client unregistered closes it.
asio::awaitable<void> connect_client(std::shared_ptr<ConnectionCore> core, RadioWorker& worker,
                                     const Attempt& attempt) {
    const std::string& mac = attempt.mac;
    // The callback carries this client's address to cleanup_device, so a loss reported late can be
    // told apart from the link of a newer client for the same device.
    auto on_link_lost = make_link_loss_callback(core, worker, mac, attempt.client.get());
    const double started = worker.monotonic();
    std::exception_ptr connect_failure;
    try {
        // The queue passed here is the one register_and_report later gives to the session context,
        // so both ends work on the same data.
        co_await attempt.client->connect(std::move(on_link_lost), attempt.raw_queue);
        const double elapsed_ms = (worker.monotonic() - started) * 1000.0;
        TraceLog::d(kTag, fmt::format("vorlix.connect returned: {} ({:.0f}ms)", mac, elapsed_ms), mac);
        // Remembers the topology value of the dongle that worked, looked up by its spec. A spec
        // missing from the map leaves the earlier affinity unchanged.
        if (attempt.dongle_spec) {
            const auto topology = worker.spec_topology();
            if (auto it = topology.find(*attempt.dongle_spec); it != topology.end())
                core->devices().update(mac, [&](DeviceEntry& entry) { entry.dongle_affinity = it->second; });
        }
    } catch (...) {
        // A cancellation is not a connect failure: it passes up to do_connect_inner, which closes
        // the client, and do_connect decides on the answer.
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, "vorlix.connect failed: " + mac, mac);
        connect_failure = std::current_exception();
    }
    // co_await is not allowed inside a catch handler, so the failure is carried out of it and the
    // clean-up runs here.
    if (connect_failure) {
        co_await fail_after_client_connect(core, worker, attempt, failure_text(connect_failure));
        co_return;
    }

    // A connect that returns without throwing is not proof of a link: it may already have dropped,
    // so the link itself is asked.
    ble::GattClient* link = attempt.client->client();
    if (!link || !link->is_connected()) {
        co_await fail_after_client_connect(core, worker, attempt, "Connection failed");
        co_return;
    }
    // An early way out for a stale attempt. The deciding test is the one inside the registration
    // update, since the epoch can still change after this line.
    if (!core->devices().epoch_is(mac, attempt.epoch)) {
        TraceLog::w(kTag, "Stale connect completed for " + mac + ", tearing down", mac);
        co_await close_client_within(attempt.client, core->timing().abandoned_client_close);
        co_return;
    }
    co_await register_and_report(core, worker, attempt);
}
}  // namespace

// Runs on the device-client loop, spawned by do_connect under its time limit. Expected failures
// are answered here or in the steps below; an exception or cancellation that leaves this coroutine
// is cleaned up and answered by do_connect, so it must not be answered here as well.
asio::awaitable<void> do_connect_inner(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, QueueMessage cmd,
                                       int64_t epoch) {
    Attempt attempt;
    attempt.mac = required_text(cmd, "device_mac");
    // The returned text is not used; the call stands here so that a command without an address is
    // turned down before the reconnect record is touched.
    required_text(cmd, "device_address");
    attempt.epoch = epoch;
    attempt.is_reconnect = command_fields::flag(cmd, "_is_reconnect", false);
    const std::string& mac = attempt.mac;
    // Done ahead of the checks below, so the record holds this command even when the attempt fails
    // fast.
    refresh_reconnect_record(*core, worker, mac, cmd, attempt.is_reconnect);

    auto command_loop = worker.device_command_loop(mac);
    auto data_loop = worker.device_data_loop(mac);
    auto client_loop = worker.ensure_vorlix_loop();
    if (!command_loop || !data_loop || !client_loop) {
        fail_fast(worker, cmd, mac, "connect failed fast: event loops not initialized: ", "Event loops not initialized");
        co_return;
    }
    auto family = family_of(command_fields::raw(cmd, "service_data"));
    if (!family) {
        fail_fast(worker, cmd, mac, "connect failed fast: invalid device service uuid: ", "Invalid device service uuid");
        co_return;
    }
    attempt.family = *family;
    auto entry = core->devices().get(mac);
    if (!entry || !entry->scanned) {
        fail_fast(worker, cmd, mac, "connect failed fast: device not found in scanned devices: ",
                  "Device not found in scanned devices");
        co_return;
    }
    // Waiting comes before the dongle is assigned, so no dongle is tied up while an earlier
    // clean-up of the device finishes.
    co_await wait_for_running_cleanup(*core, worker, mac);

    DongleSeam& dongles = core->dongles();
    DongleSeam::Assignment dongle = dongles.assign(mac);
    // Only the user-space backend needs a dongle of its own. When none is free at once, the second
    // try waits for the one used by scanning; a result still without a spec ends the connect.
    if (dongles.user_space() && !dongle.spec) dongle = co_await dongles.wait_scan_dongle_release(mac);
    if (dongles.user_space() && !dongle.spec) {
        fail_fast(worker, cmd, mac, "connect failed fast: no free BLE dongle: ", "No free BLE dongle", true);
        co_return;
    }
    // The link runs on the device-client loop with the native backend, and on the assigned
    // dongle's own loop with the user-space one. The spec can be dereferenced below because the
    // check above has returned when it is missing.
    asio::io_context* link_loop = &client_loop->context();
    if (dongles.user_space()) {
        link_loop = dongles.loop_of(*dongle.spec);
        if (!link_loop) {
            TraceLog::w(kTag, "connect failed fast: dongle loop unavailable: " + mac + ", spec=" + *dongle.spec, mac);
            // The dongle is already assigned at this point, so it has to be given back here;
            // fail_fast would not do that.
            dongles.release(mac);
            worker.publish_command_result(cmd, false, "Dongle loop unavailable");
            co_return;
        }
    }
    attempt.dongle_spec = dongle.spec;

    attempt.raw_queue = std::make_shared<RawQueue>(kRawQueueCapacity);
    // The client gets two contexts: the device's command loop and the loop that carries the link.
    // Without dongle arguments, default client arguments are used.
    attempt.client = std::make_shared<vorlix::Vorlix>(
        *entry->scanned, std::string(family->cmd_char), std::string(family->data_char), family->universal,
        &command_loop->context(), link_loop, family->chip, dongle.kwargs.value_or(ble::ClientKwargs{}), mac);
    // Timings and the prepare hook are applied before connect_client starts, so they are in force
    // for the connect itself.
    if (core->timing().client_timings) attempt.client->set_timings(*core->timing().client_timings);
    if (core->prepare_client) core->prepare_client(worker, *attempt.client);
    if (auto path = command_fields::text(cmd, "bin_export_path"); path && !path->empty()) {
        attempt.bin_export_path = *path;
        attempt.client->_bin_export_path_hint = *path;
    }
    // Moved only now, because the export path above is still read from cmd. From here on the
    // command is reached through attempt.cmd.
    attempt.cmd = std::move(cmd);

    // A failure or cancellation past this point may leave a link up at the radio that
    // nobody else knows of: close it, without waiting, on the link's own loop.
    std::exception_ptr escaped;
    try {
        co_await connect_client(core, worker, attempt);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped) {
        // The spawned coroutine owns its copy of the client pointer, so the client outlives this
        // frame until the close ends or reaches its limit. Not awaiting it matters after a
        // cancellation, when this sequence should end promptly. The exception is then passed on
        // for do_connect to handle.
        asio::co_spawn(*link_loop, close_client_within(attempt.client, core->timing().abandoned_client_close),
                       asio::detached);
        std::rethrow_exception(escaped);
    }
}

}  // namespace sensor
