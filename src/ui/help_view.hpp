#pragma once
// The Help tab's Markdown renderer. It is plain on purpose: headings,
// paragraphs, bullet lists, code blocks, rules, and tables drawn one line per
// row; inline markup shows as characters (bold as "**", emphasis as "*", inline
// code in backticks, links as their text in brackets without the target).
//
// Two steps kept apart: the parser's events become a list of drawn items
// (help_items, testable without a window), and that list is drawn with the
// toolkit (draw_help_items). render_help_markdown does both, once per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvanto {

class Ui;

// Text sizes of headings of levels 1 to 6, in the toolkit's points.
inline constexpr std::array<float, 6> HELP_HEADING_SIZES{22, 18, 16, 15, 14, 13};

namespace help_item {

enum class Style : std::uint8_t {
    Body,    // a paragraph or table row: body text that wraps and can be copied
    Strong,  // a heading: bold at `size`
};

// One label.
struct Label {
    std::string text;
    Style style = Style::Body;
    std::optional<float> size;  // none: the style's own size
    bool operator==(const Label&) const = default;
};

// One bullet row of a list nested `depth` lists deep (1 for the outermost).
struct Bullet {
    std::size_t depth = 1;
    std::string text;
    bool operator==(const Bullet&) const = default;
};

// A code block in its frame, with the text it shows (white space at its end removed).
struct Code {
    std::string text;
    bool operator==(const Code&) const = default;
};

// Vertical space of `points`, added to the usual spacing between items.
struct Space {
    float points = 0;
    bool operator==(const Space&) const = default;
};

// A horizontal rule: the toolkit's separator line with 6 points of spacing.
struct Separator {
    bool operator==(const Separator&) const = default;
};

}  // namespace help_item

using HelpItem = std::variant<help_item::Label, help_item::Bullet, help_item::Code, help_item::Space,
                              help_item::Separator>;

// What render_help_markdown draws for a Markdown text (CommonMark with the
// table and strikethrough extensions), top to bottom. Never fails: any text
// gives a list, possibly empty.
std::vector<HelpItem> help_items(std::string_view markdown);

// The code text as a code block shows it: without white space at its end.
std::string_view help_code_text(std::string_view code);

// ---- Drawing (with the toolkit, inside the current region) ----

// Draws the Markdown text into the current region: help_items, then draw_help_items.
void render_help_markdown(Ui& ui, std::string_view markdown);

// Draws a list of items. Each item with text gets a right-click menu whose
// "Copy" puts its text on the clipboard.
void draw_help_items(Ui& ui, std::span<const HelpItem> items);

// One bullet row: 12 points of indent per nesting level beyond the first, "•",
// then the text wrapping within the rest of the row.
void help_bullet_item(Ui& ui, std::size_t depth, std::string_view text);

// The content of a code block: help_code_text of `code`, monospace, wrapping.
void help_code_block(Ui& ui, std::string_view code);

}  // namespace kelvanto
