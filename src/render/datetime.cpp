/*
 * Turns the current or a given local time into the @date and @time texts. A date pattern is first
 * rewritten into a strftime format by date_format_for_pattern, then strftime_local formats it
 * under a locale built from the environment for that one call. The time text is built with
 * snprintf and no locale. The overloads without a std::tm read the clock through local_now and
 * pass the result to the ones that take it.
 */
#include "render/datetime.hpp"

#include <cstdio>
#include <locale.h>

#include "base/utf8.hpp"

namespace kelvanto {
namespace {

// A time locale built from the environment for one call. A per-call locale
// object keeps the process-wide locale, which other code relies on, untouched.
class EnvTimeLocale {
public:
    EnvTimeLocale() {
        // The empty name asks newlocale for the locale the environment names, for the time
        // category only.
        loc_ = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
        // A locale named in the environment that does not exist leaves the C
        // library's default time locale in force.
        if (loc_ == static_cast<locale_t>(nullptr)) loc_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    }
    ~EnvTimeLocale() {
        if (loc_ != static_cast<locale_t>(nullptr)) freelocale(loc_);
    }
    EnvTimeLocale(const EnvTimeLocale&) = delete;
    EnvTimeLocale& operator=(const EnvTimeLocale&) = delete;
    locale_t get() const { return loc_; }

private:
    locale_t loc_;
};

}  // namespace

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If localtime_r fails, the zero-initialised struct is returned as it stands.
    localtime_r(&now, &local);
    return local;
}

std::string date_format_for_pattern(std::optional<std::string_view> pattern) {
    if (!pattern) return "%x";
    const std::string_view p = *pattern;
    std::string format;
    std::size_t i = 0;
    while (i < p.size()) {
        const std::string_view rest = p.substr(i);
        // Longer tokens are tested before their prefixes, so "MMMM" gives %B rather than %b or
        // %m%m; for example "DD.MMM YY" becomes "%d.%b %y".
        if (rest.starts_with("MMMM")) {
            format += "%B"; i += 4;
        } else if (rest.starts_with("YYYY")) {
            format += "%Y"; i += 4;
        } else if (rest.starts_with("MMM")) {
            format += "%b"; i += 3;
        } else if (rest.starts_with("DD")) {
            format += "%d"; i += 2;
        } else if (rest.starts_with("MM")) {
            format += "%m"; i += 2;
        } else if (rest.starts_with("YY")) {
            format += "%y"; i += 2;
        } else if (rest[0] == '%') {
            format += "%%"; i += 1;
        } else {
            // Any other character is copied as the byte count decode_at reports, keeping a
            // multi-byte character together.
            const std::size_t len = utf8::decode_at(p, i).length;
            format.append(p.substr(i, len));
            i += len;
        }
    }
    return format;
}

std::string strftime_local(std::string_view format, const std::tm& local) {
    // c_str() would end the format at the NUL, so such a format falls back to the locale's date.
    const std::string fmt = format.find('\0') == std::string_view::npos ? std::string(format) : std::string("%x");
    const EnvTimeLocale loc;
    char buffer[128];
    // Both calls return 0 when the text is empty or does not fit the 128 bytes, which yields "".
    const std::size_t n = loc.get() == static_cast<locale_t>(nullptr)
                              ? std::strftime(buffer, sizeof buffer, fmt.c_str(), &local)
                              : strftime_l(buffer, sizeof buffer, fmt.c_str(), &local, loc.get());
    return utf8::to_valid(std::string_view(buffer, n));
}

std::string format_date(std::optional<std::string_view> pattern) { return format_date(pattern, local_now()); }

std::string format_date(std::optional<std::string_view> pattern, const std::tm& local) {
    return strftime_local(date_format_for_pattern(pattern), local);
}

std::string format_time(bool twelve_hour) { return format_time(twelve_hour, local_now()); }

std::string format_time(bool twelve_hour, const std::tm& local) {
    const int hour = local.tm_hour;
    const int minute = local.tm_min;
    char buffer[32];
    if (!twelve_hour) {
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", hour, minute);
    } else {
        // Hour 0 shows as 12 AM, hour 12 as 12 PM and hour 13 as 01 PM.
        const int shown = hour % 12 == 0 ? 12 : hour % 12;
        std::snprintf(buffer, sizeof buffer, "%02d:%02d %s", shown, minute, hour < 12 ? "AM" : "PM");
    }
    return buffer;
}

}  // namespace kelvanto
