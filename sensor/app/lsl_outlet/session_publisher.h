#pragma once
// What publishes one session on LSL: its data outlets and its marker stream, fed by the
// session's data thread as a tap (no thread of its own). `close` may come from any thread;
// a call the data thread had already begun ends first.
#include <memory>
#include <mutex>
#include <string>

#include "sensor/app/device_session/session_tap.h"
#include "sensor/app/lsl_outlet/data_outlets.h"
#include "sensor/app/lsl_outlet/marker_stream.h"
#include "sensor/app/lsl_outlet/sample_clock.h"

namespace sensor::lsl {

struct PublisherSetup {
    std::shared_ptr<const LslLibrary> library;
    std::string device_name;
    std::string mac;
    bool from_first_sample = false;  // SampleClock: recorded times (a replay)
    SampleClock::Now kit_now = unix_seconds_now;
};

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

    const std::string _mac;
    mutable std::mutex _mutex;
    bool _closed = false;
    std::string _last_error;
    SampleClock _clock;
    MarkerStream _markers;
    DataOutlets _data;
};

}  // namespace sensor::lsl
