/*
 * Checks that the built-in Help text agrees with the program: its headings come in a fixed order
 * with rules before the reference parts, its template examples parse and render, its .pos example
 * loads, and the numbers it states match the parser and renderer. Small helpers split a Markdown
 * text into lines, fenced code blocks and single sections. Each test uses them to pull out of
 * HELP_TEXT the part it checks. CLI_HELP_TEXT is checked to be the tail of HELP_TEXT, sharing its
 * bytes, and to carry its own sub-headings in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "render/native_barcode.hpp"
#include "render/paper.hpp"
#include "render/render.hpp"
#include "template/document.hpp"
#include "template/help_text.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

// Splits at each '\n' into views of the same buffer, so the result is only valid while `text`
// lives. A final line feed adds no empty last line: for "a\nb\n" the loop yields "a" and "b", then
// `at` becomes 4, equal to the size, and the loop stops. An empty text gives no lines, and an
// empty line in the middle gives an empty view.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        // With no further '\n', find returns npos and min clamps it to the size, so the last
        // unterminated line runs to the end. `at` then lands one past the size and ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The fenced code blocks of a Markdown text, in order, each with the heading of
// the section it stands in.
struct CodeBlock {
    // The whole heading line, '#' marks included, e.g. "## Example receipt". It stays empty for
    // blocks before any heading.
    std::string section;
    // The lines between the fences, each ending in "\n", without the fence lines themselves.
    std::string text;
};

// A line starting with three backticks toggles between inside and outside a block, and any text
// after the backticks is ignored. Headings are only tracked outside blocks, so a '#' line in an
// example stays template text and doesn't start a section. A fence left open at the end stores
// nothing, since only a closing fence pushes a block.
std::vector<CodeBlock> code_blocks(std::string_view markdown) {
    std::vector<CodeBlock> blocks;
    std::string section;
    bool inside = false;
    std::string text;
    for (const std::string_view line : lines_of(markdown)) {
        if (line.starts_with("```")) {
            // Clearing at every fence means an opening fence also starts from an empty buffer.
            if (inside) blocks.push_back({section, text});
            inside = !inside;
            text.clear();
        } else if (inside) {
            text.append(line).append("\n");
        } else if (line.starts_with("#")) {
            section = line;
        }
    }
    return blocks;
}

// The section that starts with the heading line `heading`, up to the next
// heading outside a code block.
std::string section_text(std::string_view heading) {
    // Reads HELP_TEXT only. The heading must equal a whole line, and the result is empty if no
    // line matches. The heading line and every line up to the next heading are appended, fence
    // lines included.
    std::string text;
    bool inside_section = false;
    bool inside_code = false;
    for (const std::string_view line : lines_of(HELP_TEXT)) {
        // The fence check runs before the heading check, so the fence line itself flips the state
        // first. '#' lines inside template examples then neither end nor start a section.
        if (line.starts_with("```")) inside_code = !inside_code;
        if (!inside_code && line.starts_with("#")) {
            if (inside_section) break;
            // Any later heading of any level ends the section. So "### Barcode" stops at "### QR
            // code", and a "##" section leaves out its "###" subsections.
            inside_section = line == heading;
        }
        if (inside_section) text.append(line).append("\n");
    }
    return text;
}

TEST(HelpText, EndsWithTheCommandLineSectionItself) {
    ASSERT_TRUE(HELP_TEXT.ends_with(CLI_HELP_TEXT));
    // One text in one place: the section is the tail of the Help text, not a copy.
    EXPECT_EQ(CLI_HELP_TEXT.data(), HELP_TEXT.data() + (HELP_TEXT.size() - CLI_HELP_TEXT.size()));
    // The text before that tail must not contain the command-line heading, so the section appears
    // once.
    EXPECT_EQ(HELP_TEXT.substr(0, HELP_TEXT.size() - CLI_HELP_TEXT.size()).find("Command-line printing (Linux & macOS)"),
              std::string_view::npos);
}

// Each heading carries its leading "\n", so "\n## Parameters\n" can't match inside "\n###
// Parameters\n". Each search starts one past the previous match, so a heading that stands before
// its predecessor is not found.
TEST(HelpText, HoldsItsSectionsInOrderWithARuleBeforeTheReferenceParts) {
    struct Section {
        std::string_view heading;
        bool rule_before;
    };
    const Section sections[] = {
        {"# kelvanto Help\n", false},
        {"\n## Application tabs\n", true},  // the title's rule
        {"\n## Toolbar\n", false},
        {"\n## Editor assistance\n", false},
        {"\n## Page settings\n", false},
        {"\n## Template language\n", true},
        {"\n### Paragraphs\n", false},
        {"\n### Headings\n", false},
        {"\n### Alignment\n", false},
        {"\n### Bullet lists\n", false},
        {"\n### Parameters\n", false},
        {"\n### Checkboxes\n", false},
        {"\n### Horizontal rule and comments\n", false},
        {"\n## Directives\n", true},
        {"\n### Paper feed and cut\n", false},
        {"\n### Date and time\n", false},
        {"\n### Image\n", false},
        {"\n### Barcode\n", false},
        {"\n### QR code\n", false},
        {"\n## Parameters\n", true},
        {"\n## Example receipt\n", true},
        {"\n## Printing from the window\n", true},
        {"\n## Command line\n", true},
        {"\n## kelvanto:// links\n", true},
        {"\n## .pos file format\n", true},
        {"\n# Command-line printing (Linux & macOS)\n", false},
    };
    std::size_t at = 0;
    for (const auto& section : sections) {
        // The check fails at the first heading that is missing or out of order.
        const std::size_t found = HELP_TEXT.find(section.heading, at);
        ASSERT_NE(found, std::string_view::npos) << section.heading;
        // The slice runs from the previous heading's text up to the '\n' that starts this heading,
        // which is the blank line's line feed. A rule line followed by one empty line therefore
        // makes the slice end in "\n---\n". For the first heading the slice is empty and matches
        // rule_before == false.
        EXPECT_EQ(HELP_TEXT.substr(at, found - at).ends_with("\n---\n"), section.rule_before) << section.heading;
        at = found + 1;
    }
    // Searching only proves the title is somewhere; this pins it to the very start.
    EXPECT_TRUE(HELP_TEXT.starts_with("# kelvanto Help\n"));
}

// Every code block of the reference parts is a template the language reads, and
// every directive shown reads on its own line.
TEST(HelpText, TemplateExamplesParse) {
    // The reference parts end at "## Printing from the window". The code blocks after it are not
    // checked as templates here.
    const std::size_t reference_end = HELP_TEXT.find("\n## Printing from the window\n");
    ASSERT_NE(reference_end, std::string_view::npos);
    int directives = 0;
    for (const auto& block : code_blocks(HELP_TEXT.substr(0, reference_end))) {
        // Attaches the block's section and text to every failure in this loop pass.
        SCOPED_TRACE(block.section + "\n" + block.text);
        const auto blocks = parse_template(block.text);
        EXPECT_TRUE(blocks) << blocks.error().message;
        for (const std::string_view line : lines_of(block.text)) {
            if (!line.starts_with("@")) continue;
            ++directives;
            // Parsing each "@" line alone, apart from the lines around it in its block.
            const auto directive = parse_template(line);
            EXPECT_TRUE(directive) << line << ": " << directive.error().message;
        }
    }
    // Guards against fences or headings changing so that few or no blocks are found, which would
    // let every check above pass without running.
    EXPECT_GT(directives, 20);
}

TEST(HelpText, TheExampleReceiptIsACompleteTemplate) {
    // The section must hold exactly one code block, and it must parse as a whole.
    const auto blocks = code_blocks(section_text("## Example receipt"));
    ASSERT_EQ(blocks.size(), 1u);
    const auto parsed = parse_template(blocks.front().text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    bool heading = false;
    bool date = false;
    bool time = false;
    bool barcode = false;
    bool qr = false;
    for (const Block& b : *parsed) {
        // Each Heading block reassigns `heading`, so the result depends on the last heading in the
        // receipt. It must be level 1, centered, and contain the StoreName text parameter.
        if (const auto* h = std::get_if<block::Heading>(&b)) {
            heading = h->level == 1 && h->align == Align::Center &&
                      std::ranges::find(h->spans, Span(span::TextParam{"StoreName"})) != h->spans.end();
        }
        date = date || std::holds_alternative<block::Date>(b);
        time = time || std::holds_alternative<block::Time>(b);
        if (const auto* c = std::get_if<block::Barcode>(&b)) {
            // The barcode's data is kept as raw text with "${DocumentNumber}" in it, not expanded
            // at parse time.
            barcode = c->symbology == Symbology::Code128 && c->data.contains("${DocumentNumber}");
        }
        if (const auto* q = std::get_if<block::Qr>(&b)) {
            qr = q->raster && q->size == 4 && q->data.starts_with("https://") && q->data.ends_with("${DocumentNumber}");
        }
    }
    EXPECT_TRUE(heading);
    EXPECT_TRUE(date);
    EXPECT_TRUE(time);
    EXPECT_TRUE(barcode);
    EXPECT_TRUE(qr);
    // The last two blocks must be a 4-line Feed and then a Cut. std::get throws if the
    // second-to-last block is of another kind, and gtest reports the throw as a failure.
    ASSERT_GE(parsed->size(), 2u);
    EXPECT_EQ(std::get<block::Feed>((*parsed)[parsed->size() - 2]).lines, 4);
    EXPECT_TRUE(std::holds_alternative<block::Cut>(parsed->back()));
}

// Its native barcode of the receipt number prints at the numbers a shop uses, on
// either paper: narrower modules where 6 dots would be too wide.
TEST(HelpText, TheExampleReceiptPrintsUsualReceiptNumbers) {
    const auto blocks = code_blocks(section_text("## Example receipt"));
    ASSERT_EQ(blocks.size(), 1u);
    // Two paper widths times four receipt numbers of growing length. Any error from
    // render_document, such as a barcode that doesn't fit, fails the case.
    for (const float width : {58.0f, 80.0f}) {
        for (const char* number : {"1042", "A-10427", "2026-000123", "R-2026-0000123"}) {
            PosFile document;
            document.metadata.page_width_mm = width;
            document.body = blocks.front().text;
            const auto printed = render_document(
                document, std::nullopt, {{"StoreName", "Corner Cafe"}, {"DocumentNumber", number}, {"Total", "6.40"}});
            EXPECT_TRUE(printed.has_value()) << width << " mm, " << number << ": " << to_string(printed.error());
        }
    }
}

TEST(HelpText, ThePosExampleIsADocumentThatLoads) {
    const auto blocks = code_blocks(section_text("## .pos file format"));
    ASSERT_EQ(blocks.size(), 1u);
    const auto document = PosFile::deserialize(blocks.front().text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->version, 1u);
    EXPECT_TRUE(parse_template(document->body));
}

// The numbers the Help text states are the ones the program uses.
TEST(HelpText, StatedDefaultsAndWidthsAreThePrograms) {
    // Directives given only their required arguments show the parser's defaults, and each default
    // is then matched against the wording in its Help section.
    const auto barcode = parse_template("@barcode CODE128 x\n");
    const auto qr = parse_template("@qr x\n");
    ASSERT_TRUE(barcode && qr);
    EXPECT_EQ(std::get<block::Barcode>(barcode->front()).height, 64);
    EXPECT_EQ(std::get<block::Qr>(qr->front()).size, 4);
    EXPECT_EQ(std::get<block::Qr>(qr->front()).ecc, QrEcc::M);
    EXPECT_TRUE(section_text("### Barcode").contains("(default 64)"));
    EXPECT_TRUE(section_text("### QR code").contains("(1 to 16, default 4)"));
    EXPECT_TRUE(section_text("### QR code").contains("(default `M`)"));

    // 58 and 58.5 mm sit on either side of the threshold: exactly 58 mm gives 32 columns, and
    // anything wider gives 48, as the Help sentence states.
    PosMetadata narrow;
    narrow.page_width_mm = 58;
    PosMetadata wide;
    wide.page_width_mm = 58.5f;
    EXPECT_EQ(line_columns(narrow), 32u);
    EXPECT_EQ(line_columns(wide), 48u);
    EXPECT_TRUE(section_text("## Page settings").contains("Paper up to 58 mm prints 32 characters per line; wider paper prints 48."));

    // The longest native CODE128 text on each paper.
    for (const auto& [paper, longest] : {std::pair{line_columns(wide), 23u}, std::pair{line_columns(narrow), 14u}}) {
        // The width in dots is columns times DOTS_PER_COLUMN. "{B" followed by `longest` digits
        // must encode, and one digit more must not. That pins the limits of 23 and 14 characters
        // the Help states.
        const auto dots = static_cast<std::uint16_t>(paper * DOTS_PER_COLUMN);
        EXPECT_TRUE(native_barcode(Symbology::Code128, "{B" + std::string(longest, '7'), dots).has_value()) << paper;
        EXPECT_FALSE(native_barcode(Symbology::Code128, "{B" + std::string(longest + 1, '7'), dots).has_value()) << paper;
    }
    EXPECT_TRUE(section_text("### Barcode").contains("of up to 23 characters fits 80 mm paper, 14 on 58 mm;"));
}

TEST(CliHelpText, IsTheCommandLineSectionEndingWithALineFeed) {
    EXPECT_TRUE(CLI_HELP_TEXT.starts_with("# Command-line printing (Linux & macOS)\n"));
    EXPECT_TRUE(CLI_HELP_TEXT.ends_with("\n"));
    // Exactly one line feed at the end: one is required, and a second must not be there.
    EXPECT_FALSE(CLI_HELP_TEXT.ends_with("\n\n"));
    // The sections in their order.
    std::size_t at = 0;
    for (const char* heading : {"\n## Syntax\n", "\n## Rules\n", "\n## Permissions\n", "\n## Examples\n",
                                "\n## Printer device\n", "\n## Exit codes\n", "\n## Help\n"}) {
        const auto found = CLI_HELP_TEXT.find(heading, at);
        ASSERT_NE(found, std::string_view::npos) << heading;
        // The next search starts at this heading, so a heading that stands only before its
        // predecessor is not found.
        at = found;
    }
    // Only one level-1 heading: the section is the text's last one in the Help tab.
    EXPECT_EQ(CLI_HELP_TEXT.find("\n# "), std::string_view::npos);
}

}  // namespace
}  // namespace kelvanto
