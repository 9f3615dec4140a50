#pragma once
// Answers of the worker core for commands whose subsystem has not registered a handler:
// the protocol's texts for a device or feature that is not there. A worker without any
// radio backend thus still answers every request.
#include "sensor/worker/radio_worker/worker_handlers.h"

namespace sensor {

CommandHandler default_main_loop_handler(std::string_view type);
CommandHandler default_device_loop_handler(std::string_view type);
// A round that finds nothing: waits the period, then publishes an empty device list.
ScanHandler default_scan_handler(std::string_view message_type);

}  // namespace sensor
