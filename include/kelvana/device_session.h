#pragma once
// DeviceSession: the object through which an application drives one sensor. The kit's
// entry object creates one per device and hands it out as a shared_ptr.
//
// Every device action goes to the worker process as a command; what the session reports
// (state, initialisation, streaming, battery, device information) is its local picture,
// kept up to date by the worker's messages.
//
// - Blocking operations return std::nullopt when the call bridge gave no result (its
//   time limit passed or the operation failed); that is distinct from false, -1 and "".
// - Each `async...` twin returns at once with a std::future of the same result.
// - Callbacks run on the session's own threads: the state, transfer-state and data callbacks
//   one at a time in the order things happened (a stream's data, then its "off", then the
//   next stream's "on"), onAutoReconnect on the restore's thread, the others on a pool of
//   four. They never run on a thread that delivers the worker's answers, so a callback may
//   call the blocking operations; and the kit's own work (restoring a stream after a lost
//   link, answering a start or a stop) never waits for them.
// - Nothing here throws to the application, except when the kit's event-loop thread cannot
//   be started: the bridge passes that on (the start, stop and set operations clear their
//   in-progress guard and log it first).
#include "kelvana/export.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvana/ble_device.h"
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/sample_block.h"
#include "kelvana/signal_batch.h"

namespace sensor {

namespace device_session {
class SessionCore;
struct SessionAccess;
}  // namespace device_session

// Advertised service UUIDs of the two device families.
inline constexpr std::string_view SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";

class KELVANA_API DeviceSession : public std::enable_shared_from_this<DeviceSession> {
public:
    using StateChangedCallback = std::function<void(DeviceSession&, DeviceStateEx)>;
    using ErrorCallback = std::function<void(DeviceSession&, const std::string& message)>;
    using DataCallback = std::function<void(DeviceSession&, const std::vector<SignalBatchPtr>& batches)>;
    using PowerChangedCallback = std::function<void(DeviceSession&, int power)>;
    // A snapshot of the session's device information after the update was applied.
    using DeviceInfoCallback = std::function<void(DeviceSession&, const DeviceInfo&)>;
    using DataTransferStateCallback = std::function<void(DeviceSession&, bool transferring)>;

    // Asked after an automatic reconnect, on the session's recovery thread, before the kit
    // restores a stream that the link loss interrupted. `restore` is true when the session
    // remembers the previous initialisation. Two forms:
    // - with an answer: call `answer(true)` when the application restores the stream itself,
    //   `answer(false)` for the kit's restoration; once, from any thread, at any later time
    //   (no answer within 10 s of the callback's return counts as false);
    // - a decision: return true or false; no time limit.
    using AutoReconnectAnswer = std::function<void(bool handled)>;
    using AutoReconnectWithAnswer = std::function<void(DeviceSession&, bool restore, AutoReconnectAnswer answer)>;
    using AutoReconnectDecision = std::function<bool(DeviceSession&, bool restore)>;
    using AutoReconnectHandler = std::variant<std::monostate, AutoReconnectWithAnswer, AutoReconnectDecision>;

    // Created by the kit only (see sensor/app/device_session/session_factory.h).
    struct Key {
    private:
        Key() = default;
        friend struct device_session::SessionAccess;
    };
    DeviceSession(Key, std::shared_ptr<device_session::SessionCore> core);
    // Tears the session down (disconnects a connected device first).
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // ---- state --------------------------------------------------------------------
    DeviceStateEx deviceState() const;
    bool isReady() const;  // exactly when the state is Ready
    bool hasInited() const;
    bool isDataTransfering() const;
    // The identity record: name, MAC and the RSSI of the latest scan that saw the device.
    sensor::BLEDevice BLEDevice() const;

    // ---- link ---------------------------------------------------------------------
    // A device is connected through what a scan heard of it: while the kit's worker does not
    // run (the hub's scan starts it), connect answers false at once and sends nothing.
    std::optional<bool> connect();
    std::future<std::optional<bool>> asyncConnect();
    std::optional<bool> disconnect();
    std::future<std::optional<bool>> asyncDisconnect();

    // ---- initialisation, battery, device information ---------------------------------
    static constexpr int kMaxPackageSampleCount = 65535;
    // `packageSampleCount`: samples per channel in each delivered batch, e.g. 25; from 1
    // to kMaxPackageSampleCount (the session answers false to any other, sending nothing).
    // `powerRefreshInterval`: milliseconds between the battery readings the kit takes
    // while the device stays connected (onPowerChanged); 0 or less reads the level once.
    std::optional<bool> init(int packageSampleCount, int powerRefreshInterval);
    std::future<std::optional<bool>> asyncInit(int packageSampleCount, int powerRefreshInterval);
    // The last accepted battery level; -1 until a reading arrived. Never asks the device.
    int getBatteryLevel();
    // Asks the device; -1 when the level is not available.
    std::future<std::optional<int>> asyncGetBatteryLevel();
    // The device information while initialised, else absent.
    std::optional<DeviceInfo> getDeviceInfo();

    // ---- data stream ----------------------------------------------------------------
    std::optional<bool> startDataNotification();
    std::future<std::optional<bool>> asyncStartDataNotification();
    // True: the device has stopped and the stream's batches have all left the worker; the
    // last of them may still be on their way to the data callback. The "off" report
    // (onDataTransferStateChange with false) comes after every one of them.
    std::optional<bool> stopDataNotification();
    std::future<std::optional<bool>> asyncStopDataNotification();

    // ---- parameters: results are "OK", a value, or a text beginning "Error" ----------
    std::optional<std::string> setParam(const std::string& key, const std::string& value);
    std::optional<std::string> setParam(const std::string& key, const char* value);
    std::optional<std::string> setParam(const std::string& key, bool value);  // "True" / "False"
    std::future<std::optional<std::string>> asyncSetParam(const std::string& key, const std::string& value);
    std::future<std::optional<std::string>> asyncSetParam(const std::string& key, const char* value);
    std::future<std::optional<std::string>> asyncSetParam(const std::string& key, bool value);
    std::optional<std::string> getParam(const std::string& key);
    std::future<std::optional<std::string>> asyncGetParam(const std::string& key);
    // Device-mode commands, sent directly (no parameter bookkeeping).
    std::future<std::string> _asyncSet_pelmox_mode(int mode);
    std::future<std::string> _asyncSet_pelmox_app_control(bool open, bool close, bool stop);

    // ---- pulling the data instead of (or beside) the data callback ---------------------------
    // Off by default. On, the session keeps up to `seconds` of each data kind's samples, filled
    // on its data thread with what the data callback gets (a callback is then not needed);
    // readSamples() drains them. A full buffer lets its oldest samples go, counted in the next
    // block's droppedSamples. 0 or less switches it off and drops what it holds.
    void setSampleBufferSeconds(double seconds);
    double sampleBufferSeconds() const;
    // The samples of each kind since the previous call, from any thread.
    SampleBlocks readSamples();
    // Only `kind`'s, the other kinds left for a later read; nothing when it has none new and
    // none dropped.
    std::optional<SampleBlock> readSamples(SignalKind kind);
    // The forms that reuse memory, for a poller: `block` gets what readSamples(kind) gives, and
    // the memory it held before (its vectors' room) goes to the buffer, which fills it next
    // instead of new memory. Passing the same block each time allocates nothing once its room
    // suffices. False, `block` unchanged, when the kind has none new and none dropped.
    bool readSamples(SignalKind kind, SampleBlock& block);
    // `blocks` gets what readSamples() gives, each kind filled in the memory of the entry it had
    // in `blocks` before; the entries of kinds with nothing new are removed, their memory let go.
    void readSamples(SampleBlocks& blocks);

    // ---- restoring the session after an automatic reconnect ------------------------------
    // On by default. The kit reconnects a lost link by itself either way; with this on, it
    // then sets the device up as the application left it: a session that had been initialised
    // gets init with the last arguments and the parameters set before (hasInited() is true
    // once they are; a start on Ready waits for them), and a stream the loss interrupted is
    // started again unless the application stopped it meanwhile (onAutoReconnect, when set,
    // is asked first and may take the whole restore over). A failure reaches the error
    // callback. The restored stream's sample indices begin at 0 again. Off: nothing is restored.
    bool autoReconnect() const;
    void setAutoReconnect(bool enabled);

    // ---- callbacks (each setter logs the registration) ---------------------------------------
    StateChangedCallback onStateChanged() const;
    void setOnStateChanged(StateChangedCallback callback);
    // Errors the worker reports for the device ("capture failed: <what>" among them: the
    // capture asked for with DEBUG_BLE_DATA_PATH could not be set up, written or copied to
    // its path), why a connect answered false ("connect failed: <reason>", e.g. "connect
    // failed: No free BLE dongle"), and why a DeviceHub group start or stop left this
    // device out: "multiStartDataNotification failed: <reason>" (or multiStop...), and what a
    // replay could not decode: "replay: <count> notifications recorded before the capture's
    // configuration were not decoded: ...".
    ErrorCallback onErrorCallback() const;
    void setOnErrorCallback(ErrorCallback callback);
    DataCallback onDataCallback() const;
    void setOnDataCallback(DataCallback callback);
    PowerChangedCallback onPowerChanged() const;
    void setOnPowerChanged(PowerChangedCallback callback);
    DeviceInfoCallback onDeviceInfoUpdate() const;
    void setOnDeviceInfoUpdate(DeviceInfoCallback callback);
    DataTransferStateCallback onDataTransferStateChange() const;
    void setOnDataTransferStateChange(DataTransferStateCallback callback);
    AutoReconnectHandler onAutoReconnect() const;
    void setOnAutoReconnect(AutoReconnectWithAnswer callback);
    void setOnAutoReconnect(AutoReconnectDecision callback);
    void setOnAutoReconnect(std::nullptr_t);

    // ---- the application's own lines in this device's log ----------------------------------
    // `level`: "D", "I", "W" or "E" by its first letter (either case); anything else is info.
    void log(std::string_view message, std::string_view level = "I");

private:
    friend struct device_session::SessionAccess;
    const std::shared_ptr<device_session::SessionCore> _core;
};

using DeviceSessionPtr = std::shared_ptr<DeviceSession>;

}  // namespace sensor
