/*
 * Tests parse_template and its helper steps. The tests cover how comments, alignment markers,
 * paragraphs, lists, headings, rules and directives become Blocks, and how the first error is
 * reported with its line and column. A final test checks that hostile input allocates in
 * proportion to its size. The expected Blocks are built with small span and block builders, so
 * each case states its result directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/alloc_count.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

// One-letter builders for plain text, ${...} and $[...] spans keep the case tables short.
Span T(std::string s) { return span::Text{std::move(s)}; }
Span P(std::string s) { return span::TextParam{std::move(s)}; }
Span B(std::string s) { return span::BoolParam{std::move(s)}; }

Block para(std::string text, Align a = Align::Left) { return block::Paragraph{a, {T(std::move(text))}}; }
Block feed(std::uint8_t n = 1) { return block::Feed{n}; }
// An empty item text gives an item with no spans, not one empty Text span; the "- " list case
// relies on this.
Block list(std::vector<std::pair<std::string, std::uint8_t>> items, Align a = Align::Left) {
    block::BulletList l{a, {}};
    for (auto& [text, level] : items) {
        l.items.push_back(ListItem{text.empty() ? Spans{} : Spans{T(text)}, level});
    }
    return l;
}
Block row(std::vector<std::pair<Align, std::string>> parts) {
    block::AlignedRow r;
    for (auto& [a, text] : parts) r.segments.push_back(RowSegment{a, {T(text)}});
    return r;
}
Block heading(std::uint8_t level, std::string text, Align a = Align::Left) {
    return block::Heading{level, a, {T(std::move(text))}};
}

// Puts the parser's error message into the failure output, so a failing case shows why it was
// rejected.
Blocks parse_ok(const std::string& text) {
    auto got = parse_template(text);
    EXPECT_TRUE(got.has_value()) << text << ": " << (got ? "" : to_string(got.error()));
    return got ? *got : Blocks{};
}

struct Case {
    std::string name;
    std::string text;
    Blocks expected;
};

// Table of accepted templates. Comments are removed even across lines, and an unclosed comment
// drops the rest of the text. CRLF lines join into one paragraph with "\n". A marker alone on a
// line sets the alignment for later blocks. A marker after text splits the line into a row, and
// later lines keep that marker's alignment. A trailing marker with nothing after it is dropped and
// leaves the alignment unchanged.
TEST(Parser, BuildsBlocks) {
    // List levels follow the indentation: two spaces or one tab per level, so "    - three" is
    // level 2, and spaces after the dash stay in the text. Headings need their # in the first
    // column, "---" with padding is a rule but "----" is text, and marker spelling is
    // case-sensitive.
    const Case cases[] = {
        {"empty", "", {}},
        {"comment only", "<!-- nothing -->", {}},
        {"one line feed", "\n", {feed()}},
        {"comment inside a line", "a<!-- x -->b", {para("ab")}},
        {"comment across lines", "a<!--\n-->b", {para("ab")}},
        {"empty comment", "<!---->x", {para("x")}},
        {"three dashes close", "<!-- a --->x", {para("x")}},
        {"no comment", "<!x", {para("<!x")}},
        {"unclosed comment", "keep<!-- never closed\nlost", {para("keep")}},
        {"comment-only line feeds", "a\n<!-- c -->\nb", {para("a"), feed(), para("b")}},
        {"crlf", "a\r\nb\r\n", {para("a\nb")}},
        {"marker lasts", ":center:\nHello\n\nWorld",
         {para("Hello", Align::Center), feed(), para("World", Align::Center)}},
        {"row", ":left: Apple :right: 1.50", {row({{Align::Left, "Apple"}, {Align::Right, "1.50"}})}},
        {"alignment after row", "A :right: 1\nnext", {row({{Align::Left, "A"}, {Align::Right, "1"}}), para("next", Align::Right)}},
        {"list before second part", "- a :right: b\n- c", {list({{"a", 0}, {"c", 0}}), para("b", Align::Right)}},
        {"feed then part", "@feed 2 :right: x", {feed(2), para("x", Align::Right)}},
        {"trailing marker", "abc :right:", {para("abc")}},
        {"trailing marker leaves the alignment", "abc :right:\n\nx", {para("abc"), feed(), para("x")}},
        {"only markers", ":left: :right:\nx", {para("x")}},
        {"markers without parts keep the leading one", ":right:\n:left: :right:\nx", {para("x")}},
        {"continuation keeps indentation", "Line one\n  Line two", {para("Line one\n  Line two")}},
        {"continuation marker is text", "Line one\nx :right: y", {para("Line one\nx :right: y")}},
        {"continuation hash after space", "Line one\n # x", {para("Line one\n # x")}},
        {"heading stops paragraph", "Line one\n# x", {para("Line one"), heading(1, "x")}},
        {"list stops paragraph", "text\n- item", {para("text"), list({{"item", 0}})}},
        {"directive stops paragraph", "text\n  @cut", {para("text"), block::Cut{}}},
        {"marker stops paragraph", "text\n :right: more", {para("text"), para("more", Align::Right)}},
        {"rule stops paragraph", "text\n --- ", {para("text"), block::Rule{}}},
        {"list levels", "  - one\n\t- two\n    - three\n-   four",
         {list({{"one", 1}, {"two", 1}, {"three", 2}, {"  four", 0}})}},
        {"dash alone is paragraph", "- ", {para("-")}},
        {"list then paragraph-like line", "- a\nplain", {list({{"a", 0}}), para("plain")}},
        {"dash line continues a paragraph", "text\n- \nmore", {para("text\n-\nmore")}},
        {"dash line ends a list", "- a\n- \nb", {list({{"a", 0}}), para("-\nb")}},
        {"list stopped by marker line", "- a\n:right: - x", {list({{"a", 0}}), list({{"x", 0}}, Align::Right)}},
        {"headings", "# Title\n##Sub\n  # not", {heading(1, "Title"), heading(2, "Sub"), para("  # not")}},
        {"centred heading", ":center: ## Total", {heading(2, "Total", Align::Center)}},
        {"rules", "---\n  ---  \n----", {block::Rule{}, block::Rule{}, para("----")}},
        {"no rule", "- - -", {list({{"- -", 0}})}},
        {"special part splits row", "# T :right: x", {heading(1, "T"), para("x", Align::Right)}},
        {"marker inside word", "a:right:b", {row({{Align::Left, "a"}, {Align::Right, "b"}})}},
        {"marker other case is text", ":Right: x", {para(":Right: x")}},
        {"centre spelling", ":centre:x", {para("x", Align::Center)}},
        {"unicode blank line", "a\n\xC2\xA0\xE3\x80\x80\nb", {para("a"), feed(), para("b")}},
        {"blank lines", "\n\n", {feed(), feed()}},
    };
    // The case name is printed on failure, so a broken row in the table can be found by name.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ok(c.text), c.expected) << c.name;
    }
}

TEST(Parser, DefaultsOfDirectives) {
    // Fields missing from the directive text take fixed defaults. The alignment comes from the
    // marker line before the directive, which is Right for the barcode.
    EXPECT_EQ(parse_ok("@qr data"), (Blocks{block::Qr{4, QrEcc::M, Align::Left, false, std::nullopt, "data"}}));
    EXPECT_EQ(parse_ok(":right:\n@barcode CODE128 data"),
              (Blocks{block::Barcode{64, Symbology::Code128, Align::Right, false, false, "data"}}));
}

TEST(Parser, SpansOfEveryTextBlock) {
    // Paragraphs, headings, list items and row segments all split ${...} and $[...] out of their
    // text into parameter spans.
    const auto blocks = parse_ok("Hi ${Name}\n# $[Paid] paid\n- ${Item}\nA :right: ${Total}");
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], (Block{block::Paragraph{Align::Left, {T("Hi "), P("Name")}}}));
    EXPECT_EQ(blocks[1], (Block{block::Heading{1, Align::Left, {B("Paid"), T(" paid")}}}));
    EXPECT_EQ(std::get<block::BulletList>(blocks[2]).items[0].spans, (Spans{P("Item")}));
    EXPECT_EQ(std::get<block::AlignedRow>(blocks[3]).segments[1].spans, (Spans{P("Total")}));
}

struct ErrorCase {
    std::string name;
    std::string text;
    ParseError expected;
};

TEST(Parser, ReportsTheFirstErrorWithItsPosition) {
    // Errors found later in the text do not replace an earlier one ("first error wins"). A name
    // used as both text and checkbox is reported at 1:1, and the reported name is the
    // byte-smallest one, 'B' before 'b'.
    const ErrorCase cases[] = {
        {"empty heading", "#", {"heading text is empty", 1, 1}},
        {"empty heading spaces", "ok\n##   ", {"heading text is empty", 2, 1}},
        {"three hashes", "### x", {"heading must use # or ##", 1, 1}},
        {"300 hashes", std::string(300, '#') + " x", {"heading must use # or ##", 1, 1}},
        {"heading inline", "## ${bad name}", {"invalid parameter name 'bad name'", 1, 3}},
        {"heading inline after text", "#  ab ${x", {"unclosed parameter ${...}", 1, 5}},
        {"paragraph on three lines", "${a b}\nx\ny", {"invalid parameter name 'a b'", 3, 1}},
        {"second line of paragraph", "ab\n${a b}\nz", {"invalid parameter name 'a b'", 3, 4}},
        {"row part", "a :right: x ${", {"unclosed parameter ${...}", 1, 3}},
        {"single part of multi-part line", "# ok :right: b $[", {"unclosed parameter $[...]", 1, 3}},
        {"list item", "- a\n  - b ${", {"unclosed parameter ${...}", 2, 3}},
        {"part after list", "- a :right: ${\n- b", {"unclosed parameter ${...}", 2, 1}},
        {"directive", "x\n\n@qr", {"@qr requires data", 3, 1}},
        {"line numbers after comment", "<!--\n\n-->\n@feed x", {"@feed count must be 0-255", 2, 1}},
        {"clash", "$[Paid]\n\n${Paid}", {"parameter 'Paid' cannot be both ${Paid} (text) and $[Paid] (checkbox)", 1, 1}},
        {"clash with qr", "$[Paid]\n@qr ${Paid}", {"parameter 'Paid' cannot be both ${Paid} (text) and $[Paid] (checkbox)", 1, 1}},
        {"clash smallest name", "$[b] $[B] ${b} ${B}", {"parameter 'B' cannot be both ${B} (text) and $[B] (checkbox)", 1, 1}},
        {"first error wins", "@feed x\n#", {"@feed count must be 0-255", 1, 1}},
    };
    for (const auto& c : cases) {
        const auto got = parse_template(c.text);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
    }
    // A date pattern is not a parameter use.
    EXPECT_TRUE(parse_template("$[Paid]\n@date ${Paid}").has_value());
}

TEST(Parser, HelperSteps) {
    // An unclosed "<!--d" drops the rest. In the second input, removing the inner comment joins
    // "<" and "!--x" into "<!--x", which is not scanned again and so stays.
    EXPECT_EQ(strip_comments("a<!--b-->c<!--d"), "ac");
    EXPECT_EQ(strip_comments("<<!---->!--x"), "<!--x");
    // Spaces before the marker and between it and the rest are skipped, so rest is "tail".
    // ":right" without its closing colon is not a marker.
    const auto m = parse_alignment_marker("  :right:   tail");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->align, Align::Right);
    EXPECT_EQ(m->rest, "tail");
    EXPECT_FALSE(parse_alignment_marker(":right").has_value());
    // Parts keep their leading spaces but lose trailing ones. The trailing ":right:" has no text
    // after it, so it adds no part: the result has 2 parts, not 3.
    const auto parts = split_at_inline_markers("  a  :center: b :right:  ", Align::Left);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, "  a");
    EXPECT_EQ(parts[1].text, "b");
    EXPECT_EQ(parts[1].align, Align::Center);
}

// Hostile shapes parse as they should, and each allocates four times as much at
// four times the size: less than eight times even through buffers that double as
// they grow, where copying the rest of the text at each step would allocate
// sixteen times as much.
TEST(Parser, HostileInputStaysLinearAndSafe) {
    // The result for `whole`, once its allocations have been compared with those of `quarter`.
    auto parse_linearly = [](const char* shape, const std::string& quarter, const std::string& whole) {
        // Held in an optional so the measured lambda can assign the result without one being built
        // first.
        std::optional<decltype(parse_template(whole))> result;
        const auto quarter_bytes = testing::bytes_allocated_by([&] { (void)parse_template(quarter); });
        const auto whole_bytes = testing::bytes_allocated_by([&] { result = parse_template(whole); });
        // whole is four times the size of quarter; see the comment above the test for why the
        // bound is 8.
        EXPECT_LT(whole_bytes, quarter_bytes * 8) << shape << ": " << quarter_bytes << " bytes, then " << whole_bytes;
        return *result;
    };
    // A line full of markers and near-markers (1 MB at 60,000).
    auto markers = [](int n) {
        std::string text;
        // Each repetition is 13 bytes on a single line. ":lef" is a near-marker that must not
        // match, so the whole text is one row block.
        for (int i = 0; i < n; ++i) text += "x :left: :lef";
        return text;
    };
    const auto r1 = parse_linearly("markers", markers(15000), markers(60000));
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->size(), 1u);
    // Nested list levels, items indented beyond 255 levels.
    auto nested = [](int n) {
        std::string text;
        // Indentation cycles from 0 to 599 spaces. At two spaces per level the deepest items would
        // pass 255 levels.
        for (int i = 0; i < n; ++i) text += std::string(static_cast<std::size_t>(i % 600), ' ') + "- item\n";
        return text;
    };
    const auto r2 = parse_linearly("nested", nested(5000), nested(20000));
    ASSERT_TRUE(r2.has_value());
    ASSERT_EQ(r2->size(), 1u);
    // Item 599 has 599 spaces of indentation, which would be level 299, so the level stops at 255.
    EXPECT_EQ(std::get<block::BulletList>((*r2)[0]).items[599].level, 255);
    // A long paragraph of joined lines with an error on its last line.
    auto paragraph = [](int n) {
        // The first line is 5n 'p' bytes, followed by n lines of "line", and the last line ends in
        // an unclosed " ${".
        std::string text(static_cast<std::size_t>(5 * n), 'p');
        for (int i = 0; i < n; ++i) text += "\nline";
        return text + " ${";
    };
    const auto r3 = parse_linearly("paragraph", paragraph(20000), paragraph(80000));
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(r3.error().line, 80001u);

    // Invalid UTF-8 everywhere.
    std::string junk;
    // Every byte value from 0 to 255. The parses below vary the suffix and ignore their results,
    // so they only have to finish without crashing.
    for (int i = 0; i < 256; ++i) junk.push_back(static_cast<char>(i));
    for (int i = 0; i < 100; ++i) (void)parse_template(junk + "\n" + junk.substr(static_cast<std::size_t>(i)));
    const auto r4 = parse_template("\xFF\xFE ${x\n");
    ASSERT_FALSE(r4.has_value());
    // Each of the two invalid bytes counts as one column and the space as a third, so the unclosed
    // ${ starts at column 4.
    EXPECT_EQ(r4.error().column, 4u);
}

}  // namespace
}  // namespace kelvanto
