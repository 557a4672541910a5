/*
 * Tests how help_items turns Markdown help text into a flat list of items to draw: labels in body
 * or strong style, bullets with a depth, code blocks, vertical spaces in points and separators.
 * The one-letter builders keep each expected list short. Each table-driven case compares the whole
 * list produced for one Markdown snippet. The last three tests pass the real HELP_TEXT and
 * CLI_HELP_TEXT through the same function. In the cases, a paragraph ends with a 4-point space, a
 * list item with 2 and a code block with 6, and a heading sits between 8 and 6.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "template/help_text.hpp"
#include "ui/help_view.hpp"

namespace kelvanto {
namespace {

using Items = std::vector<HelpItem>;

// P has no size of its own. H carries the heading's point size, which the cases below expect to
// run from 22 at level 1 down to 13 at level 6.
HelpItem P(std::string text) { return help_item::Label{std::move(text), help_item::Style::Body, std::nullopt}; }
HelpItem H(std::string text, float size) { return help_item::Label{std::move(text), help_item::Style::Strong, size}; }
// Depth counts from 1 for a top-level item, as the nested-list case shows with 1, 2 and 3.
HelpItem B(std::size_t depth, std::string text) { return help_item::Bullet{depth, std::move(text)}; }
HelpItem C(std::string text) { return help_item::Code{std::move(text)}; }
// The gap is in points, the same unit as the heading sizes.
HelpItem S(float points) { return help_item::Space{points}; }
HelpItem Rule() { return help_item::Separator{}; }

// name appears in the failure trace, markdown is passed to help_items as it is, and items is the
// exact list expected.
struct Case {
    std::string name;
    std::string markdown;
    Items items;
};

// The whole vector is compared, so a missing or extra Space fails a case just as a wrong text
// does. The Markdown is printed after a failure to show the input.
void expect_items(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(help_items(c.markdown), c.items) << c.markdown;
    }
}

// Only a link target is dropped. Numeric character references turn into their UTF-8 bytes, and an
// unknown named entity stays as typed. Text made only of white space produces no item at all, not
// even the trailing Space.
TEST(HelpItems, ParagraphsShowInlineMarkupAsCharacters) {
    expect_items({
        {"emphasis, bold, inline code and a link without its target",
         "Hello *world* and **bold**, `code` and [a link](http://target.invalid/).",
         {P("Hello *world* and **bold**, `code` and [a link]."), S(4)}},
        {"a soft line break keeps the line", "one\ntwo", {P("one\ntwo"), S(4)}},
        {"a hard line break too", "one  \ntwo", {P("one\ntwo"), S(4)}},
        {"two paragraphs", "one\n\ntwo", {P("one"), S(4), P("two"), S(4)}},
        {"entities are decoded; unknown names stay", "a &amp; b &#x2022; &#35; &nosuch;",
         {P("a & b \xE2\x80\xA2 # &nosuch;"), S(4)}},
        {"block quotes, strikethrough and image descriptions keep their text", "> ~~old~~ ![logo](logo.png)",
         {P("old logo"), S(4)}},
        {"HTML shows nothing", "a <span>b</span>\n\n<div>\nblock\n</div>", {P("a b"), S(4)}},
        {"a paragraph of white space draws nothing", "&#32;", {}},
    });
}

// Unlike paragraphs, headings lose their inline markup. A setext heading joins its lines with no
// space ("one" + "two" gives "onetwo"). A heading after a paragraph follows that paragraph's
// 4-point space with its own 8.
TEST(HelpItems, HeadingsShowTheirWordsOnlyInTheirSize) {
    expect_items({
        {"emphasis, link and code in a heading", "# A *b* **c** [d](u) `e`", {S(8), H("A b c d e", 22), S(6)}},
        {"an empty heading still takes its space", "#", {S(8), H("", 22), S(6)}},
        {"level 2", "## x", {S(8), H("x", 18), S(6)}},
        {"level 3", "### x", {S(8), H("x", 16), S(6)}},
        {"level 4", "#### x", {S(8), H("x", 15), S(6)}},
        {"level 5", "##### x", {S(8), H("x", 14), S(6)}},
        {"level 6", "###### x", {S(8), H("x", 13), S(6)}},
        {"a setext heading stays one line", "one\ntwo\n===", {S(8), H("onetwo", 22), S(6)}},
        {"a heading ends the paragraph before it", "para\n# head", {P("para"), S(4), S(8), H("head", 22), S(6)}},
    });
}

// Bullet text keeps bold and code markers as characters, just as paragraphs do. An empty item
// yields nothing, not even its 2-point space. Loose and numbered lists give the same rows as tight
// bullet lists.
TEST(HelpItems, ListsDrawOneRowPerItem) {
    expect_items({
        {"bold in a tight item stays in its row", "- a **b** c\n\nafter",
         {B(1, "a **b** c"), S(2), P("after"), S(4)}},
        {"a tight item before a nested list shows first", "- a\n  - b\n    - c\n- d",
         {B(1, "a"), S(2), B(2, "b"), S(2), B(3, "c"), S(2), B(1, "d"), S(2)}},
        {"a loose list", "- a\n\n- b", {B(1, "a"), S(2), B(1, "b"), S(2)}},
        {"a line break in an item is a space", "- one\n  two", {B(1, "one two"), S(2)}},
        {"code and links in an item", "- run `kelvanto list` [now](u)", {B(1, "run `kelvanto list` [now]"), S(2)}},
        {"numbered lists are bullets too", "1. a\n2. b", {B(1, "a"), S(2), B(1, "b"), S(2)}},
        {"an empty item draws nothing", "-\n- b", {B(1, "b"), S(2)}},
        {"a list left open at the end is drawn", "text\n- a", {P("text"), S(4), B(1, "a"), S(2)}},
    });
}

// The indentation a code block keeps is measured from its first line: "    a" and "      b" become
// "a" and "  b". The rule's spacing comes only from the 4-point spaces of the paragraphs around
// it.
TEST(HelpItems, CodeBlocksAndRules) {
    expect_items({
        {"a code block keeps its lines and drops trailing blank lines", "```\n@feed 3\n  @cut\n\n\n```",
         {C("@feed 3\n  @cut"), S(6)}},
        {"an indented code block keeps the indentation beyond its own", "    a\n      b", {C("a\n  b"), S(6)}},
        {"an empty code block draws nothing", "```\n```", {}},
        {"a code block left open at the end is drawn", "```\nx", {C("x"), S(6)}},
        {"markup inside code stays as written", "```\n**x** `y`\n```", {C("**x** `y`"), S(6)}},
        {"a rule between paragraphs", "a\n\n---\n\nb", {P("a"), S(4), Rule(), S(4), P("b"), S(4)}},
    });
}

// Tables have no layout of their own: each row is one line, its cells joined by " | ".
TEST(HelpItems, TableRowsAreOneLineEach) {
    // The last row's empty first cell gives " | empty" once the cells are joined. Trimming then
    // leaves "| empty".
    expect_items({
        {"head and body rows", "| Form | Type |\n| --- | --- |\n| `${Name}` | **text** |\n| | empty |",
         {P("Form | Type"), S(4), P("`${Name}` | **text**"), S(4), P("| empty"), S(4)}},  // trimmed like any line
    });
}

// These nine items are the title heading, the intro paragraph, a rule and the first level-2
// heading (18 points). The count of 9 rules covers the whole help text, so adding or removing a
// rule there means changing this number.
TEST(HelpItems, HelpTextStartsWithItsTitleAndRule) {
    const Items items = help_items(HELP_TEXT);
    ASSERT_GE(items.size(), 9u);
    // Copies the first nine items so the whole prefix is compared in one go.
    const Items start(items.begin(), items.begin() + 9);
    EXPECT_EQ(start, (Items{S(8), H("kelvanto Help", 22), S(6),
                            P("A built-in reference for the template editor and the receipt markup language."), S(4),
                            Rule(), S(4), S(8), H("Application tabs", 18)}));
    EXPECT_EQ(std::ranges::count(items, Rule()), 9);
}

// The command-line section draws the same in the Help tab as on its own.
TEST(HelpItems, HelpTextEndsWithTheCommandLineSectionsItems) {
    // CLI_HELP_TEXT's items must be exactly the tail of HELP_TEXT's, compared item by item back
    // from the end.
    const Items all = help_items(HELP_TEXT);
    const Items cli = help_items(CLI_HELP_TEXT);
    ASSERT_FALSE(cli.empty());
    ASSERT_GE(all.size(), cli.size());
    EXPECT_TRUE(std::equal(cli.begin(), cli.end(), all.end() - static_cast<std::ptrdiff_t>(cli.size())));
    // Index 1, because index 0 is the heading's leading 8-point Space.
    EXPECT_EQ(cli[1], H("Command-line printing (Linux & macOS)", 22));
}

// Every example and table of the Help text reaches the screen as written: no
// address placeholder is taken for HTML, no markup is left as asterisks.
TEST(HelpItems, HelpTextShowsItsExamplesAndTables) {
    // shown looks for a substring in label, bullet and code texts. Spaces and separators never
    // match.
    const Items items = help_items(HELP_TEXT);
    auto shown = [&](std::string_view text) {
        return std::ranges::any_of(items, [&](const HelpItem& item) {
            if (const auto* label = std::get_if<help_item::Label>(&item)) return label->text.contains(text);
            if (const auto* bullet = std::get_if<help_item::Bullet>(&item)) return bullet->text.contains(text);
            if (const auto* code = std::get_if<help_item::Code>(&item)) return code->text.contains(text);
            return false;
        });
    };
    // The angle-bracket placeholders must survive even though HTML tags show nothing, and table
    // rows must appear as their joined cells.
    EXPECT_TRUE(shown("Tab | What it shows"));
    EXPECT_TRUE(shown("Design | The template editor and the live receipt preview, side by side"));
    EXPECT_TRUE(shown("`${Name}` | text | a text field | `--set Name=Value`"));
    EXPECT_TRUE(shown("@image https://<your-shop>/logo.png width=50%"));
    EXPECT_TRUE(shown("@qr RASTER https://<your-shop>/r/${DocumentNumber} scale=4"));
    EXPECT_TRUE(shown("Text between `<!--` and `-->` is a comment"));
    EXPECT_TRUE(shown("sudo usermod -aG dialout \"$USER\""));
    // Bullets keep "**" as characters (see the list cases), so this holds only while the help text
    // puts no bold markup in labels or list items. Code items are not checked.
    for (const auto& item : items) {
        if (const auto* label = std::get_if<help_item::Label>(&item)) {
            EXPECT_FALSE(label->text.contains("**")) << label->text;
        }
        if (const auto* bullet = std::get_if<help_item::Bullet>(&item)) {
            EXPECT_FALSE(bullet->text.contains("**")) << bullet->text;
        }
    }
}

}  // namespace
}  // namespace kelvanto
