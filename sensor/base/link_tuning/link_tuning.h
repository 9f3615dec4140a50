#pragma once
// Link tuning: on Windows, after every successful native connect, ask the operating system
// for its throughput-optimised connection-parameter preset, so that high sample rates fit
// the link. `apply` installs this once per process by wrapping the native client class's
// connect; a failed or skipped request never fails a connect.
//
// What it needs of Windows sits behind the interfaces below, so that every decision and
// message is the same, and tested, on any system; link_tuning_windows.cpp binds them to the
// Windows Runtime. Messages go to the platform's debug log under kLoggerName, not to the
// kit's TraceLog.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sensor::link_tuning {

inline constexpr const char* kLoggerName = "sensor.link_tuning";

// Names the request operation is looked up under on the device object, in this order.
inline constexpr std::string_view REQUEST_ATTR_CANDIDATES[] = {"request_preferred_connection_parameters",
                                                               "RequestPreferredConnectionParameters"};
// Names of the preset factory on the preferred-parameters class, in this order.
inline constexpr std::string_view PRESET_NAMES[] = {"throughput_optimized", "ThroughputOptimized"};

// Anything the runtime hands back (a preset, a request); null stands for none.
class RuntimeObject {
public:
    virtual ~RuntimeObject() = default;
};
using ObjectPtr = std::shared_ptr<RuntimeObject>;

// A member looked up by name; empty when the object has no such member. Calls throw on failure.
using PresetFactory = std::function<ObjectPtr()>;
using RequestOperation = std::function<ObjectPtr(const ObjectPtr& preset)>;

// The operating system's device object of a connected peer.
class DeviceObject {
public:
    virtual ~DeviceObject() = default;
    virtual RequestOperation request_member(std::string_view name) = 0;
};

// One object of the native Windows client class.
class NativeClient {
public:
    virtual ~NativeClient() = default;
    // The device object the client keeps while connected; null when absent or none.
    virtual std::shared_ptr<DeviceObject> requester() = 0;
    // Keeps the request object for the client's life; may throw.
    virtual void set_high_throughput_request(ObjectPtr request) = 0;
};

using ConnectOperation = std::function<asio::awaitable<void>(NativeClient& self)>;

// The native client class: its connect operation, replaceable for every object of the class.
class ClientClass {
public:
    virtual ~ClientClass() = default;
    virtual bool high_throughput_patched() const = 0;
    virtual void set_high_throughput_patched() = 0;
    virtual ConnectOperation connect() const = 0;
    virtual void set_connect(ConnectOperation connect) = 0;
};

// The preferred-connection-parameters class of the runtime's Bluetooth namespace.
class PreferredParametersClass {
public:
    virtual ~PreferredParametersClass() = default;
    virtual PresetFactory preset_member(std::string_view name) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual std::string os_name() const = 0;
    // Each throws when the class cannot be looked up, with the reason as its message.
    virtual ClientClass& client_class() = 0;
    virtual PreferredParametersClass& preferred_parameters_class() = 0;
    virtual void log_debug(std::string_view logger, std::string_view message) = 0;
};

// Installs the wrapper on Windows, once; never lets a failure out.
void apply(std::shared_ptr<Platform> platform);
// Installs the wrapper once (the steps of `apply` without its catch-all).
void _try_patch_connect(const std::shared_ptr<Platform>& platform);
// The wrapper: the wrapped connect, then one request on the connected client.
asio::awaitable<void> patched_connect(std::shared_ptr<Platform> platform, ConnectOperation wrapped, NativeClient& self);
// Requests the preset on one connected client; true when the request was made.
bool _set_high_throughput(Platform& platform, NativeClient& backend);

#ifdef _WIN32
// The Windows Runtime binding.
std::shared_ptr<Platform> windows_platform();
#endif

}  // namespace sensor::link_tuning
