/*
 * Wraps the client class's connect so that a successful connect is followed by a request for the
 * throughput preset. Installation runs once from apply; afterwards each call of the replaced
 * connect goes through patched_connect into _set_high_throughput. That function looks up device,
 * preset and request in turn, and gives up with false at the first one it cannot get.
 */
#include "sensor/base/link_tuning/link_tuning.h"

#include <exception>

namespace sensor::link_tuning {
namespace {

void log(Platform& platform, std::string_view message) { platform.log_debug(kLoggerName, message); }

// Rethrows to reach the message, so `error` must not be null.
std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

void apply(std::shared_ptr<Platform> platform) {
    try {
        _try_patch_connect(platform);
    } catch (...) {
        // Building or logging the message can throw too; this inner try keeps that from leaving
        // apply.
        try {
            log(*platform, "Failed to apply WinRT high-throughput patch: " + failure_text(std::current_exception()));
        } catch (...) {
        }
    }
}

void _try_patch_connect(const std::shared_ptr<Platform>& platform) {
    if (platform->os_name() != "Windows") return;
    ClientClass* client_class = nullptr;
    try {
        client_class = &platform->client_class();
    } catch (...) {
        log(*platform, "rudiz WinRT backend not available: " + failure_text(std::current_exception()));
        return;
    }
    // Without this check a second apply would wrap the wrapper, and one connect would make two
    // requests.
    if (client_class->high_throughput_patched()) return;
    ConnectOperation wrapped = client_class->connect();
    // Weak: the class usually belongs to the platform, which must not keep itself alive.
    std::weak_ptr<Platform> weak = platform;
    client_class->set_connect([weak, wrapped](NativeClient& self) {
        auto alive = weak.lock();
        // Once the platform is gone, connect still works but makes no request.
        return alive ? patched_connect(std::move(alive), wrapped, self) : wrapped(self);
    });
    // Set only after set_connect succeeded, so a throw there leaves the class unmarked and a later
    // apply can try again.
    client_class->set_high_throughput_patched();
    log(*platform, "Applied bleak WinRT high-throughput patch");
}

// Takes `platform` and `wrapped` by value: the coroutine frame then owns them while the connect is
// suspended.
asio::awaitable<void> patched_connect(std::shared_ptr<Platform> platform, ConnectOperation wrapped, NativeClient& self) {
    // A failed connect passes to the caller unchanged, and no request is made.
    co_await wrapped(self);
    _set_high_throughput(*platform, self);
}

bool _set_high_throughput(Platform& platform, NativeClient& backend) {
    if (platform.os_name() != "Windows") return false;
    auto device = backend.requester();
    if (!device) return false;

    PreferredParametersClass* parameters = nullptr;
    try {
        parameters = &platform.preferred_parameters_class();
    } catch (...) {
        log(platform, "winrt BluetoothLEPreferredConnectionParameters not available: " +
                          failure_text(std::current_exception()));
        return false;
    }

    ObjectPtr preset;
    bool made = false;
    for (auto name : PRESET_NAMES) {
        try {
            auto factory = parameters->preset_member(name);
            if (!factory) continue;
            preset = factory();
            // Reached only when the factory returned. A null preset therefore also ends the
            // search: if "throughput_optimized" yields null, "ThroughputOptimized" is not tried
            // and the check below returns false.
            made = true;
            break;
        } catch (...) {
            // a failing factory moves on to the next name, without a message
        }
    }
    if (!made || !preset) {
        log(platform, "BluetoothLEPreferredConnectionParameters.throughput_optimized not found");
        return false;
    }

    RequestOperation request;
    for (auto name : REQUEST_ATTR_CANDIDATES) {
        try {
            request = device->request_member(name);
        } catch (...) {
            request = nullptr;  // a member that cannot be read counts as absent
        }
        if (request) break;  // used even if calling it fails: the next name is not tried
    }
    if (!request) {
        log(platform, "BluetoothLEDevice.request_preferred_connection_parameters not found");
        return false;
    }

    // Covers both making the request and storing its object; a throw from either is logged and
    // becomes false, so the finished connect stands.
    try {
        backend.set_high_throughput_request(request(preset));
    } catch (...) {
        log(platform, "Failed to request high-throughput connection parameters: " +
                          failure_text(std::current_exception()));
        return false;
    }
    log(platform, "Requested WinRT high-throughput connection parameters");
    return true;
}

}  // namespace sensor::link_tuning
