// The Windows Runtime side of link tuning (built on Windows only).
#include "sensor/base/link_tuning/link_tuning_windows.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace sensor::link_tuning {
namespace {

class RuntimePreferredParameters : public PreferredParametersClass {
public:
    // The projection offers the preset under its runtime name only.
    PresetFactory preset_member(std::string_view name) override {
        if (name != "ThroughputOptimized") return {};
        return [] { return std::make_shared<Held<bt::BluetoothLEPreferredConnectionParameters>>(
                        bt::BluetoothLEPreferredConnectionParameters::ThroughputOptimized()); };
    }
};

class WindowsPlatform : public Platform {
public:
    std::string os_name() const override { return "Windows"; }

    ClientClass& client_class() override {
        // The native Windows GATT client registers its class here when it is built in.
        throw std::runtime_error("no native Windows GATT client class in this build");
    }

    PreferredParametersClass& preferred_parameters_class() override { return _parameters; }

    void log_debug(std::string_view logger, std::string_view message) override {
        std::string line = std::string(logger) + ": " + std::string(message) + "\n";
        ::OutputDebugStringA(line.c_str());
    }

private:
    RuntimePreferredParameters _parameters;
};

}  // namespace

std::shared_ptr<Platform> windows_platform() {
    static auto platform = std::make_shared<WindowsPlatform>();
    return platform;
}

}  // namespace sensor::link_tuning
