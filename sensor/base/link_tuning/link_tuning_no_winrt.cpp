// The Windows platform of a build without C++/WinRT (mingw-w64 has no projection headers).
// There is no native Windows client either, so applying the tuning finds no client class,
// says why at debug level and changes nothing, as the MSVC build does without that client.
#include "sensor/base/link_tuning/link_tuning.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace sensor::link_tuning {
namespace {

class NoRuntimePlatform : public Platform {
public:
    std::string os_name() const override { return "Windows"; }

    ClientClass& client_class() override {
        throw std::runtime_error("no native Windows GATT client class in this build");
    }

    PreferredParametersClass& preferred_parameters_class() override {
        throw std::runtime_error("no Windows Runtime projection in this build");
    }

    void log_debug(std::string_view logger, std::string_view message) override {
        const std::string line = std::string(logger) + ": " + std::string(message) + "\n";
        ::OutputDebugStringA(line.c_str());
    }
};

}  // namespace

std::shared_ptr<Platform> windows_platform() {
    static auto* platform = new std::shared_ptr<Platform>(std::make_shared<NoRuntimePlatform>());
    return *platform;
}

}  // namespace sensor::link_tuning
