#pragma once
// DeviceHub: the kit's entry object. It scans for devices, keeps one DeviceSession per
// device MAC, starts and stops the data of several devices with one aligned request,
// applies the log settings in both processes, checks the USB dongle setup and shuts the
// kit down. The worker process that does all radio work starts on first need (a scan or
// a group start or stop, a replay).
//
// Threading: every operation runs on the calling thread. The device-found callback runs on
// the hub's own pool of two threads, never on the thread that delivers the worker's
// messages, so it may call any operation (the blocking scan included). Blocking operations
// wait at most their time limit.
#include "kelvana/export.h"
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvana/bin_file_info.h"
#include "kelvana/ble_device.h"
#include "kelvana/device_session.h"

namespace sensor {

namespace device_hub {
class HubCore;
struct HubAccess;
}  // namespace device_hub

class KELVANA_API DeviceHub {
public:
    using DeviceFoundCallback = std::function<void(const std::vector<sensor::BLEDevice>& devices)>;
    using EnableCallback = std::function<void(bool enabled)>;
    // MAC text -> whether that device started (or stopped); one entry per distinct MAC listed.
    using GroupResult = std::map<std::string, bool>;

    static constexpr double kMultiStartTimeout = 30.0;  // seconds
    static constexpr double kMultiStopTimeout = 10.0;   // seconds
    static constexpr int kMaxDelayDispersionMs = 5;     // negative switches the check off
    static constexpr int kMaxAttempts = 3;

    // The process's one hub (created on first use, never destroyed).
    static DeviceHub& instance();

    // Created by the kit only (see sensor/app/device_hub/hub_core.h).
    struct Key {
    private:
        Key() = default;
        friend struct device_hub::HubAccess;
    };
    DeviceHub(Key, std::shared_ptr<device_hub::HubCore> core);
    // Stops nothing: terminate() is the one shut-down path.
    ~DeviceHub();
    DeviceHub(const DeviceHub&) = delete;
    DeviceHub& operator=(const DeviceHub&) = delete;

    // ---- queries and callbacks ---------------------------------------------------------
    bool isScanning() const;
    bool isEnable() const { return true; }
    bool hasDeviceFoundCallback() const;
    // Called with the devices of each continuous-scan round; empty removes it.
    void setOnDeviceFoundCallback(DeviceFoundCallback callback);
    // Stored only; Bluetooth always counts as enabled.
    void setOnEnableCallback(EnableCallback callback);
    // "rudiz" (native backend) until the worker names its backend, e.g. "bumble".
    std::string getBLEBackendName() const;
    std::string getVersion() const;

    // ---- scanning ----------------------------------------------------------------------
    // One scan round of `periodMs`; the devices found (their sessions exist once this
    // returns), or an empty list when no answer came within 10 s plus the period.
    std::vector<sensor::BLEDevice> scan(int periodMs);
    std::future<std::vector<sensor::BLEDevice>> asyncScan(int periodMs);
    // Why the latest one-shot scan (scan or asyncScan) to end came back empty because it
    // failed: the radio's reason (e.g. "scan_once failed: connect /tmp/hci.sock: No such
    // file or directory"), "no answer from the worker within 15 s", "Worker process ended:
    // ...", "Worker process could not be started: ..." or the shut-down. Absent before any
    // scan and after a scan whose round ran, what it found or not. Continuous scans leave it
    // as it is.
    std::optional<std::string> lastScanError() const;
    // Scans round after round until stopScan, reporting each round's named devices to the
    // device-found callback. True; a call while scanning keeps the running period. False,
    // and no scan, for a period of 0 or less.
    bool startScan(int periodMs);
    void stopScan();

    // ---- the session registry (one session per exact MAC text, never removed) -------------
    DeviceSessionPtr requireSensor(const sensor::BLEDevice& device);
    DeviceSessionPtr getSensor(const std::string& deviceMac) const;  // null when unknown
    std::vector<DeviceSessionPtr> getConnectedSensors() const;        // Connected or Ready
    std::vector<sensor::BLEDevice> getConnectedDevices() const;

    // ---- several devices at once --------------------------------------------------------
    // Every listed session must be Ready, initialised and not busy; others are false. The
    // start is retried while the first-packet delays spread more than `maxDelayDispersionMs`
    // (negative: no limit), up to `maxAttempts` starts in all; `timeout` (seconds) bounds the
    // wait for the answer. A device that did not start is false here, and its session's
    // error callback says why, e.g. "multiStartDataNotification failed: first packet delay
    // dispersion 13ms > 5ms". The same holds for the stop.
    GroupResult multiStartDataNotification(const std::vector<DeviceSessionPtr>& sensors,
                                           double timeout = kMultiStartTimeout,
                                           int maxDelayDispersionMs = kMaxDelayDispersionMs,
                                           int maxAttempts = kMaxAttempts);
    std::future<GroupResult> asyncMultiStartDataNotification(std::vector<DeviceSessionPtr> sensors,
                                                             double timeout = kMultiStartTimeout,
                                                             int maxDelayDispersionMs = kMaxDelayDispersionMs,
                                                             int maxAttempts = kMaxAttempts);
    GroupResult multiStopDataNotification(const std::vector<DeviceSessionPtr>& sensors,
                                          double timeout = kMultiStopTimeout);
    std::future<GroupResult> asyncMultiStopDataNotification(std::vector<DeviceSessionPtr> sensors,
                                                            double timeout = kMultiStopTimeout);

    // ---- capture files ----------------------------------------------------------------------
    // Read on the calling thread; needs no worker. Absent for an empty path, a path that
    // is not a regular file, or a file without a configuration record that decodes.
    std::optional<BinFileInfo> getBinFileInfo(const std::string& filePath) const;

    // Plays a capture back through the worker's decoding path: its batches reach the
    // session's data callback as live data would. Blocks until the worker has answered
    // and every data message it published has arrived (at most 30 s more). Without a
    // session, the one registered for the file's MAC is used (created when absent, with
    // no callbacks yet). The answer's time limit defaults to the recording's duration plus
    // 30 s (at least 60 s) in real time, 600 s at full speed.
    // Returns the session, or null when the file is missing, the file names no device,
    // the worker refused or failed the replay, the request never reached the worker, or the
    // worker process ended (killed, crashed) before it answered.
    // A session is also returned when no answer came within the limit (the replay may
    // still be running). Failing to start the worker throws.
    DeviceSessionPtr replayBinFile(const std::string& filePath, DeviceSessionPtr sensor = nullptr,
                                   bool realtime = true, std::optional<double> timeout = std::nullopt);
    // Several captures on one clock that keeps their recorded offsets (each device its
    // own file). One entry per path: the session where its replay ran, null where the
    // member was refused (missing file, no device, a MAC listed twice, a session already
    // streaming or replaying) or failed, the worker process ending before it answered included. Throws std::invalid_argument ("sensors must align
    // with file_paths") when `sensors` is given with another length. The default limit
    // is the group's span plus 30 s (at least 60 s) in real time, 600 s at full speed.
    std::vector<DeviceSessionPtr> multiReplayBinFile(const std::vector<std::string>& filePaths,
                                                     const std::optional<std::vector<DeviceSessionPtr>>& sensors =
                                                         std::nullopt,
                                                     bool realtime = true,
                                                     std::optional<double> timeout = std::nullopt);
    // Control of a running replay from another thread: "OK", "Error: no replay running",
    // "Error: no sensor", "Error: BLE host not started" (no worker started; none is
    // started here), "Error: Timeout" (no answer within 10 s) or "Error: Unknown error".
    // Pause and resume of a group member act on the whole group; stop on the member only.
    std::string pauseBinReplay(const DeviceSessionPtr& sensor);
    std::string resumeBinReplay(const DeviceSessionPtr& sensor);
    std::string stopBinReplay(const DeviceSessionPtr& sensor);

    // ---- logs ---------------------------------------------------------------------------
    // `path` "" selects the default directory; `enabled` false switches file output off.
    void setLogPath(bool enabled = true, const std::string& path = "");
    void setDebugEnabled(bool enabled);
    // One line of the application's own into the kit's common log ("D", "I", "W", "E").
    void log(std::string_view message, std::string_view level = "I");

    // ---- capture files -------------------------------------------------------------------
    // Converts the capture file at `binPath` to CSV on the calling thread, which it blocks,
    // and returns the path of the CSV written: `csvPath`, or without one (or with empty
    // text) the capture's path with its extension replaced by ".csv". Needs neither the
    // worker nor a session, so it never starts the worker. Unlike the other operations it
    // throws every failure of the conversion (see kelvana/capture_export.h), a missing
    // capture as FileNotFoundError "bin file not found: <path>".
    std::string parseCaptureExport(const std::string& binPath,
                                   const std::optional<std::string>& csvPath = std::nullopt);

    // ---- dongles and shut-down --------------------------------------------------------------
    // "OK: <n>", "OK", or "Error: <reason>"; runs the platform setup only while no device
    // is connected.
    std::string checkSetupDongle();
    // Disconnects the connected sessions, stops the worker and the kit's threads, closes
    // the logs. Once only: a later call (from main after a callback began it, say) does
    // nothing more and returns once that shut-down has ended. Afterwards the operations that
    // would start the worker again (scan, startScan, the replays) throw std::logic_error,
    // and the sessions refuse their device operations.
    void terminate();

private:
    friend struct device_hub::HubAccess;
    const std::shared_ptr<device_hub::HubCore> _core;
};

}  // namespace sensor
