#pragma once
// The built-in help, stored in the program as Markdown (UTF-8).

#include <string_view>

namespace kelvanto {

// The designer's Help tab: a reference for the windows, the receipt markup
// language, printing and the command line. Its last section is CLI_HELP_TEXT.
extern const std::string_view HELP_TEXT;

// The command-line printing section, from its heading "# Command-line printing
// (Linux & macOS)" to the end, ending with one line feed: the last section of
// HELP_TEXT (the very same bytes), and what `cli-help` prints.
extern const std::string_view CLI_HELP_TEXT;

}  // namespace kelvanto
