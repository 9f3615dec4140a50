#pragma once
// What publishes one session on LSL: its data outlets and its marker stream, fed by the
// session's data thread as a tap (no thread of its own). `close` may come from any thread;
// a call the data thread had already begun ends first.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sensor/app/device_session/session_tap.h"
#include "sensor/app/lsl_outlet/data_outlets.h"
#include "sensor/app/lsl_outlet/marker_stream.h"
#include "sensor/app/lsl_outlet/sample_clock.h"

namespace sensor::lsl {

// A link event of a replayed capture: its recorded time (Unix seconds) and its name.
struct CaptureEvent {
    double at_s = 0.0;
    std::string name;
};

struct PublisherSetup {
    std::shared_ptr<const LslLibrary> library;
    std::string device_name;
    std::string mac;
    bool from_first_sample = false;  // SampleClock: recorded times (a replay)
    DeviceStateEx state = DeviceStateEx::Disconnected;  // the session's when publishing begins
    // A replay's capture events, one list per file it plays in turn (a capture, then its
    // continuations), each in recorded order: the markers come from them, each told as the
    // replay's data passes it, in place of those of the replay's own start and end. A file's
    // replay ends with the transfer flag going off: the rest of its events are told then.
    std::vector<std::vector<CaptureEvent>> capture_events;
    SampleClock::Now kit_now = unix_seconds_now;
};

// The link events a recording's files (a capture, then its continuations) recorded, a list per
// file in order; those before damage or a read failure. A file that ends while its stream runs
// was cut by the worker's end: as `export` reads it, the stream ends there as by a lost link,
// a "disconnect" at its last data.
std::vector<std::vector<CaptureEvent>> recording_events_of(const std::vector<std::string>& files);

class SessionPublisher final : public device_session::SessionTap {
public:
    // Opens the marker stream; null, with `error` set, when the library refused it.
    static std::shared_ptr<SessionPublisher> open(PublisherSetup setup, std::string& error);

    void on_batches(const std::vector<SignalBatchPtr>& batches) noexcept override;
    void on_state(DeviceStateEx state) noexcept override;
    void on_transfer(bool transferring) noexcept override;

    // Closes every outlet; later calls send nothing.
    void close();
    std::string last_error() const;
    bool closed() const;

    SessionPublisher(PublisherSetup setup, OutletHandle markers);

private:
    void report(const std::string& error);
    // Tells the capture's events up to `time`; a stream start restarts the clock and goes to
    // `starts`, told once the stream's first sample has set its offset.
    void tell_capture_events_until(double time, std::vector<CaptureEvent>& starts);
    void tell_capture_event(const CaptureEvent& event);
    // The events of the file whose replay runs; empty once every file was replayed.
    std::span<const CaptureEvent> file_events() const;

    const std::string _mac;
    mutable std::mutex _mutex;
    bool _closed = false;
    std::string _last_error;
    SampleClock _clock;
    MarkerStream _markers;
    DataOutlets _data;
    std::vector<std::vector<CaptureEvent>> _capture_events;
    bool _replay = false;    // the markers come from the capture events
    std::size_t _file = 0;   // the file whose replay runs
    std::size_t _next_event = 0;
};

}  // namespace sensor::lsl
