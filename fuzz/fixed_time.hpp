#pragma once
// The local time at which fuzz targets lay out @date and @time, so that one input
// always gives the same result: Thursday 29 February 2024, 13:05:09.

#include <ctime>

namespace kelvanto::fuzz {

inline std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 13;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_wday = 4;
    t.tm_yday = 59;
    return t;
}

}  // namespace kelvanto::fuzz
