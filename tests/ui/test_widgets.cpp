#include "ui/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <imgui.h>

#include "base/utf8.hpp"
#include "support/headless_ui.hpp"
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


// A NUL stands in the editor as U+2400, and a byte that is not UTF-8 as U+FFFD:
// in the editor's font, at every size, both have glyphs of their own, which are
// not the box drawn for a missing one, and the symbol for NUL is one cell wide.
TEST(ShellFonts, TheSymbolForNulHasAGlyphOneCellWide) {
    Shell s;
    Ui ui(*s.shell, s.context);
    for (const float size : {15.0f, 30.0f, 60.0f}) {
        SCOPED_TRACE(size);
        static_cast<void>(ui.font_at_size(FontStyle::Monospace, size));
        bake_wanted_fonts(*s.shell);
        ImFont* font = ui.font_at_size(FontStyle::Monospace, size).font;
        ASSERT_EQ(font->FontSize, size);
        const ImFontGlyph* nul = font->FindGlyphNoFallback(0x2400);
        const ImFontGlyph* replacement = font->FindGlyphNoFallback(0xFFFD);
        const ImFontGlyph* letter = font->FindGlyphNoFallback('M');
        ASSERT_NE(nul, nullptr);
        ASSERT_NE(replacement, nullptr);
        ASSERT_NE(letter, nullptr);
        EXPECT_NE(nul, replacement);
        EXPECT_NE(nul, font->FallbackGlyph);
        EXPECT_TRUE(nul->Visible);
        EXPECT_NEAR(nul->AdvanceX, letter->AdvanceX, 0.01f);
        // Inside its cell, within the line.
        EXPECT_GE(nul->X0, 0.0f);
        EXPECT_LE(nul->X1, std::ceil(letter->AdvanceX));
        EXPECT_GE(nul->Y0, 0.0f);
        EXPECT_LE(nul->Y1, size);
        // And drawn: its letters' ink in the atlas, where the glyph is taken from.
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
        ASSERT_NE(pixels, nullptr);
        int ink = 0;
        const int x0 = static_cast<int>(std::lround(nul->U0 * static_cast<float>(width)));
        const int x1 = static_cast<int>(std::lround(nul->U1 * static_cast<float>(width)));
        const int y0 = static_cast<int>(std::lround(nul->V0 * static_cast<float>(height)));
        const int y1 = static_cast<int>(std::lround(nul->V1 * static_cast<float>(height)));
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) ink += pixels[y * width + x] > 128 ? 1 : 0;
        }
        EXPECT_GE(ink, static_cast<int>(size)) << "of " << (x1 - x0) * (y1 - y0) << " pixels";
    }
}

// The side panel's grip dragged past the width the panel leaves the rest: the
// panel stops there, and dragging back moves its edge at once.
TEST(SidePanel, ADragPastItsStopIsNotKept) {
    testing::HeadlessUi toolkit(800, 600);
    const SidePanelOptions options{.default_width = 380, .min_width = 260, .max_width = 1e9f, .resizable = true,
                                   .min_rest = 360};
    float rest = 0;  // the central panel's width: what the side panel leaves
    const auto panels = [&](Ui& ui) {
        ui.side_panel("side", options, [] {});
        ui.central_panel([&] { rest = ImGui::GetWindowWidth(); });
    };
    InputQueue queue;
    toolkit.frames(queue, panels);
    EXPECT_EQ(rest, 420.0f);
    queue.push(PointerMove{422, 300});  // on the grip along its left edge
    queue.push(ButtonEvent{0, true});
    toolkit.frames(queue, panels);

    queue.push(PointerMove{222, 300});  // 200 to the left: 140 past the stop
    toolkit.frames(queue, panels);
    EXPECT_EQ(rest, 360.0f);
    queue.push(PointerMove{272, 300});  // 50 back
    toolkit.frames(queue, panels);
    EXPECT_EQ(rest, 410.0f);
    queue.push(PointerMove{900, 300});  // far to the right: down to its least width
    toolkit.frames(queue, panels);
    EXPECT_EQ(rest, 540.0f);
    queue.push(PointerMove{850, 300});
    toolkit.frames(queue, panels);
    EXPECT_EQ(rest, 490.0f);
    queue.push(ButtonEvent{0, false});
    toolkit.frames(queue, panels);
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
