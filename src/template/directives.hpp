#pragma once
// Directive lines: @feed, @cut, @date, @time, @image, @barcode and @qr.
// Each directive gives exactly one block; every error carries the directive's
// line and column 1.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

// One directive line part. `align` is the alignment in force for the part and the
// default of every block that has one. Fails with "expected directive" when the
// trimmed part does not begin with "@", "unknown directive @{}" for an unknown
// name, or the directive's own messages.
std::expected<Block, ParseError> parse_directive(std::string_view part, std::uint64_t line, Align align);

// Data of @barcode and @qr: the tokens from `start` up to the first later attribute
// token, joined with single spaces, and the remaining tokens (all treated as
// attributes). `word` is "@barcode" or "@qr" and appears in the errors
// "{} requires data" and "{} data cannot start with an attribute".
struct DirectiveArgs {
    std::string data;
    std::vector<std::string_view> attributes;
};
std::expected<DirectiveArgs, ParseError> split_directive_args(const std::vector<std::string_view>& tokens,
                                                              std::size_t start, std::uint64_t line,
                                                              std::string_view word);

// True when the token holds "=" and the text before the first "=" is non-empty
// ASCII letters, digits and "_" ('page?id=7' is data, not an attribute).
bool is_attribute_token(std::string_view token);

// "left", "center"/"centre", "right", ASCII case ignored;
// else "align must be left, center, or right".
std::expected<Align, ParseError> parse_align_value(std::string_view value, std::uint64_t line);

// Keyword table match with ASCII case ignored; none when unknown.
std::optional<Symbology> parse_symbology(std::string_view keyword);

// Exactly one of L, M, Q, H with ASCII case ignored; none otherwise.
std::optional<QrEcc> parse_ecc_level(std::string_view text);

// An unsigned decimal of the given maximum: optional "+", one or more ASCII digits,
// leading zeros allowed; none when malformed or above `max`.
std::optional<std::uint64_t> parse_template_number(std::string_view text, std::uint64_t max);

}  // namespace kelvanto
