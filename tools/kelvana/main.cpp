// kelvana: the kit's command-line tool.
#include "sensor/version.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

int main(int argc, char** argv) {
    CLI::App app{"kelvana: wearable biosignal sensor kit"};
    app.require_subcommand(0, 1);
    auto* version = app.add_subcommand("version", "print the kit's version");
    auto* demo = app.add_subcommand("demo", "run the kit's demo on the simulated sensors");
    CLI11_PARSE(app, argc, argv);

    if (version->parsed() || demo->parsed() || app.get_subcommands().empty()) {
        fmt::print("kelvana {}\n", sensor::kSdkVersion);
    }
    return 0;
}
