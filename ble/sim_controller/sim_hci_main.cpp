// kelvana_sim_hci: a simulated BLE controller speaking H4, advertising the simulated
// sensors of a scenario and serving their GATT, so a host can connect and stream from them.
//   kelvana_sim_hci --unix /tmp/hci.sock [--scenario mixed]   serves hosts one after another
//   kelvana_sim_hci --pty                                     prints the pty's path
// Prints "ready <path>" once a host can connect.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ble/sim/scenario.h"
#include "ble/sim_controller/controller_link.h"
#include "ble/sim_controller/scenario_sensors.h"
#include "ble/sim_controller/unix_server.h"

using namespace ble::sim;

namespace {
void serve(int fd, const SimControllerOptions& options, const ScenarioSensors& sensors) {
    ControllerLink link(fd, options);
    for (const auto& a : sensors.advertisers()) link.controller().add_advertiser(a);
    const auto gatt = serve_sensors(link.controller(), sensors.sensors());
    while (!link.host_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated BLE controller over H4"};
    std::string unix_path;
    bool pty = false;
    std::string scenario = "mixed";
    SimControllerOptions options;
    bool no_ext_create = false;
    app.add_option("--unix", unix_path, "listen on this unix socket");
    app.add_flag("--pty", pty, "serve one host on a new pty");
    std::string names;
    for (const auto name : scenario_names()) names += (names.empty() ? "" : ", ") + std::string(name);
    app.add_option("--scenario", scenario, "simulated sensors to advertise and serve: " + names)->capture_default_str();
    app.add_flag("--malformed-ext-features", options.malformed_extended_features,
                 "answer Read Local Extended Features malformed");
    app.add_flag("--no-ext-create", no_ext_create, "do not claim LE Extended Create Connection");
    CLI11_PARSE(app, argc, argv);
    options.claims_extended_create_connection = !no_ext_create;
    if (unix_path.empty() == !pty) {
        std::cerr << "give exactly one of --unix PATH and --pty\n";
        return 2;
    }
    std::unique_ptr<ScenarioSensors> sensors;
    try {
        sensors = std::make_unique<ScenarioSensors>(scenario);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }

    if (pty) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::perror("pty");
            return 1;
        }
        std::cout << "ready " << ::ptsname(master) << std::endl;
        serve(master, options, *sensors);
        return 0;
    }

    try {
        // Set before "ready": whoever waits for it may stop the controller right after.
        static std::atomic<bool> stop{false};
        std::signal(SIGTERM, [](int) { stop = true; });
        std::signal(SIGINT, [](int) { stop = true; });
        UnixControllerServer server(unix_path, options, sensors->advertisers(), sensors->sensors());
        std::cout << "ready " << unix_path << std::endl;
        server.serve_until(stop);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
