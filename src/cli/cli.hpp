#pragma once
// The command line of kelvanto-bin: its definition (arguments, subcommands, help
// texts), the argument parser that reads it, the parsed record `Cli`, and the
// subcommands `cli-help`, `list`, `print` and `link`, which run without a window.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "template/params.hpp"

namespace kelvanto {

// ---- The parsed command line ----

namespace commands {
struct CliHelp {
    bool operator==(const CliHelp&) const = default;
};
struct List {
    bool operator==(const List&) const = default;
};
struct Print {
    std::string file;
    std::string printer;
    std::vector<std::string> set;  // NAME=VALUE texts in command-line order
    bool operator==(const Print&) const = default;
};
struct Link {
    std::string file;
    bool operator==(const Link&) const = default;
};
}  // namespace commands

// Case order is the order of the help listing.
using Commands = std::variant<commands::CliHelp, commands::List, commands::Print, commands::Link>;

struct Cli {
    bool print = false;               // --print
    std::optional<std::string> file;  // the top-level FILE
    std::optional<Commands> command;  // the subcommand, when one was given
    bool operator==(const Cli&) const = default;
};

// ---- The command definition ----

enum class ArgKind { Flag, Option, Positional };

struct ArgDef {
    std::string id;
    ArgKind kind = ArgKind::Flag;
    char short_name = 0;     // 0: none
    std::string long_name;   // without "--"; empty for positionals
    std::string value_name;  // options and positionals
    bool required = false;
    bool repeatable = false;  // options: each occurrence adds one value
    std::string help;
};

struct CommandDef {
    std::string name;
    std::string about;
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;  // a `help` subcommand is added by the parser when this is not empty
};

// The definition of kelvanto's command line: `--print`, an optional FILE, and the
// subcommands cli-help, list, print (FILE, -p/--printer, repeatable --set) and link (FILE).
CommandDef build_cli_command();

// What the parser read: values by argument id (a flag holds one empty value per
// occurrence), and the subcommand with its own matches.
struct ArgMatches {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::string subcommand;                      // empty when none was given
    std::vector<ArgMatches> subcommand_matches;  // one element when `subcommand` is set
};

// The parser ends the process instead of giving matches: help on standard output
// with exit code 0, or a usage error on standard error with exit code 2.
struct ParserExit {
    int exit_code = 0;
    bool to_stdout = false;
    std::string text;  // complete, ending with a line feed
    bool operator==(const ParserExit&) const = default;
};

// Reads `args` (args[0] is the program path; the usage line names the program by its
// file name) against `def`. Every argument must be valid UTF-8. Usage errors:
// "the following required arguments were not provided:", "unexpected argument '{}' found",
// "a value is required for '{}' but none was supplied", "invalid UTF-8 was detected in one
// or more arguments"; each followed by the usage line and a hint to use --help.
std::expected<ArgMatches, ParserExit> parse_arguments(const CommandDef& def, std::span<const std::string> args);

// Moves the values of a successful parse of build_cli_command() into a Cli.
Cli cli_from_arg_matches(const ArgMatches& matches);

// build_cli_command, parse_arguments and cli_from_arg_matches in one step.
std::expected<Cli, ParserExit> parse_cli(std::span<const std::string> args);

// ---- Start-up: which face runs ----

namespace start {
struct OpenLink {  // the first argument is a document link; no other argument is looked at
    std::string link;
    bool operator==(const OpenLink&) const = default;
};
struct RunCommand {  // a subcommand, run once without a window
    Cli cli;
    bool operator==(const RunCommand&) const = default;
};
struct PrintWithoutFile {  // "--print requires a .pos file path", exit code 1
    bool operator==(const PrintWithoutFile&) const = default;
};
struct PrintFile {  // the print-only window for a file
    std::string file;
    bool operator==(const PrintFile&) const = default;
};
struct OpenDesigner {  // the designer, with the file when one is named
    std::optional<std::string> file;
    bool operator==(const OpenDesigner&) const = default;
};
}  // namespace start

// A help text or a usage error of the parser ends start-up with its exit code.
using StartChoice = std::variant<start::OpenLink, ParserExit, start::RunCommand, start::PrintWithoutFile,
                                 start::PrintFile, start::OpenDesigner>;

// The decision of start-up, made once per process from all arguments (args[0] is
// the program): the first argument alone is tested as a link (valid UTF-8 and, with
// white space trimmed and ASCII case folded, beginning "kelvanto:"); otherwise the
// parser reads the whole command line, and a subcommand wins over --print.
StartChoice choose_start(std::span<const std::string> args);

// ---- The subcommands ----

// Links longer than this many characters get a warning from `link`.
inline constexpr std::size_t LINK_URL_SOFT_LIMIT = 7000;

// The --set values as parameter values: each split at its first "=", nothing trimmed,
// a later name replacing an earlier one. Errors (the first one met):
// "invalid parameter '{}', expected NAME=VALUE" (no "=") and
// "parameter name cannot be empty" (the "=" comes first).
std::expected<ParamValues, std::string> parameter_values_from_sets(std::span<const std::string> sets);

// The warning `link` writes before a link of `length` characters, when it is longer
// than LINK_URL_SOFT_LIMIT (without the final line feed).
std::optional<std::string> long_link_warning(std::size_t length);

// Runs `body` (the whole of kelvanto-bin after start) and gives its exit code. When
// memory runs out anywhere inside it, the run ends like any other failure, with
// "out of memory" as one line on standard error and exit code 1, not in an abort.
int run_reporting_out_of_memory(const std::function<int()>& body);

// Runs the subcommand of `cli` (which must hold one) once and gives the exit code:
// 0 success, 1 failure. Results go to standard output; each failure is one line on
// standard error. A failed write to standard output also gives 1.
int run_cli_command(const Cli& cli);

}  // namespace kelvanto
