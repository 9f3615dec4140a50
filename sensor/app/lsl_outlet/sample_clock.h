#pragma once
// From the kit's sample times (Unix seconds: the stream's wall-clock anchor plus index / rate)
// to LSL's clock (lsl_local_clock, monotonic): one offset, the difference between the two
// clocks, measured when publishing begins and again at every stream start (the wall clock may
// have been set in between). Mapping by one offset keeps the spacing the kit gave the samples.
//
// Recorded times (a replay) are far from now: with `from_first_sample` the offset is taken at
// the first sample after each start instead, so that sample is stamped with the moment it is
// published and the rest keep their recorded spacing.
#include <functional>
#include <optional>

namespace sensor::lsl {

class SampleClock {
public:
    using Now = std::function<double()>;
    // `lsl_now`: the library's clock; `kit_now`: the clock the kit stamps samples with.
    SampleClock(Now lsl_now, Now kit_now, bool from_first_sample);

    void restart();
    double lsl_now() const { return _lsl_now(); }
    // The LSL time of a sample the kit stamped `kit_time`.
    double to_lsl(double kit_time);
    // The same for an event at `kit_time`, once the offset is known; else the library's now.
    double event_to_lsl(double kit_time) const { return _offset ? kit_time + *_offset : _lsl_now(); }

private:
    Now _lsl_now;
    Now _kit_now;
    bool _from_first_sample;
    std::optional<double> _offset;
};

// The kit's clock: Unix seconds of the system clock.
double unix_seconds_now();

}  // namespace sensor::lsl
