#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <string>

#include <imgui.h>

#include "base/utf8.hpp"
#include "ui/frame_input.hpp"

namespace kelvanto {
namespace {

// The shell's fonts with the toolkit's context, as a window's runner makes them, without a window.
struct Shell {
    Shell() : shell(begin_shell()) {
        ImGui::CreateContext(shell_font_atlas(*shell));
        start_shell(*shell);
    }
    ~Shell() { ImGui::DestroyContext(); }
    ShellStatePtr shell;
    UiContext context;
};

TEST(ShellFonts, ALargerSizeIsBakedWhenAFrameFirstAsksForIt) {
    Shell s;
    Ui ui(*s.shell, s.context);
    // Baked from the start: what the first frame of either window draws.
    EXPECT_EQ(ui.font_at_size(FontStyle::Monospace, 12.0f).font->FontSize, 15.0f);
    EXPECT_EQ(ui.font_at_size(FontStyle::Monospace, 24.0f).font->FontSize, 30.0f);
    EXPECT_EQ(ui.font_at_size(FontStyle::Heading, 17.0f).font->FontSize, 17.0f);
    EXPECT_FALSE(bake_wanted_fonts(*s.shell)) << "nothing asked for a size not baked";

    // Larger text draws with the largest size there is in this frame, and asks for a larger one.
    const FontAtSize big = ui.font_at_size(FontStyle::Monospace, 50.0f);
    EXPECT_EQ(big.font->FontSize, 30.0f);
    EXPECT_EQ(big.size, 50.0f);
    EXPECT_EQ(ui.font_at_size(FontStyle::Heading, 21.0f).font->FontSize, 17.0f);
    EXPECT_TRUE(bake_wanted_fonts(*s.shell));
    EXPECT_EQ(ui.font_at_size(FontStyle::Monospace, 50.0f).font->FontSize, 60.0f);
    EXPECT_EQ(ui.font_at_size(FontStyle::Monospace, 24.0f).font->FontSize, 30.0f);
    EXPECT_EQ(ui.font_at_size(FontStyle::Heading, 21.0f).font->FontSize, 22.0f);
    // The atlas holds them: the texture is made again from it.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    EXPECT_NE(pixels, nullptr);
    // Beyond the largest size there is nothing more to bake.
    EXPECT_EQ(ui.font_at_size(FontStyle::Monospace, 100.0f).font->FontSize, 60.0f);
    EXPECT_FALSE(bake_wanted_fonts(*s.shell));
}


const std::string ELLIPSIS = "\xE2\x80\xA6";

// What a label shows of a text of any length.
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
