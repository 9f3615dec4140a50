#pragma once
// The delay a stream's sample times count from (docs/time_base.md), one rule for live delivery,
// worker replay and the conversions of a capture.
#include <cstdint>
#include <optional>

namespace sensor {

// The first data package's arrival after its stream's start (vorlix::notification_brings_data),
// both on the wall clock (or both a capture's record times); none for one stamped before the
// start (the clock stepped back), which is no delay to count from.
std::optional<std::int64_t> first_arrival_delay_ms(std::int64_t start_ms, std::int64_t arrival_ms);

}  // namespace sensor
