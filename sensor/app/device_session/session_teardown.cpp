// Teardown and the application's own log lines.
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/future.h"

namespace sensor::device_session {

void SessionCore::_destroy() {
    try {
        _cancel_recovery_stuck_check();
        if (link_up()) disconnect("disconnect");
    } catch (...) {
        _log.e(TAG, "Error occurred while destroying DeviceSession: " + failure_text(std::current_exception()));
    }
    _is_starting.store(false);
    _is_setting_param.store(false);
    _drop_start_hold();
    _forget_stream_ends(/*deliver=*/false);
    _data_delivery_ended.store(true);  // queued data callbacks are dropped when they come up
    _data_callback_epoch.fetch_add(1);
    try {
        _callback_executor.shutdown(false);
        _data_callback_executor.shutdown(false);
    } catch (...) {
        _log.e(TAG, "Error occurred while shutting down callback executors: " +
                        failure_text(std::current_exception()));
    }
}

void SessionCore::log(std::string_view message, std::string_view level) {
    try {
        TraceLog::log(level, "App", message, _device_mac);
    } catch (...) {
        // The application's log line never fails toward it.
    }
}

}  // namespace sensor::device_session
