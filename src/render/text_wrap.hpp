#pragma once
// The line breaker for receipt text. The printer encoder and the on-screen
// preview call the same operations with the same widths, so the screen shows
// exactly the printed line breaks.
//
// Widths count characters (an invalid UTF-8 byte counts as one). Only the
// space and the horizontal tab are white space here; a line feed is the only
// hard break and only wrap_text honours it. No hyphenation: a word is cut only
// when it is longer than a whole line. No operation fails, and every result
// holds at least one (possibly empty) line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto {

enum class WrapTokenKind : std::uint8_t {
    Word = 0,   // characters that are neither space nor tab
    Space = 1,  // spaces and tabs
};

// A maximal run of one kind; `text` is a view into the text being wrapped.
struct WrapToken {
    WrapTokenKind kind;
    std::string_view text;
    bool operator==(const WrapToken&) const = default;
};

// Lines of at most `width` characters, breaking at every line feed as well.
// Width 0 leaves every line-feed piece unwrapped.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// A bullet-list item: "* " at level 0, else 2 x level spaces and "- ", with
// later lines indented by as many spaces as the marker has. A line feed in the
// item is part of a word, not a break. When the width leaves no room after the
// marker the item is one unwrapped line.
std::vector<std::string> wrap_list_item(std::string_view text, std::size_t width, std::uint8_t level);

// Receives each line as it is made; the view is valid only during the call.
// Returns whether to go on: false ends the pass, and no further line is made.
using WrappedLineSink = std::function<bool(std::string_view line)>;
// Receives the marker or continuation indent of a list line, then its wrapped
// text; returns whether to go on, as above.
using ListItemLineSink = std::function<bool(std::string_view prefix, std::string_view line)>;

// What wrap_text and wrap_list_item return, line by line, without collecting
// the lines: the printer encoder writes them straight out, and stops as soon
// as the job is over its limits, however much text is left.
void for_each_wrapped_line(std::string_view text, std::size_t width, const WrappedLineSink& sink);
void for_each_list_item_line(std::string_view text, std::size_t width, std::uint8_t level,
                             const ListItemLineSink& sink);

// A text held in pieces (the spans of a paragraph), read as their concatenation.
using TextPieces = std::span<const std::string_view>;

// The same lines as for the concatenation of the pieces, made without joining
// them. A pass that stops early has read its text hardly past the line it
// stopped at (a word longer than a line is measured a line at a time), and has
// copied nothing but lines that cross from one piece to the next. A character
// split between two pieces is read as the joined text reads it.
void for_each_wrapped_line(TextPieces text, std::size_t width, const WrappedLineSink& sink);
void for_each_list_item_line(TextPieces text, std::size_t width, std::uint8_t level, const ListItemLineSink& sink);

// The text cut into alternating Word and Space runs, in order; empty text gives none.
std::vector<WrapToken> tokenize_for_wrap(std::string_view text);

// Greedy wrapping of tokens: the first line holds at most `first` characters,
// later lines at most `next` (each at least 1). White space disappears on both
// sides of a break, stays verbatim inside a line, and survives at the very
// start and end of the text. first = next = 0 means no wrapping at all.
std::vector<std::string> wrap_tokens(const std::vector<WrapToken>& tokens, std::size_t first, std::size_t next);

// What follows the first n characters of the text; empty when it has n or fewer.
std::string_view split_at_char_count(std::string_view text, std::size_t n);

}  // namespace kelvanto
