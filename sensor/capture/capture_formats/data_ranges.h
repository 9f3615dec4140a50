#pragma once
// What each channel's values span over a whole capture, read before an EDF+ file is planned:
// its 16 bits then cover the values the data hold rather than the sensor's full scale, and
// keep the most resolution the data allow.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

struct ValueSpan {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool any() const { return min <= max; }
};

// Per kind of `kinds` (in order) and per channel, the span of the values the captures of one
// recording (a capture and its continuations) deliver; lost
// samples' placeholders and values that are no finite number are left out. `on_progress` is
// called every few thousand records (a caller cancels by throwing). Throws as decode_capture
// does.
std::vector<std::vector<ValueSpan>> value_spans(const std::vector<std::string>& bin_paths,
                                                const std::vector<KindLayout>& kinds,
                                                const std::function<void()>& on_progress = {});

// Each channel's physical range made the span of its values; a channel without values, or
// without a range (a scale factor that is no number), keeps what it had.
void fit_ranges_to_values(std::vector<KindLayout>& kinds, const std::vector<std::vector<ValueSpan>>& spans);

}  // namespace sensor::capture_formats
