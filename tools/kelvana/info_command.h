#pragma once
// `kelvana info FILE`: what a capture file recorded (device, duration, data kinds),
// read through the kit's public API.
#include <string>

#include "kelvana/bin_file_info.h"

namespace CLI {
class App;
}

namespace kelvana {

struct InfoCommandOptions {
    std::string capture;
};

CLI::App* add_info_command(CLI::App& app, InfoCommandOptions& options);
int run_info(const InfoCommandOptions& options);

// The lines `kelvana info` prints for one capture.
std::string describe_capture(const std::string& path, const sensor::BinFileInfo& info);

}  // namespace kelvana
