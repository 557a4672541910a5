#pragma once
// Inline content of paragraphs, headings, row parts and list items:
// ${Name} text parameters, $[Name] checkbox parameters, literal checkboxes
// ([], [ ], [x], [X]) and plain text runs.

#include <cstdint>
#include <expected>
#include <string_view>

#include "template/blocks.hpp"

namespace kelvanto {

// Turns `text` into spans. `line` is copied into any error unchanged; `base_column`
// is the column of the text's first character, so an error's column is
// base_column + (character index of the "$" that opened the failing reference).
// Errors: "unclosed parameter ${...}", "unclosed parameter $[...]",
// "invalid parameter name '{}'", "invalid checkbox parameter name '{}'".
std::expected<Spans, ParseError> parse_inline_spans(std::string_view text, std::uint64_t line,
                                                    std::uint64_t base_column);

// An ASCII letter or "_", then ASCII letters, digits or "_". Case-sensitive, never trimmed.
bool is_valid_param_name(std::string_view name);

}  // namespace kelvanto
