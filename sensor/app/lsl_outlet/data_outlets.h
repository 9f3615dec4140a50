#pragma once
// One outlet per data kind of a device, opened at the kind's first batch (its channel count
// and rate known then) and opened again, under the same source id, when they change. Each
// batch goes out as one chunk with a time stamp per sample. Lost-sample placeholders are not
// sent: the gap shows in the time stamps, and the run is told on the marker stream.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/app/lsl_outlet/marker_stream.h"
#include "sensor/app/lsl_outlet/outlet_handle.h"
#include "sensor/app/lsl_outlet/sample_clock.h"

namespace sensor::lsl {

class DataOutlets {
public:
    using ReportError = std::function<void(const std::string&)>;
    DataOutlets(std::shared_ptr<const LslLibrary> library, std::string device_name, std::string mac, SampleClock& clock,
                MarkerStream& markers, ReportError report_error);

    void publish(const SignalBatch& batch);
    // A new stream: an outlet the library refused is tried again.
    void stream_started();
    // The end of a stream: runs of lost samples still open are told.
    void stream_stopped();
    void close();

private:
    struct LostRun {
        int64_t first_index = 0;
        int64_t count = 0;
        double lsl_time = 0;
    };
    struct KindOutlet {
        OutletHandle outlet;
        std::string name;
        int channels = 0;
        double rate = 0;
        bool refused = false;       // the library made no outlet for this shape
        bool push_failed = false;   // a push failure was reported
        double last_time = 0;       // time stamps never go back
        LostRun lost;
    };

    KindOutlet* outlet_for(const SignalBatch& batch, int channels);
    void tell_lost_run(SignalKind kind, KindOutlet& outlet);

    std::shared_ptr<const LslLibrary> _library;
    const std::string _device_name;
    const std::string _mac;
    SampleClock& _clock;
    MarkerStream& _markers;
    ReportError _report_error;
    std::map<SignalKind, KindOutlet> _outlets;
    std::vector<double> _values;  // one chunk, kept for its storage
    std::vector<double> _times;
};

}  // namespace sensor::lsl
