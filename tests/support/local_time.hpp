#pragma once
// A broken-down local time for tests of @date and @time, with the weekday and the
// day of the year filled in as the C library would.

#include <ctime>

namespace kelvanto::testing {

// Month from 1; the seconds are 0.
std::tm local_time_at(int year, int month, int day, int hour = 0, int minute = 0);

}  // namespace kelvanto::testing
