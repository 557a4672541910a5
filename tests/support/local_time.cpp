#include "support/local_time.hpp"

namespace kelvanto::testing {

std::tm local_time_at(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    std::tm copy = t;
    timegm(&copy);  // fills in the weekday and the day of the year
    t.tm_wday = copy.tm_wday;
    t.tm_yday = copy.tm_yday;
    return t;
}

}  // namespace kelvanto::testing
