#pragma once
// ASCII-only case folding: the keywords, schemes and extensions kelvanto compares
// ignore the case of ASCII letters only, never of other characters.

#include <string>
#include <string_view>

namespace kelvanto {

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace kelvanto
