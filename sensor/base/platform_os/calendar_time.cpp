/*
 * Converts seconds with the calls that fill the caller's tm rather than a shared static one;
 * Windows signals success with zero, POSIX with a non-null pointer.
 */
#include "sensor/base/platform_os/calendar_time.h"

#include <time.h>

namespace sensor {

#ifdef _WIN32
bool local_calendar_time(std::time_t seconds, std::tm& out) { return ::localtime_s(&out, &seconds) == 0; }
bool utc_calendar_time(std::time_t seconds, std::tm& out) { return ::gmtime_s(&out, &seconds) == 0; }
#else
bool local_calendar_time(std::time_t seconds, std::tm& out) { return ::localtime_r(&seconds, &out) != nullptr; }
bool utc_calendar_time(std::time_t seconds, std::tm& out) { return ::gmtime_r(&seconds, &out) != nullptr; }
#endif

}  // namespace sensor
