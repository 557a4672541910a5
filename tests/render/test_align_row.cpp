/*
 * Checks compose_aligned_row, which fits optional left, centre and right texts into a width. It
 * returns either one padded Left line or, when the parts cannot share a line, one line per present
 * part tagged with its alignment. The table covers padding, exact fits, overlap fallbacks, empty
 * parts, zero width and counting UTF-8 characters rather than bytes. collect_row_segments is
 * checked as the step that turns a segment list into those three sides.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/align_row.hpp"

namespace kelvanto {
namespace {

using Lines = std::vector<RowText>;
using Opt = std::optional<std::string>;

// Builds padding runs so expected gaps can be counted, e.g. 32 columns minus "Total" (5) and
// "9.99" (4) leaves 23 spaces.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(ComposeAlignedRow, OneLineOrOneLinePerPart) {
    struct Case {
        const char* name;
        RowSides sides;
        std::size_t width;
        Lines lines;
    };
    // Expected lines are whole RowText values, so both the alignment tag and the exact padding are
    // compared; fallback lines carry no padding at all.
    const Case cases[] = {
        {"left and right", {Opt("Total"), std::nullopt, Opt("9.99")}, 32, {{Align::Left, "Total" + spaces(23) + "9.99"}}},
        {"three parts", {Opt("A"), Opt("B"), Opt("C")}, 5, {{Align::Left, "A B C"}}},
        {"exact fit", {Opt("A"), Opt("BB"), Opt("C")}, 4, {{Align::Left, "ABBC"}}},
        {"centre would start inside the left part", {Opt("AB"), Opt("C"), std::nullopt}, 4,
         {{Align::Left, "AB"}, {Align::Center, "C"}}},
        {"centre would reach the right part", {std::nullopt, Opt("XY"), Opt("ABCDEF")}, 10,
         {{Align::Center, "XY"}, {Align::Right, "ABCDEF"}}},
        {"centre alone is padded", {std::nullopt, Opt("Title"), std::nullopt}, 32,
         {{Align::Left, spaces(13) + "Title" + spaces(14)}}},
        {"left and right touching", {Opt("abc"), std::nullopt, Opt("def")}, 6, {{Align::Left, "abcdef"}}},
        {"too long together", {Opt("left part"), Opt(""), Opt("right part")}, 12,
         {{Align::Left, "left part"}, {Align::Right, "right part"}}},
        {"all absent", {}, 4, {{Align::Left, spaces(4)}}},
        {"all empty", {Opt(""), Opt(""), Opt("")}, 3, {{Align::Left, spaces(3)}}},
        {"width 0, nothing to show", {}, 0, {{Align::Left, ""}}},
        {"width 0 with text falls back", {Opt("a"), std::nullopt, std::nullopt}, 0, {{Align::Left, "a"}}},
        {"characters, not bytes", {Opt("\xC3\xA4"), Opt("\xE2\x82\xAC"), Opt("\xC3\xB6")}, 5,
         {{Align::Left, "\xC3\xA4 \xE2\x82\xAC \xC3\xB6"}}},
    };
    // The case name is streamed into the failure message so the failing row of the table can be
    // told apart.
    for (const auto& c : cases) EXPECT_EQ(compose_aligned_row(c.sides, c.width), c.lines) << c.name;
}

TEST(ComposeAlignedRow, CentreIsNeverShifted) {
    // Width 7, centre 'CC' starts at column 2; a left part of 3 characters would overlap it.
    EXPECT_EQ(compose_aligned_row({Opt("LL"), Opt("CC"), Opt("R")}, 7), (Lines{{Align::Left, "LLCC  R"}}));
    // At width 7 the centre "CC" starts at (7 - 2) / 2 = 2: "LL" ends before it, "LLL" reaches it,
    // so the row splits into three lines rather than moving the centre.
    EXPECT_EQ(compose_aligned_row({Opt("LLL"), Opt("CC"), Opt("R")}, 7),
              (Lines{{Align::Left, "LLL"}, {Align::Center, "CC"}, {Align::Right, "R"}}));
}

TEST(CollectRowSegments, LaterPartOfASideWins) {
    const std::vector<RowText> segments = {
        {Align::Left, "a"}, {Align::Right, "r"}, {Align::Left, "b"}, {Align::Center, ""}};
    const RowSides sides = collect_row_segments(segments);
    // The later "b" replaces "a" on the left, and the empty centre stays present rather than
    // absent, yet composes like nothing, leaving "b  r" at width 4.
    EXPECT_EQ(sides, (RowSides{Opt("b"), Opt(""), Opt("r")}));
    EXPECT_EQ(compose_aligned_row(sides, 4), (Lines{{Align::Left, "b  r"}}));
    EXPECT_EQ(collect_row_segments({}), RowSides{});
}

}  // namespace
}  // namespace kelvanto
