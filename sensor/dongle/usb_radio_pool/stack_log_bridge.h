#pragma once
// Forwards the log records of the radio components into the kit's logs: scan records to
// the controller channel, records naming a registered device to that device's log. The
// native layer's other records are dropped; the user-space host's go to the common log
// at one of four levels. Installing twice attaches one handler per logger.
#include <string_view>

#include "ble/stack_log/stack_log.h"

namespace sensor::usb_radio_pool {

using ble::ExternalLogging;
using ble::ExternalLogHandler;
using ble::ExternalLogRecord;

inline constexpr std::string_view SCAN_LOG_KEYWORDS[] = {"scan", "advertis", "discover"};

// "rudiz": at worker start, under both backends.
void patch_rudiz_scan_logging();
// "bumble" and "sensor.rudiz_bumble": once the user-space backend is first built.
void _patch_bumble_logging();

bool _record_scan_related(const ExternalLogRecord& record);
// The host's level as one of the kit's four: ERROR, WARNING, INFO, else DEBUG.
int bumble_level_to_kit(int levelno);

class _RudizScanToSdkHandler : public ExternalLogHandler {
public:
    static constexpr std::string_view MARKER = "_is_rudiz_scan_sdk_handler";
    void emit(const ExternalLogRecord& record) override;
    std::string_view marker() const override { return MARKER; }
};

class _BumbleToSdkHandler : public ExternalLogHandler {
public:
    static constexpr std::string_view MARKER = "_is_bumble_to_sdk_handler";
    void emit(const ExternalLogRecord& record) override;
    std::string_view marker() const override { return MARKER; }
};

}  // namespace sensor::usb_radio_pool
