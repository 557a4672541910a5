// What a label shows of a text of any length.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "ui/widgets.hpp"

namespace kelvanto {
namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(LabelText, ShowsAtMostTheFirst4000CharactersThenAnEllipsis) {
    EXPECT_EQ(label_text("Save failed: disk full"), "Save failed: disk full");
    const std::string exactly(LABEL_MAX_CHARACTERS, 'x');
    EXPECT_EQ(label_text(exactly), exactly);

    // A message quoting a 20,000-character path.
    const std::string message = "Could not read /nonexistent/" + std::string(20000, 'x');
    const std::string shown = label_text(message);
    EXPECT_EQ(utf8::char_count(shown), LABEL_MAX_CHARACTERS + 1);
    EXPECT_EQ(shown, message.substr(0, LABEL_MAX_CHARACTERS) + ELLIPSIS);
}

TEST(LabelText, CountsCharactersNotBytes) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(label_text(euro + euro + euro, 2), euro + euro + ELLIPSIS);  // never cut inside one
    EXPECT_EQ(label_text(euro + euro, 2), euro + euro);
    EXPECT_EQ(label_text("abc", 0), ELLIPSIS);
}

}  // namespace
}  // namespace kelvanto
