/*
 * Works out where a stream's index 0 lies in time and on a grid, and tells streams apart by it.
 */
#include "sensor/capture/capture_formats/sample_time.h"

#include <cmath>

#include "sensor/capture/capture_formats/record_plan.h"

namespace sensor::capture_formats {

double stream_anchor_s(const Sample& sample, double rate) {
    return sample_time_s(sample) - static_cast<double>(sample._sampleIndex) / rate;
}

bool another_stream(double anchor_s, double known_s, double rate) {
    // A quarter of a period: 1 ms at 250 samples a second.
    return known_s < 0 || std::abs(anchor_s - known_s) > 0.25 / rate;
}

std::int64_t anchor_place(double anchor_s, double origin_s, double rate) { return grid_place(anchor_s - origin_s, rate); }

}  // namespace sensor::capture_formats
