#pragma once
// What each channel's values span over a whole capture, measured by the planning read before an
// EDF+ file is written: its 16 bits then cover the values the data hold rather than the
// sensor's full scale, and keep the most resolution the data allow.
#include <limits>
#include <vector>

#include "sensor/capture/capture_formats/kind_channels.h"

namespace sensor::capture_formats {

struct ValueSpan {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool any() const { return min <= max; }
};

// Per kind of `kinds` (in order) and per channel, the span of the values a recording's batches
// deliver; lost samples' placeholders and values that are no finite number are left out.
class ValueSpans {
public:
    explicit ValueSpans(const std::vector<KindLayout>& kinds = {});
    void add(const SignalBatch& batch);
    const std::vector<std::vector<ValueSpan>>& spans() const { return _spans; }

private:
    std::vector<SignalKind> _kinds;
    std::vector<std::vector<ValueSpan>> _spans;
};

// Each channel's physical range made the span of its values; a channel without values, or
// without a range (a scale factor that is no number), keeps what it had.
void fit_ranges_to_values(std::vector<KindLayout>& kinds, const std::vector<std::vector<ValueSpan>>& spans);

}  // namespace sensor::capture_formats
