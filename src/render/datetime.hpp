#pragma once
// The texts of the @date and @time lines. The date follows the time locale of
// the environment (LC_ALL, LC_TIME, then LANG) through the C library's
// strftime; the time is always the program's own 24-hour or 12-hour form.
// Both read the local time zone. Nothing here fails.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto {

// The current local time, read once from the system clock.
std::tm local_now();

// The strftime format for a date pattern. Without a pattern "%x" (the locale's
// date). In a pattern, cut longest first from the left and case-sensitively,
// MMMM %B, YYYY %Y, MMM %b, DD %d, MM %m, YY %y; "%" prints as itself and
// everything else is literal.
std::string date_format_for_pattern(std::optional<std::string_view> pattern);

// The @date text for the current local date, or for a given broken-down local time.
std::string format_date(std::optional<std::string_view> pattern);
std::string format_date(std::optional<std::string_view> pattern, const std::tm& local);

// strftime in the time locale of the environment (the C locale when that one
// does not exist). A format holding a NUL becomes "%x". A result that is empty
// or needs 128 bytes or more gives "". Bytes that are not UTF-8 become U+FFFD.
// The process-wide locale is left untouched.
std::string strftime_local(std::string_view format, const std::tm& local);

// "HH:MM", or "HH:MM AM" / "HH:MM PM" with hours 12, 1 to 11; never localised.
std::string format_time(bool twelve_hour);
std::string format_time(bool twelve_hour, const std::tm& local);

}  // namespace kelvanto
