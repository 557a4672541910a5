#pragma once
// The debug forms users see inside error messages: a text in double quotes with
// quotes, backslashes and control characters escaped, e.g. Open("no \"printer\"").

#include <string>
#include <string_view>

namespace kelvanto {

// `"` + escaped text + `"`. Escapes: \" \\ \n \r \t \0, other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

// Case name followed by the quoted text in parentheses: Name("text").
std::string debug_case(std::string_view case_name, std::string_view text);

}  // namespace kelvanto
