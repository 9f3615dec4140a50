#pragma once
#include <ctime>

namespace sensor {

// The calendar time of `seconds` in the local time zone or in UTC, into `out`; false when the
// system cannot represent it.
bool local_calendar_time(std::time_t seconds, std::tm& out);
bool utc_calendar_time(std::time_t seconds, std::tm& out);

}  // namespace sensor
