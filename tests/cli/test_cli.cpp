// The command-line parser, --set splitting, the image folder rule and the texts
// that the subcommands print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace kelvanto {
namespace {

// Prepends a full program path as argv[0], because parse_cli takes the whole argument vector.
// Usage lines then name the program by the file name alone, "kelvanto", as the later usage test
// shows with another path.
std::expected<Cli, ParserExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/kelvanto");
    return parse_cli(args);
}

// Builds the exact standard-error text of a usage error: message, blank line, Usage line, blank
// line, hint. For example, message "unexpected argument 'extra' found" with usage "kelvanto list"
// gives "error: unexpected argument 'extra' found\n\nUsage: kelvanto list\n\nFor more information,
// try '--help'.\n".
std::string usage_error(const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(CliParse, CommandLinesGiveTheirRecord) {
    using commands::Print;
    struct Case {
        std::vector<std::string> args;
        // Cli is compared whole and holds three fields in this order: the --print flag, the
        // optional top-level file, and the optional subcommand.
        Cli expected;
    };
    const Case cases[] = {
        {{}, Cli{false, std::nullopt, std::nullopt}},
        {{"receipt.pos"}, Cli{false, "receipt.pos", std::nullopt}},
        {{"--print", "receipt.pos"}, Cli{true, "receipt.pos", std::nullopt}},
        {{"receipt.pos", "--print"}, Cli{true, "receipt.pos", std::nullopt}},
        {{"--print"}, Cli{true, std::nullopt, std::nullopt}},
        // A word that is no subcommand names a file for the designer.
        {{"bogus"}, Cli{false, "bogus", std::nullopt}},
        {{"-"}, Cli{false, "-", std::nullopt}},
        {{"--", "list"}, Cli{false, "list", std::nullopt}},
        {{"--print", "kelvanto://print?v=1&d=x"}, Cli{true, "kelvanto://print?v=1&d=x", std::nullopt}},
        {{"cli-help"}, Cli{false, std::nullopt, commands::CliHelp{}}},
        {{"list"}, Cli{false, std::nullopt, commands::List{}}},
        // Top-level values before a subcommand are kept; the subcommand runs.
        {{"--print", "list"}, Cli{true, std::nullopt, commands::List{}}},
        {{"a.pos", "link", "b.pos"}, Cli{false, "a.pos", commands::Link{"b.pos"}}},
        {{"link", "r.pos"}, Cli{false, std::nullopt, commands::Link{"r.pos"}}},
        {{"link", "--", "-r.pos"}, Cli{false, std::nullopt, commands::Link{"-r.pos"}}},
        {{"print", "receipt.pos", "-p", "auto", "--set", "A=1", "--set", "B=2", "--set", "A=3"},
         Cli{false, std::nullopt, Print{"receipt.pos", "auto", {"A=1", "B=2", "A=3"}}}},
        {{"print", "-p", "/dev/ttyUSB0", "r.pos"}, Cli{false, std::nullopt, Print{"r.pos", "/dev/ttyUSB0", {}}}},
        {{"print", "r.pos", "--printer", "usb:28e9:0289"}, Cli{false, std::nullopt, Print{"r.pos", "usb:28e9:0289", {}}}},
        {{"print", "r.pos", "--printer=serial:/dev/rfcomm0", "--set=Name=Ana Lima"},
         Cli{false, std::nullopt, Print{"r.pos", "serial:/dev/rfcomm0", {"Name=Ana Lima"}}}},
        {{"print", "r.pos", "-p/dev/ttyACM0"}, Cli{false, std::nullopt, Print{"r.pos", "/dev/ttyACM0", {}}}},
        {{"print", "r.pos", "-p=auto"}, Cli{false, std::nullopt, Print{"r.pos", "auto", {}}}},
        // Values are taken as written: empty, with spaces, with "=" and "-" inside.
        {{"print", "r.pos", "-p", "", "--set", " Name = x ", "--set", "T=1=2", "--set", "-"},
         Cli{false, std::nullopt, Print{"r.pos", "", {" Name = x ", "T=1=2", "-"}}}},
        // A repeated --printer keeps the last one.
        {{"print", "r.pos", "-p", "a", "-p", "b"}, Cli{false, std::nullopt, Print{"r.pos", "b", {}}}},
        {{"print", "rüb.pos", "-p", "Drucker — Bluetooth"},
         Cli{false, std::nullopt, Print{"rüb.pos", "Drucker — Bluetooth", {}}}},
    };
    for (const auto& c : cases) {
        std::string line;
        // Each argument is quoted in the failure text, so empty values and spaces inside values
        // stay visible.
        for (const auto& a : c.args) line += " '" + a + "'";
        const auto got = parse(c.args);
        // The test stops here on a refused parse, before the value is dereferenced, and shows the
        // parser's own message.
        ASSERT_TRUE(got.has_value()) << line << "\n" << got.error().text;
        EXPECT_EQ(*got, c.expected) << line;
    }
}

TEST(CliParse, UsageErrorsExitWithCode2AndTheExactText) {
    const std::string top = "kelvanto [OPTIONS] [FILE] [COMMAND]";
    const std::string print = "kelvanto print [OPTIONS] --printer <PRINTER> <FILE>";
    const std::string invalid_utf8 = "invalid UTF-8 was detected in one or more arguments";
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // Each case expects the usage line of the command being parsed when the error arose. "help
    // bogus" falls back to the top-level usage. Missing arguments are listed with --printer before
    // <FILE>. An option word such as --set is not taken as the value of -p, although a lone "-" is
    // accepted as a --set value in the previous test. Bad UTF-8 anywhere is refused, including
    // inside option values.
    const Case cases[] = {
        {{"print", "receipt.pos"}, "the following required arguments were not provided:\n  --printer <PRINTER>", print},
        {{"print"}, "the following required arguments were not provided:\n  --printer <PRINTER>\n  <FILE>", print},
        {{"print", "-p", "auto"}, "the following required arguments were not provided:\n  <FILE>", print},
        {{"link"}, "the following required arguments were not provided:\n  <FILE>", "kelvanto link <FILE>"},
        {{"list", "extra"}, "unexpected argument 'extra' found", "kelvanto list"},
        {{"cli-help", "--print"}, "unexpected argument '--print' found", "kelvanto cli-help"},
        {{"--version"}, "unexpected argument '--version' found", top},
        {{"-V"}, "unexpected argument '-V' found", top},
        {{"--print=yes"}, "unexpected argument '--print=yes' found", top},
        {{"a.pos", "b.pos"}, "unexpected argument 'b.pos' found", top},
        {{"link", "a.pos", "b.pos"}, "unexpected argument 'b.pos' found", "kelvanto link <FILE>"},
        {{"print", "r.pos", "-p", "x", "--bogus"}, "unexpected argument '--bogus' found", print},
        {{"print", "r.pos", "-x"}, "unexpected argument '-x' found", print},
        {{"help", "bogus"}, "unexpected argument 'bogus' found", top},
        {{"print", "r.pos", "-p"}, "a value is required for '--printer <PRINTER>' but none was supplied", print},
        {{"print", "r.pos", "--printer"}, "a value is required for '--printer <PRINTER>' but none was supplied", print},
        {{"print", "r.pos", "-p", "--set", "A=1"},
         "a value is required for '--printer <PRINTER>' but none was supplied", print},
        {{"print", "r.pos", "-p", "x", "--set"}, "a value is required for '--set <NAME=VALUE>' but none was supplied",
         print},
        {{"\xff"}, invalid_utf8, top},
        {{"print", "r\xc3.pos", "-p", "x"}, invalid_utf8, print},
        {{"print", "r.pos", "-p", "\xed\xa0\x80"}, invalid_utf8, print},
        {{"print", "r.pos", "-p", "x", "--set", "A=\xc0\xaf"}, invalid_utf8, print},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " '" + a + "'";
        const auto got = parse(c.args);
        ASSERT_FALSE(got.has_value()) << line;
        // Every usage error exits with code 2 and goes to standard error, not standard output.
        EXPECT_EQ(got.error().exit_code, 2) << line;
        EXPECT_FALSE(got.error().to_stdout) << line;
        EXPECT_EQ(got.error().text, usage_error(c.message, c.usage)) << line;
    }
}

TEST(CliParse, UsageNamesTheProgramByItsStartedFileName) {
    const std::vector<std::string> args{"./build/kelvanto-bin", "list", "extra"};
    const auto got = parse_cli(args);
    // Only the file name of argv[0] is used; the "./build/" directory is dropped from the usage
    // line.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, usage_error("unexpected argument 'extra' found", "kelvanto-bin list"));
}

TEST(CliParse, TopLevelHelpListsTheFourSubcommandsInOrder) {
    const std::string expected =
        "POS print document designer\n"
        "\n"
        "Usage: kelvanto [OPTIONS] [FILE] [COMMAND]\n"
        "\n"
        "Commands:\n"
        "  cli-help  Show command-line printing help (also in the GUI Help tab)\n"
        "  list      List discovered printers (USB, spooler, USB-serial, paired Bluetooth SPP)\n"
        "  print     Print a .pos file to a printer (all parameters required)\n"
        "  link      Encode a `.pos` file as a `kelvanto://` URL (for websites / deep links)\n"
        "  help      Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Arguments:\n"
        "  [FILE]  POS template file to open in the GUI editor\n"
        "\n"
        "Options:\n"
        "      --print  Open the print dialog only (no editor). Exits after printing or cancel\n"
        "  -h, --help   Print help\n";
    // Help wins over everything else on the line. "-h" after a file and --print, and even before
    // an unknown --bogus, still gives this text. "help help" gives the top-level text too.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"},
                                                 {"a.pos", "--print", "-h", "--bogus"}, {"help", "help"}}) {
        const auto got = parse(args);
        ASSERT_FALSE(got);
        // Help is a parser exit with code 0 that goes to standard output.
        EXPECT_EQ(got.error(), (ParserExit{0, true, expected})) << args.front();
    }
}

TEST(CliParse, SubcommandHelpComesBeforeMissingArguments) {
    const std::string print_help =
        "Print a .pos file to a printer (all parameters required)\n"
        "\n"
        "Usage: kelvanto print [OPTIONS] --printer <PRINTER> <FILE>\n"
        "\n"
        "Arguments:\n"
        "  <FILE>  Path to the `.pos` template file\n"
        "\n"
        "Options:\n"
        "  -p, --printer <PRINTER>  Printer: serial/COM, /dev/rfcomm*, USB id from `list`, or Windows queue\n"
        "      --set <NAME=VALUE>   Template parameter as NAME=VALUE (repeat for each `${Name}` / `$[Name]`; "
        "checkbox params accept true/false)\n"
        "  -h, --help               Print help\n";
    const std::string link_help =
        "Encode a `.pos` file as a `kelvanto://` URL (for websites / deep links)\n"
        "\n"
        "Usage: kelvanto link <FILE>\n"
        "\n"
        "Arguments:\n"
        "  <FILE>  Path to the `.pos` template file\n"
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    const std::string list_help =
        "List discovered printers (USB, spooler, USB-serial, paired Bluetooth SPP)\n"
        "\n"
        "Usage: kelvanto list\n"
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n";
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // "print r.pos -h" lacks the required --printer, yet it still yields the print help and not a
    // usage error.
    const Case cases[] = {
        {{"print", "--help"}, print_help},
        {{"print", "-h"}, print_help},
        {{"help", "print"}, print_help},
        {{"print", "r.pos", "-h"}, print_help},
        {{"link", "--help"}, link_help},
        {{"help", "link"}, link_help},
        {{"list", "-h"}, list_help},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (ParserExit{0, true, c.text})) << c.args.front() << " " << c.args.back();
    }
}

// Builds matches by hand to show the mapping by id. An empty "print" value still sets the flag.
// The subcommand name chooses the command. The first subcommand_matches entry fills its fields.
// Repeated --set values are all kept in order here, because merging of duplicates happens later in
// parameter_values_from_sets.
TEST(CliParse, FromMatchesMovesValuesById) {
    ArgMatches sub;
    sub.values["file"] = {"r.pos"};
    sub.values["printer"] = {"auto"};
    sub.values["set"] = {"A=1", "A=2"};
    ArgMatches top;
    top.values["print"] = {""};
    top.subcommand = "print";
    top.subcommand_matches.push_back(sub);
    EXPECT_EQ(cli_from_arg_matches(top), (Cli{true, std::nullopt, commands::Print{"r.pos", "auto", {"A=1", "A=2"}}}));
}

std::string start_kind(const StartChoice& choice) {
    // Names are taken by the variant's index, so this array must follow the order of StartChoice's
    // alternatives. It exists only to make a wrong kind readable in failure output.
    constexpr const char* names[] = {"link", "parser exit", "command", "print without file", "print file", "designer"};
    return names[choice.index()];
}

TEST(CliStart, TheFirstArgumentDecidesThenTheParser) {
    const std::string link = "kelvanto://print?v=1&d=abc";
    struct Case {
        std::vector<std::string> args;
        StartChoice expected;
    };
    // choose_start looks at the first real argument for a link before any parsing. Leading spaces
    // and an upper-case scheme still make a link, and the text is kept exactly as given. Anything
    // after a link is ignored, even --help. The same link in second place is just a file name.
    const Case cases[] = {
        {{link}, start::OpenLink{link}},
        {{"  KELVANTO:garbage"}, start::OpenLink{"  KELVANTO:garbage"}},  // trimmed and case-folded only for the test
        {{"kelvanto://x", "--help"}, start::OpenLink{"kelvanto://x"}},      // after a link the parser never runs
        {{"--print", link}, start::PrintFile{link}},                       // a link that is not first is a file
        {{"--print"}, start::PrintWithoutFile{}},
        {{"--print", "order.pos"}, start::PrintFile{"order.pos"}},
        {{"--print", "list"}, start::RunCommand{Cli{true, std::nullopt, commands::List{}}}},
        {{"missing.pos"}, start::OpenDesigner{"missing.pos"}},
        {{}, start::OpenDesigner{std::nullopt}},
        {{"kelvanto"}, start::OpenDesigner{"kelvanto"}},  // no colon: a file name
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Each case gets "kelvanto" as argv[0], as a real start would.
        args.insert(args.begin(), "kelvanto");
        const StartChoice got = choose_start(args);
        // The kinds are compared first so that a mismatch prints names. Full equality then checks
        // the values, and EXPECT_TRUE is used so the variant needs no printer.
        EXPECT_EQ(start_kind(got), start_kind(c.expected)) << testing::PrintToString(c.args);
        EXPECT_TRUE(got == c.expected) << testing::PrintToString(c.args);
    }
}

TEST(CliStart, HelpAndUsageErrorsEndInTheParser) {
    const std::vector<std::string> help{"kelvanto", "--help"};
    const auto helped = choose_start(help);
    // --help does not open a window; it ends as a ParserExit with code 0 on standard output.
    ASSERT_TRUE(std::holds_alternative<ParserExit>(helped));
    EXPECT_EQ(std::get<ParserExit>(helped).exit_code, 0);
    EXPECT_TRUE(std::get<ParserExit>(helped).to_stdout);

    // Not valid UTF-8: no link, and the parser refuses it.
    const std::vector<std::string> invalid{"kelvanto", "kelvanto:\xFF"};
    // The scheme is there, but the bytes are not valid UTF-8. So no link is taken, and the parser
    // refuses the argument with code 2.
    const auto refused = choose_start(invalid);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(refused));
    EXPECT_EQ(std::get<ParserExit>(refused).exit_code, 2);
    EXPECT_TRUE(std::get<ParserExit>(refused).text.starts_with("error: invalid UTF-8 was detected"));
}

TEST(CliSet, SplitsAtTheFirstEqualsSignWithoutTrimming) {
    const std::vector<std::string> sets{"Total=1=2", "Name=", " Name = x ", "A=1", "A=2", "Note=a b\tc"};
    // Each entry is split at its first '=' with no trimming. "Total=1=2" gives "1=2", spaces
    // around the name and value stay, and an empty value is allowed. For the repeated name A, the
    // later value 2 replaces 1.
    const auto got = parameter_values_from_sets(sets);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (ParamValues{{"Total", "1=2"}, {"Name", ""}, {" Name ", " x "}, {"A", "2"}, {"Note", "a b\tc"}}));
    // No --set entries give an empty set of values, not an error.
    EXPECT_EQ(parameter_values_from_sets({}), ParamValues{});
}

TEST(CliSet, ReportsOnlyTheFirstBadValue) {
    struct Case {
        std::vector<std::string> sets;
        std::string message;
    };
    // Only the first bad entry is reported. In {"Bad", "=x"} the missing '=' of "Bad" is found
    // before the empty name. An entry without '=' is an invalid parameter, even when empty. An
    // entry starting with '=' has an empty name.
    const Case cases[] = {
        {{"Bad", "=x"}, "invalid parameter 'Bad', expected NAME=VALUE"},
        {{"A=1", "=x", "Bad"}, "parameter name cannot be empty"},
        {{"="}, "parameter name cannot be empty"},
        {{""}, "invalid parameter '', expected NAME=VALUE"},
    };
    for (const auto& c : cases) {
        const auto got = parameter_values_from_sets(c.sets);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error(), c.message);
    }
}

TEST(CliLink, WarnsAboveSevenThousandCharacters) {
    // The warning fires only strictly above 7000, so exactly 7000 stays silent.
    EXPECT_EQ(long_link_warning(7000), std::nullopt);
    EXPECT_EQ(long_link_warning(12), std::nullopt);
    // The message repeats the given count: 7001 appears as "7001 characters".
    EXPECT_EQ(long_link_warning(7001),
              "warning: URL is 7001 characters (soft limit ~7000). Windows may truncate protocol URLs near 8KB total "
              "command line.");
}

// Memory running out deep inside a run (an image within the decoding limit on a
// small machine) ends the run with one line and exit code 1, not an abort.
TEST(CliOutOfMemory, EndsTheRunWithOneLineAndExitCode1) {
    // The callable throws std::bad_alloc while a local vector is still alive.
    // run_reporting_out_of_memory catches it, writes "out of memory" as one line to standard error
    // and returns 1.
    testing::internal::CaptureStderr();
    const int code = run_reporting_out_of_memory([]() -> int {
        std::vector<std::string> held{"partial work"};
        throw std::bad_alloc();
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "out of memory\n");

    testing::internal::CaptureStderr();
    // A normal return passes straight through: 2 stays 2, and nothing is written.
    EXPECT_EQ(run_reporting_out_of_memory([] { return 2; }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelvanto
