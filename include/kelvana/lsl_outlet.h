#pragma once
// Publishing a session's data on the Lab Streaming Layer (LSL), for LabRecorder, PsychoPy,
// OpenViBE, mne-lsl and the like on the lab's network.
//
// liblsl is loaded at run time (KELVANA_LSL_LIBRARY, else "liblsl.so"); the kit runs
// without it, and only LSL output is then unavailable. While a publisher lives, its session
// has one outlet per data kind, opened at the kind's first batch:
// - name "<device name> <type>", type "EEG", "ECG", "EMG", "Accelerometer", ... at the
//   kind's nominal rate, source id "<MAC>/<kind>" (NTF_EEG, ...), stable across reconnects
//   and restarts, so receivers find the stream again;
// - channel meta-data in desc/channels/channel (label, unit, type);
// - every sample stamped on LSL's clock with the kit's own sample time, sent from the
//   session's data thread as its batches arrive (lost-sample placeholders are not sent).
// A marker stream "<device name> Markers" (type "Markers", source id "<MAC>/Markers")
// carries "stream started", "stream stopped", "link lost", "link restored" and
// "lost N <type> samples (stream index A to B)". docs/lsl.md says more.
#include "kelvana/export.h"

#include <memory>
#include <string>
#include <vector>

#include "kelvana/device_session.h"

namespace sensor {

struct LslOptions {
    // For replayed captures, whose sample times are the recording's: the times are moved
    // as a whole so that each stream's first sample is stamped with the moment it is sent.
    bool restampFromFirstSample = false;
    // The capture a replay of the session plays (a file path; "" for a live session): its
    // link and stream events go out as the markers a live stream's would ("stream started",
    // "stream stopped", "link lost", "link restored"), each as the replay's data passes its
    // recorded time, in place of the markers of the replay's own start and end.
    std::string replayedCapture;
    // The files the replay plays after it, in order (its continuations, "<name>-cont1.bin",
    // ...), one replay each: each one's events are told as its replay's data passes them.
    std::vector<std::string> replayedContinuations;
};

class KELVANA_API LslPublisher {
public:
    // "" when liblsl is loaded and usable; else the one reason it is not (what is missing
    // and how to install liblsl). Loads the library on the first call of either function.
    static std::string unavailableReason();

    // Publishes `session` from now until close() or the publisher's end. Null, with the
    // reason in `*error` (when given), when liblsl is unusable or refused the marker outlet,
    // or when another publisher of the session is still open.
    // A data outlet the library refuses later is logged in the device's log and kept in
    // lastError(); the other outlets go on.
    static std::shared_ptr<LslPublisher> publish(const DeviceSessionPtr& session, const LslOptions& options = {},
                                                 std::string* error = nullptr);

    // Closes the outlets (receivers see the streams end). Safe from any thread, also from a
    // callback of the session.
    void close();
    ~LslPublisher();
    // The latest failure of an outlet; "" when none.
    std::string lastError() const;

    struct Impl;
    explicit LslPublisher(std::unique_ptr<Impl> impl);
    LslPublisher(const LslPublisher&) = delete;
    LslPublisher& operator=(const LslPublisher&) = delete;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace sensor
