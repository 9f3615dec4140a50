/*
 * Maps kit times to LSL time by adding one offset, which restart either measures at once from both
 * clocks or clears for the next to_lsl call to set.
 */
#include "sensor/app/lsl_outlet/sample_clock.h"

#include <chrono>

namespace sensor::lsl {

SampleClock::SampleClock(Now lsl_now, Now kit_now, bool from_first_sample)
    : _lsl_now(std::move(lsl_now)), _kit_now(std::move(kit_now)), _from_first_sample(from_first_sample) {
    restart();
}

void SampleClock::restart() {
    if (_from_first_sample) _offset.reset();
    else _offset = _lsl_now() - _kit_now();
}

double SampleClock::to_lsl(double kit_time) {
    // With kit_time 1000 and LSL now at 50 the offset becomes -950: this sample maps to 50, one at
    // 1000.5 to 50.5.
    if (!_offset) _offset = _lsl_now() - kit_time;
    return kit_time + *_offset;
}

double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace sensor::lsl
