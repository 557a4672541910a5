// The layout rules that the printer output and the preview share.
#include <gtest/gtest.h>

#include <cmath>

#include "render/paper.hpp"

namespace kelvanto {
namespace {

// Builds metadata with only the paper width and an optional characters-per-line setting, so each
// case below varies just those two inputs.
PosMetadata paper(float mm, std::optional<std::uint32_t> cpl = std::nullopt) {
    PosMetadata m;
    m.page_width_mm = mm;
    m.chars_per_line = cpl;
    return m;
}

// Dots are always 12 per column: 58 mm gives 32 columns and 384 dots, wider paper 48 and 576, and
// an explicit count overrides the width. A count of 0 still yields one column, though the rule
// stays 0.
TEST(Paper, LineWidthRule) {
    struct Case {
        PosMetadata meta;
        std::size_t columns;
        std::uint16_t dots;
        std::size_t rule;
    };
    const Case cases[] = {
        {paper(58), 32, 384, 32},
        {paper(58.5f), 48, 576, 48},
        {paper(80), 48, 576, 48},
        {paper(std::nanf("")), 48, 576, 48},
        {paper(58, 42), 42, 504, 42},
        {paper(200, 42), 42, 504, 42},
        {paper(58, 0), 1, 12, 0},
        {paper(80, 5461), 5461, 65532, 5461},
        {paper(80, 5462), 5462, static_cast<std::uint16_t>(5462 * 12), 5462},  // the 16-bit field wraps
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line_columns(c.meta), c.columns);
        EXPECT_EQ(printable_dots(c.meta), c.dots);
        EXPECT_EQ(rule_columns(c.meta), c.rule);
    }
}

// Level one halves the columns, rounding down (47 gives 23), and never drops below one; level two
// keeps the full width.
TEST(Paper, HeadingsOfLevelOneTakeHalfTheColumnsAtLeastOne) {
    EXPECT_EQ(heading_columns(1, 32), 16u);
    EXPECT_EQ(heading_columns(1, 47), 23u);
    EXPECT_EQ(heading_columns(1, 1), 1u);
    EXPECT_EQ(heading_columns(2, 32), 32u);
    EXPECT_EQ(heading_columns(2, 1), 1u);
}

// Each target pixel takes the nearest source pixel. Halving 0,255,0,255 picks source pixels 1 and
// 3, so only 255 remains. A target width of 0, or one equal to the source width, returns the
// bitmap unchanged.
TEST(Paper, RasterBarcodesAreStretchedOrSqueezedToThePaper) {
    const GreyBitmap bars{4, 2, {0, 255, 0, 255, 0, 255, 0, 255}};
    const auto wide = stretch_to_paper(bars, 8);
    EXPECT_EQ(wide, (GreyBitmap{8, 2, {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}}));
    const auto narrow = stretch_to_paper(bars, 2);
    EXPECT_EQ(narrow, (GreyBitmap{2, 2, {255, 255, 255, 255}}));  // each pixel takes the one under its centre
    EXPECT_EQ(stretch_to_paper(bars, 4), bars);
    EXPECT_EQ(stretch_to_paper(bars, 0), bars);
    EXPECT_EQ(stretch_to_paper(GreyBitmap{0, 3, {}}, 8), (GreyBitmap{0, 3, {}}));
}

// Height follows the width's scale: 1000x500 fitted to 576 gives 288. Percent 0 is clamped to 1x1.
TEST(Paper, PicturesAreFittedNeverEnlarged) {
    EXPECT_EQ(fitted_size(576, 1000, 500, image_width::Natural{}), (RasterSize{576, 288}));
    EXPECT_EQ(fitted_size(576, 100, 50, image_width::Natural{}), (RasterSize{100, 50}));
    EXPECT_EQ(fitted_size(576, 1000, 500, image_width::Percent{50}), (RasterSize{288, 144}));
    EXPECT_EQ(fitted_size(576, 1000, 500, image_width::Percent{0}), (RasterSize{1, 1}));
    // An explicit dot width is not capped at the paper width: 700 dots from 1000x10 gives a height
    // of 7.
    EXPECT_EQ(fitted_size(576, 1000, 10, image_width::Dots{700}), (RasterSize{700, 7}));
}

// 5461 is the largest count whose 12-dot columns, 65532 dots, fit a 16-bit width.
TEST(Paper, LineWidthBeyondAnyPrinterIsNamed) {
    EXPECT_EQ(line_width_error(paper(80, 5461)), std::nullopt);
    EXPECT_EQ(line_width_error(paper(80)), std::nullopt);
    EXPECT_EQ(line_width_error(paper(80, 5462)), "chars_per_line 5462 exceeds the limit of 5461 characters");
}

}  // namespace
}  // namespace kelvanto
