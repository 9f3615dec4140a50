// Package dispatch: routes one package by the kind in its first byte, either through
// the index gate into the kind's slot, or to the reader that handles the kind itself.
#include <array>

#include "kelvana/signal_batch.h"
#include "kelvana/signal_kind.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

// Turns a package's first byte into one row of a constant table and acts on that row. A lookup
// array built at compile time gives the first row for the kind, and the dispatcher walks on from
// there until a row of the same kind has its feature and notify switch on. Rows routed to a reader
// hand over the whole package and return the reader's answer. Gate rows find their slot and sample
// offset, run the index check and send the slot's batch only when the check decoded something.
enum class Route : uint8_t { Gate, Impedance, Gesture, Imu };
enum class Condition : uint8_t { None, IMU, PPG, Euler, Quat, Acc, Gyro };
enum class Offset : uint8_t { Fixed, AfterIndex };  // AfterIndex: 1 + the slot's index length

// Slot and offset are read for Gate rows only; the readers behind the other routes look up their
// own slots.
struct RouteRow {
    SignalKind kind;
    Condition condition;
    const char* notify_switch;  // nullptr: no switch
    Route route;
    SignalBatchType slot;
    Offset offset_rule;
    int offset;
};

// First matching row whose condition holds decides.
constexpr std::array<RouteRow, 15> kRoutes{{
    {SignalKind::NTF_IMPEDANCE, Condition::None, nullptr, Route::Impedance, SIGNAL_KIND_IMPEDANCE, Offset::Fixed, 0},
    {SignalKind::NTF_IMPEDANCE_EXT, Condition::None, nullptr, Route::Impedance, SIGNAL_KIND_IMPEDANCE, Offset::Fixed, 0},
    {SignalKind::NTF_MAG_ANGLE_DATA, Condition::None, nullptr, Route::Gate, SIGNAL_KIND_MAG_ANGLE, Offset::Fixed, 4},
    {SignalKind::NTF_EMG, Condition::None, nullptr, Route::Gate, SIGNAL_KIND_EMG, Offset::AfterIndex, 0},
    {SignalKind::NTF_GEST, Condition::None, nullptr, Route::Gesture, SIGNAL_KIND_GEST, Offset::Fixed, 0},
    {SignalKind::NTF_EEG, Condition::None, nullptr, Route::Gate, SIGNAL_KIND_EEG, Offset::Fixed, 3},
    {SignalKind::NTF_ECG, Condition::None, nullptr, Route::Gate, SIGNAL_KIND_ECG, Offset::Fixed, 3},
    {SignalKind::NTF_BRTH, Condition::None, nullptr, Route::Gate, SIGNAL_KIND_BRTH, Offset::Fixed, 3},
    {SignalKind::NTF_IMU, Condition::IMU, nullptr, Route::Imu, SIGNAL_KIND_ACC, Offset::Fixed, 0},
    {SignalKind::NTF_PPG, Condition::PPG, "NTF_PPG", Route::Gate, SIGNAL_KIND_PPG, Offset::Fixed, 3},
    {SignalKind::NTF_SPO2, Condition::PPG, "NTF_SPO2", Route::Gate, SIGNAL_KIND_SPO2, Offset::Fixed, 3},
    {SignalKind::NTF_EULER_DATA, Condition::Euler, nullptr, Route::Gate, SIGNAL_KIND_EULER, Offset::AfterIndex, 0},
    {SignalKind::NTF_QUATERNION, Condition::Quat, nullptr, Route::Gate, SIGNAL_KIND_VORLIX_QUAT, Offset::AfterIndex, 0},
    {SignalKind::NTF_ACC, Condition::Acc, nullptr, Route::Gate, SIGNAL_KIND_ACC, Offset::AfterIndex, 0},
    {SignalKind::NTF_GYRO, Condition::Gyro, nullptr, Route::Gate, SIGNAL_KIND_GYRO, Offset::AfterIndex, 0},
}};

// Kind value -> first row index, or -1; built once so a package costs one lookup.
constexpr std::array<int8_t, 128> kFirstRow = [] {
    std::array<int8_t, 128> first{};
    first.fill(-1);
    // Filling from the last row to the first lets the earliest row of a kind overwrite later ones,
    // so the walk in _processDataPackage can start there without missing a row. A kind of 128 or
    // more would index past the array and fail to compile.
    for (size_t i = kRoutes.size(); i-- > 0;) first[static_cast<uint8_t>(kRoutes[i].kind)] = static_cast<int8_t>(i);
    return first;
}();

}  // namespace

// The condition travels as an int because its enum is local to this file.
bool DeviceSessionDataCtx::_route_condition_holds(int condition, const char* notify_switch) const {
    bool feature = true;
    switch (static_cast<Condition>(condition)) {
        case Condition::None: break;
        case Condition::IMU: feature = hasIMU(); break;
        case Condition::PPG: feature = hasPPG(); break;
        case Condition::Euler: feature = hasEuler(); break;
        case Condition::Quat: feature = hasQuat(); break;
        case Condition::Acc: feature = hasAcc(); break;
        case Condition::Gyro: feature = hasGyro(); break;
    }
    return feature && (notify_switch == nullptr || notify_map.is_on(notify_switch));
}

bool DeviceSessionDataCtx::_processDataPackage(std::span<const uint8_t> data, ParsedQueue& buf,
                                               const ErrorCallback& on_error_callback) {
    if (data.empty()) return false;
    // Dropping the top bit keeps the kind within 0 to 127, the bounds of kFirstRow: 0x85 becomes
    // 5.
    const int kind = data[0] & 0x7F;
    const int first = kFirstRow[static_cast<size_t>(kind)];
    if (first < 0) return false;
    for (size_t i = static_cast<size_t>(first); i < kRoutes.size(); ++i) {
        const RouteRow& row = kRoutes[i];
        if (static_cast<int>(row.kind) != kind) continue;
        // A row whose condition fails doesn't end the search; a later row of the same kind may
        // still take the package.
        if (!_route_condition_holds(static_cast<int>(row.condition), row.notify_switch)) continue;
        switch (row.route) {
            case Route::Impedance: return _process_impedance_samples(kind, data, buf, on_error_callback);
            case Route::Gesture: return _process_gesture_samples(kind, data, buf, on_error_callback);
            case Route::Imu: return _process_imu_samples(data, buf, on_error_callback);
            case Route::Gate: break;
        }
        SignalBatch* slot = signalBatchs[row.slot].get();
        if (slot == nullptr) return false;
        // With a 2-byte index the samples start at 1 + 2 = 3, after the kind byte and the index.
        const int offset = row.offset_rule == Offset::AfterIndex ? 1 + slot->_packageIndexLength : row.offset;
        // A gap of 0 makes the gate demand the exact package length, not just a minimum.
        const ReadSamplesResult result = checkReadSamples(data, *slot, offset, 0, on_error_callback);
        if (result == ReadSamplesResult::Error) return false;
        // Repeated also covers a package the gate has parked, so nothing is sent yet but the
        // package still counts as handled.
        if (result == ReadSamplesResult::OK) sendSignalBatch(*slot, buf);
        return true;
    }
    return false;
}

}  // namespace sensor
