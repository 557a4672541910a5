/*
 * Tests the date and time formatters. format_date renders a pattern of tokens in the locale chosen
 * from LC_ALL, LC_TIME or LANG, with std::nullopt asking for the locale's own date form.
 * date_format_for_pattern shows the token-to-strftime translation, strftime_local the locale-aware
 * rendering with UTF-8 repair, and format_time a fixed 24- or 12-hour form. Each test sets its
 * environment through EnvGuard for its own scope. The GeneratedLocale fixture builds German
 * locales with localedef once per suite in a temporary folder reached through LOCPATH.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "render/datetime.hpp"
#include "support/env_guard.hpp"
#include "support/local_time.hpp"

// glibc's newlocale does not free the search path it builds from LOCPATH (44
// bytes a call); only these tests set LOCPATH.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

using testing::EnvGuard;
using testing::local_time_at;

// A fixed local time whose day and month are single digits, so the zero padding of DD and MM
// shows.
const std::tm march5 = local_time_at(2026, 3, 5, 9, 5);

TEST(FormatDate, PatternsInTheCLocale) {
    const EnvGuard env{{"LC_ALL", "C"}};
    struct Case {
        const char* pattern;
        const char* text;
    };
    const Case cases[] = {
        {"DD.MM.YYYY", "05.03.2026"},
        {"YYYY-MM-DD", "2026-03-05"},
        {"MMMM D, YYYY", "March D, 2026"},  // a single D is literal
        {"MMM YY", "Mar 26"},
        {"dd/mm/yyyy", "dd/mm/yyyy"},       // lower case is literal
        {"100%", "100%"},
        {"%Y %d", "%Y %d"},                 // no conversion but the six tokens
        {"MMMMM", "MarchM"},                // longest first from the left
        {"YYY", "26Y"},
        {"\xC3\xA4 DD \xE2\x82\xAC", "\xC3\xA4 05 \xE2\x82\xAC"},
        {"", ""},
    };
    // Each pattern is wrapped in string_view to pick the pattern form; std::nullopt asks for the
    // locale date, which in the C locale is month/day/two-digit year.
    for (const auto& c : cases) EXPECT_EQ(format_date(std::string_view(c.pattern), march5), c.text) << c.pattern;
    EXPECT_EQ(format_date(std::nullopt, march5), "03/05/26");
}

TEST(FormatDate, ResultOf128BytesOrMoreIsEmpty) {
    const EnvGuard env{{"LC_ALL", "C"}};
    // 127 bytes of output come back whole and 128 give an empty string rather than a cut one; the
    // third case shows the bound applies to the expanded text, as 123 bytes plus "March" make 128.
    EXPECT_EQ(format_date(std::string(127, 'x'), march5), std::string(127, 'x'));
    EXPECT_EQ(format_date(std::string(128, 'x'), march5), "");
    EXPECT_EQ(format_date(std::string(123, 'x') + "MMMM", march5), "");  // 123 + "March" needs 128 bytes
}

TEST(StrftimeLocal, NulInTheFormatMeansTheLocaleDate) {
    const EnvGuard env{{"LC_ALL", "C"}};
    // The view spans four bytes including the NUL, so the embedded NUL is really passed; such a
    // format is not used as given and yields the locale date form instead.
    EXPECT_EQ(strftime_local(std::string_view("%Y\0x", 4), march5), "03/05/26");
    EXPECT_EQ(strftime_local("%d", march5), "05");
}

TEST(StrftimeLocal, EachInvalidSequenceBecomesOneReplacementCharacter) {
    const EnvGuard env{{"LC_ALL", "C"}};
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string format;
        std::string text;
    };
    const Case cases[] = {
        {"a\xE2\x82" "b", "a" + fffd + "b"},           // a three-byte sequence cut short
        {"a\xF0\x9F\x98", "a" + fffd},                 // a four-byte sequence cut short by the end
        {"\xFF\xFE", fffd + fffd},                     // bytes that never begin a sequence
        {"\xE0\x80\x80", fffd + fffd + fffd},           // overlong: E0 takes A0..BF next
        {"\xED\xA0\x80", fffd + fffd + fffd},           // a surrogate
        {"\xE2\x82\xAC " + fffd, "\xE2\x82\xAC " + fffd},  // valid text, U+FFFD included, is kept
    };
    // A sequence cut short becomes one replacement character, while each byte of an overlong form
    // or a surrogate becomes its own, as the case comments lay out; valid text passes unchanged.
    for (const auto& c : cases) EXPECT_EQ(strftime_local(c.format, march5), c.text) << c.format;
}

TEST(DatePatternFormat, TranslatesTokens) {
    EXPECT_EQ(date_format_for_pattern(std::nullopt), "%x");
    // A literal percent is doubled so strftime prints it, and each token maps to one conversion,
    // longest names first.
    EXPECT_EQ(date_format_for_pattern("MMMM MMM MM YYYY YY DD 5%"), "%B %b %m %Y %y %d 5%%");
}

TEST(FormatTime, TwentyFourAndTwelveHourForms) {
    struct Case {
        int hour, minute;
        const char* h24;
        const char* h12;
    };
    // Midnight and noon are the edges of the 12-hour form: hour 0 shows as 12 AM and hour 12 as 12
    // PM, and the hour always has two digits.
    const Case cases[] = {
        {9, 5, "09:05", "09:05 AM"},  {0, 30, "00:30", "12:30 AM"}, {12, 0, "12:00", "12:00 PM"},
        {13, 7, "13:07", "01:07 PM"}, {11, 59, "11:59", "11:59 AM"}, {23, 59, "23:59", "11:59 PM"},
    };
    for (const auto& c : cases) {
        const std::tm t = local_time_at(2026, 3, 5, c.hour, c.minute);
        EXPECT_EQ(format_time(false, t), c.h24);
        EXPECT_EQ(format_time(true, t), c.h12);
    }
}

TEST(FormatTime, CurrentTimeIsTheLocalClock) {
    const std::tm before = local_now();
    const std::string text = format_time(false);
    const std::tm after = local_now();
    // The clock may tick between the reads, so the text must match the minute before or after; the
    // 12-hour form is checked only for shape, eight characters ending in AM or PM.
    EXPECT_TRUE(text == format_time(false, before) || text == format_time(false, after)) << text;
    const std::string twelve = format_time(true);
    ASSERT_EQ(twelve.size(), 8u);
    EXPECT_TRUE(twelve.ends_with(" AM") || twelve.ends_with(" PM")) << twelve;
}

// Locales generated into a temporary folder, found through LOCPATH: nothing on the system changes.
class GeneratedLocale : public ::testing::Test {
protected:
    // Runs once for the suite: localedef writes de_DE in UTF-8 and ISO-8859-1 into a folder named
    // after the process id, and any failure is recorded in failed_ instead of thrown, so each test
    // reports it.
    static void SetUpTestSuite() {
        dir_ = new fs::path(fs::temp_directory_path() / ("kelvanto-locales-" + std::to_string(getpid())));
        fs::create_directories(*dir_);
        for (const char* charmap : {"UTF-8", "ISO-8859-1"}) {
            const std::string out = (*dir_ / (std::string("de_DE.") + charmap)).string();
            const std::string cmd = std::string("localedef -i de_DE -f ") + charmap + " '" + out + "' >/dev/null 2>&1";
            const int status = std::system(cmd.c_str());
            // localedef exits with 1 for warnings and still writes the locale.
            if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || !fs::exists(fs::path(out) / "LC_TIME")) {
                // A missing LC_TIME file also counts as failure, since every test here needs the
                // time category.
                failed_ = true;
            }
        }
    }
    // Removal errors go into ec and are ignored so teardown cannot throw; the path allocated in
    // setup is freed here.
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*dir_, ec);
        delete dir_;
    }
    // Static so the suite-wide setup and every test share them; dir_ is non-null only between
    // setup and teardown.
    static fs::path* dir_;
    static bool failed_;
};
fs::path* GeneratedLocale::dir_ = nullptr;
bool GeneratedLocale::failed_ = false;

TEST_F(GeneratedLocale, GermanMonthNamesAndDateForm) {
    ASSERT_FALSE(failed_) << "localedef could not generate de_DE";
    // The generated folder is found through LOCPATH and LC_ALL picks the German locale, so the
    // default date form becomes day.month.year.
    const EnvGuard env{{"LOCPATH", dir_->c_str()}, {"LC_ALL", "de_DE.UTF-8"}};
    EXPECT_EQ(format_date(std::string_view("DD. MMMM YYYY"), march5), "05. M\xC3\xA4rz 2026");
    EXPECT_EQ(format_date(std::nullopt, march5), "05.03.2026");
    // The time stays the program's own form whatever the locale.
    EXPECT_EQ(format_time(true, local_time_at(2026, 3, 5, 13, 7)), "01:07 PM");
}

TEST_F(GeneratedLocale, LcTimeAndLangAreReadWhenLcAllIsUnset) {
    ASSERT_FALSE(failed_) << "localedef could not generate de_DE";
    {
        // With LC_ALL unset, LC_TIME wins over a C LANG; the second block shows LANG alone is read
        // when LC_TIME is unset too.
        const EnvGuard env{{"LOCPATH", dir_->c_str()}, {"LC_ALL", nullptr}, {"LC_TIME", "de_DE.UTF-8"}, {"LANG", "C"}};
        EXPECT_EQ(format_date(std::string_view("MMMM"), march5), "M\xC3\xA4rz");
    }
    {
        const EnvGuard env{{"LOCPATH", dir_->c_str()}, {"LC_ALL", nullptr}, {"LC_TIME", nullptr}, {"LANG", "de_DE.UTF-8"}};
        EXPECT_EQ(format_date(std::string_view("MMMM"), march5), "M\xC3\xA4rz");
    }
}

TEST_F(GeneratedLocale, NonUtf8MonthNamesGetReplacementCharacters) {
    ASSERT_FALSE(failed_) << "localedef could not generate de_DE";
    const EnvGuard env{{"LOCPATH", dir_->c_str()}, {"LC_ALL", "de_DE.ISO-8859-1"}};
    EXPECT_EQ(format_date(std::string_view("MMMM"), march5), "M\xEF\xBF\xBDrz");  // Latin-1 ä is not UTF-8
}

TEST_F(GeneratedLocale, ProcessLocaleIsLeftAlone) {
    ASSERT_FALSE(failed_) << "localedef could not generate de_DE";
    // The name is copied into a string first, since the pointer setlocale returns may be
    // overwritten by a later call.
    const std::string before = std::setlocale(LC_TIME, nullptr);
    const EnvGuard env{{"LOCPATH", dir_->c_str()}, {"LC_ALL", "de_DE.UTF-8"}};
    (void)format_date(std::nullopt, march5);
    EXPECT_EQ(std::setlocale(LC_TIME, nullptr), before);
}

TEST(FormatDate, MissingLocaleFallsBackToTheCLocale) {
    // An unknown locale name does not fail the call: both the default form and the month name come
    // out as in the C locale.
    const EnvGuard env{{"LC_ALL", "xx_NOWHERE.UTF-8"}};
    EXPECT_EQ(format_date(std::nullopt, march5), "03/05/26");
    EXPECT_EQ(format_date(std::string_view("MMMM"), march5), "March");
}

}  // namespace
}  // namespace kelvanto
