#pragma once
// The template parser: template text (UTF-8) in, a block list or the first
// ParseError out. A pure function: no I/O, no state between calls.
//
// Invalid UTF-8 never fails or crashes the parser: such bytes are kept in the
// text they belong to and each counts as one character (U+FFFD) for columns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

std::expected<Blocks, ParseError> parse_template(std::string_view text);

// The steps of parse_template, exposed for the modules that share them.

// Drops every "<!--" ... "-->" comment (line feeds inside it included); an unclosed
// comment runs to the end of the text. Comments do not nest.
std::string strip_comments(std::string_view text);

// A leading ":left:", ":center:", ":centre:" or ":right:" after the line's leading
// white space (case-sensitive). Gives the marker's alignment and the rest of the
// line after the marker with its leading white space removed.
struct LeadingMarker {
    Align align;
    std::string_view rest;
};
std::optional<LeadingMarker> parse_alignment_marker(std::string_view line);

// One piece of a line cut at inline alignment markers, with its alignment.
struct LinePart {
    Align align;
    std::string_view text;
};
// Cuts `text` at every alignment marker; blank parts are dropped, parts lose their
// trailing white space and all but the first lose their leading white space.
std::vector<LinePart> split_at_inline_markers(std::string_view text, Align current);

// One bullet item: "- " after an indentation in which a space counts 1 and a tab 2;
// level = indentation / 2 (at most 255).
std::expected<ListItem, ParseError> parse_list_item(std::string_view text, std::uint64_t line);

// Fails (at line 1, column 1) when a name is used both as ${Name} and as $[Name]:
// "parameter 'Paid' cannot be both ${Paid} (text) and $[Paid] (checkbox)" for the name Paid.
std::optional<ParseError> check_parameter_kinds(const Blocks& blocks);

}  // namespace kelvanto
