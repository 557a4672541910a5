/*
 * Parses the command line against a command table built in code, picks how the program starts, and
 * runs the command-line subcommands. build_cli_command gives the table; parse_arguments hands it
 * to LevelParser, which reads one level and, on meeting a subcommand name, hands the rest of the
 * arguments to a new LevelParser for that subcommand. The result is either the matches or a
 * ParserExit holding an exit code, a flag that is true for help, and the text to show.
 * cli_from_arg_matches turns matches into a Cli, choose_start maps that to a start choice, and
 * run_cli_command runs list, print, link or the help text, returning the exit status.
 */
#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "print/discovery.hpp"
#include "print/job.hpp"
#include "print/open.hpp"
#include "render/render.hpp"
#include "template/document.hpp"
#include "template/help_text.hpp"
#include "template/link.hpp"

namespace kelvanto {

// The parser is our own: CLI11 2.1 reports usage errors only as its own sentences (one
// missing argument at a time, no `help` subcommand, no UTF-8 check), so the required
// texts would have to be recovered by re-parsing its messages.

namespace {

// The help subcommand is only recognised at levels that have subcommands, and it is always listed
// last in their Commands table.
constexpr std::string_view kHelpSubcommand = "help";
constexpr std::string_view kHelpSubcommandText = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpOptionText = "Print help";

bool is_valid_utf8(std::string_view s) { return !utf8::find_invalid(s).has_value(); }

// A lone "-" is not an option, so it can be a positional such as FILE or the value that follows an
// option.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

std::string usage_form(const ArgDef& a) {
    switch (a.kind) {
        case ArgKind::Flag: return "--" + a.long_name;
        case ArgKind::Option: return "--" + a.long_name + " <" + a.value_name + ">";
        case ArgKind::Positional: return "<" + a.value_name + ">";
    }
    return {};
}

// "kelvanto print [OPTIONS] --printer <PRINTER> <FILE>".
std::string usage_line(const CommandDef& def, const std::string& path) {
    // [OPTIONS] is added once if any flag or option is optional. Example for the print subcommand:
    // --set is optional, --printer required and FILE required, giving "kelvanto print [OPTIONS]
    // --printer <PRINTER> <FILE>".
    std::string out = path;
    for (const auto& a : def.args) {
        if (a.kind != ArgKind::Positional && !a.required) {
            out += " [OPTIONS]";
            break;
        }
    }
    for (const auto& a : def.args)
        if (a.kind == ArgKind::Option && a.required) out += " " + usage_form(a);
    for (const auto& a : def.args)
        if (a.kind == ArgKind::Positional) out += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    if (!def.subcommands.empty()) out += " [COMMAND]";
    return out;
}

// Widths are counted in characters, not bytes, so non-ASCII labels still line up. Each row is
// indented two spaces and padded to the widest left cell plus two; with "list" (4) and "cli-help"
// (8), "list" gets 6 spaces.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, utf8::char_count(left));
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        out.append(width - utf8::char_count(left) + 2, ' ');
        out += right + "\n";
    }
}

// Arguments appears only when the level has positionals; Options always appears, ending with -h,
// --help. Options without a short name get four spaces so their long names line up under "-p, ".
std::string help_text(const CommandDef& def, const std::string& path) {
    std::string out = def.about + "\n\nUsage: " + usage_line(def, path) + "\n";
    if (!def.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& sub : def.subcommands) rows.emplace_back(sub.name, sub.about);
        rows.emplace_back(kHelpSubcommand, kHelpSubcommandText);
        out += "\nCommands:\n";
        append_table(out, rows);
    }
    std::vector<std::pair<std::string, std::string>> positionals;
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& a : def.args) {
        if (a.kind == ArgKind::Positional) {
            positionals.emplace_back(a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]", a.help);
            continue;
        }
        // The four spaces match the width of a short form such as "-p, ".
        std::string left = a.short_name != 0 ? std::string("-") + a.short_name + ", " : std::string("    ");
        left += "--" + a.long_name;
        if (a.kind == ArgKind::Option) left += " <" + a.value_name + ">";
        options.emplace_back(std::move(left), a.help);
    }
    options.emplace_back("-h, --help", kHelpOptionText);
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        append_table(out, positionals);
    }
    out += "\nOptions:\n";
    append_table(out, options);
    return out;
}

// Reads one command level (the program itself or one subcommand).
class LevelParser {
public:
    LevelParser(const CommandDef& def, std::string path, std::span<const std::string> args)
        : def_(def), path_(std::move(path)), args_(args) {}

    // positional_index counts the positionals taken so far. After "--", every argument is
    // positional, even ones starting with "-" or matching a subcommand name.
    std::expected<ArgMatches, ParserExit> parse(std::size_t first) {
        bool only_positionals = false;
        std::size_t positional_index = 0;
        for (std::size_t i = first; i < args_.size(); ++i) {
            const std::string& arg = args_[i];
            // Each argument is checked before anything else, so bad UTF-8 anywhere, even after
            // "--", is a usage error.
            if (!is_valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments");
            if (!only_positionals && arg == "--") {
                only_positionals = true;
                continue;
            }
            if (!only_positionals && arg.starts_with("--")) {
                // The name is the text between "--" and the first '='. "--help" means help only
                // without '='; "--help=x" is looked up as an option and no such option is defined.
                const auto eq = arg.find('=');
                const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                if (name == "help" && eq == std::string::npos) return help();
                const ArgDef* a = find_long(name);
                if (a == nullptr || (a->kind == ArgKind::Flag && eq != std::string::npos))
                    return unexpected(arg);
                if (a->kind == ArgKind::Flag) {
                    // A flag is stored as one empty value; only its presence is used later.
                    matches_.values[a->id].emplace_back();
                    continue;
                }
                std::optional<std::string> inline_value;
                if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
                if (auto r = take_value(*a, inline_value, i); !r) return std::unexpected(r.error());
                continue;
            }
            if (!only_positionals && looks_like_option(arg)) {
                // Only the second character names the option. The rest is its inline value, with
                // an optional '=': "-pCOM3" and "-p=COM3" both give "COM3".
                const char c = arg[1];
                if (c == 'h') return help();
                const ArgDef* a = find_short(c);
                // The error names just the dash and the first letter, e.g. "-x".
                if (a == nullptr) return unexpected(arg.substr(0, 2));
                std::optional<std::string> inline_value;
                if (arg.size() > 2) inline_value = arg.substr(arg[2] == '=' ? 3 : 2);
                if (auto r = take_value(*a, inline_value, i); !r) return std::unexpected(r.error());
                continue;
            }
            // A subcommand name is checked before positionals, so at the top level "list" is the
            // subcommand, not a file; a file with that name must come after "--".
            if (!only_positionals && !def_.subcommands.empty()) {
                if (arg == kHelpSubcommand) return help_subcommand(i + 1);
                if (const CommandDef* sub = find_subcommand(arg)) {
                    // The subcommand parser takes every argument that remains, so none return to
                    // this level; finish then checks only this level's required arguments.
                    auto sub_matches = LevelParser(*sub, path_ + " " + sub->name, args_).parse(i + 1);
                    if (!sub_matches) return sub_matches;
                    matches_.subcommand = sub->name;
                    matches_.subcommand_matches.push_back(std::move(*sub_matches));
                    return finish();
                }
            }
            // Positionals fill the definition's positional slots in order; one more than there are
            // slots is an unexpected argument.
            const ArgDef* slot = nth_positional(positional_index);
            if (slot == nullptr) return unexpected(arg);
            matches_.values[slot->id].push_back(arg);
            ++positional_index;
        }
        return finish();
    }

private:
    std::unexpected<ParserExit> usage_error(const std::string& message) const {
        // Usage errors exit with 2 and end with the hint to try --help.
        return std::unexpected(ParserExit{2, false,
                                          "error: " + message + "\n\nUsage: " + usage_line(def_, path_) +
                                              "\n\nFor more information, try '--help'.\n"});
    }

    std::unexpected<ParserExit> unexpected(const std::string& arg) const {
        return usage_error("unexpected argument '" + arg + "' found");
    }

    std::unexpected<ParserExit> help() const { return std::unexpected(ParserExit{0, true, help_text(def_, path_)}); }

    // `help` alone shows this level's help; `help NAME` that of the subcommand NAME.
    std::expected<ArgMatches, ParserExit> help_subcommand(std::size_t first) const {
        // "help" alone or "help help" shows this level's help. A second name after "help NAME" is
        // reported as unexpected. An unknown NAME is also unexpected.
        if (first >= args_.size()) return help();
        const std::string& name = args_[first];
        if (!is_valid_utf8(name)) return usage_error("invalid UTF-8 was detected in one or more arguments");
        if (first + 1 < args_.size()) return unexpected(args_[first + 1]);
        if (name == kHelpSubcommand) return help();
        const CommandDef* sub = find_subcommand(name);
        if (sub == nullptr) return unexpected(name);
        // The subcommand's help uses the path extended by its name, so its usage line reads e.g.
        // "kelvanto print ...".
        return std::unexpected(ParserExit{0, true, help_text(*sub, path_ + " " + sub->name)});
    }

    // The value of option `a`: given inline ("--printer=X", "-pX", "-p=X") or as the next
    // argument, which must not look like an option itself.
    std::expected<void, ParserExit> take_value(const ArgDef& a, std::optional<std::string> inline_value,
                                               std::size_t& i) {
        if (!inline_value) {
            // "--printer -x" fails here, but "--printer -" takes "-" as its value. An inline value
            // needs no UTF-8 check because the whole argument was checked already.
            if (i + 1 >= args_.size() || looks_like_option(args_[i + 1]))
                return usage_error("a value is required for '" + usage_form(a) + "' but none was supplied");
            ++i;
            if (!is_valid_utf8(args_[i])) return usage_error("invalid UTF-8 was detected in one or more arguments");
            inline_value = args_[i];
        }
        auto& values = matches_.values[a.id];
        // For an option that cannot repeat, the last value given wins; a repeatable one such as
        // --set keeps every value in order.
        if (!a.repeatable) values.clear();
        values.push_back(std::move(*inline_value));
        return {};
    }

    std::expected<ArgMatches, ParserExit> finish() {
        // All missing required arguments are reported in one error: options first, then
        // positionals, each on its own line.
        std::string missing;
        for (const auto& a : def_.args)
            if (a.kind == ArgKind::Option && a.required && !matches_.values.contains(a.id))
                missing += "\n  " + usage_form(a);
        for (const auto& a : def_.args)
            if (a.kind == ArgKind::Positional && a.required && !matches_.values.contains(a.id))
                missing += "\n  " + usage_form(a);
        if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);
        return std::move(matches_);
    }

    const ArgDef* find_long(std::string_view name) const {
        for (const auto& a : def_.args)
            if (a.kind != ArgKind::Positional && a.long_name == name) return &a;
        return nullptr;
    }
    const ArgDef* find_short(char c) const {
        for (const auto& a : def_.args)
            if (a.kind != ArgKind::Positional && a.short_name == c) return &a;
        return nullptr;
    }
    const ArgDef* nth_positional(std::size_t n) const {
        // The post-decrement counts down over positional definitions only, so n = 1 returns the
        // second positional.
        for (const auto& a : def_.args)
            if (a.kind == ArgKind::Positional && n-- == 0) return &a;
        return nullptr;
    }
    const CommandDef* find_subcommand(std::string_view name) const {
        for (const auto& s : def_.subcommands)
            if (s.name == name) return &s;
        return nullptr;
    }

    const CommandDef& def_;
    std::string path_;
    std::span<const std::string> args_;
    ArgMatches matches_;
};

// Despite the name, this returns the last stored value; for a flag that is the empty string.
std::optional<std::string> first_value(const ArgMatches& m, std::string_view id) {
    const auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

}  // namespace

CommandDef build_cli_command() {
    // Shared by the print and link subcommands, where FILE is required.
    const ArgDef pos_file{"file", ArgKind::Positional, 0, "", "FILE", true, false, "Path to the `.pos` template file"};
    CommandDef cmd;
    cmd.name = "kelvanto";
    cmd.about = "POS print document designer";
    // The top-level --print flag and its optional FILE are separate from the print subcommand.
    // With no arguments at all, parsing succeeds and the designer opens with no file.
    cmd.args = {
        {"print", ArgKind::Flag, 0, "print", "", false, false,
         "Open the print dialog only (no editor). Exits after printing or cancel"},
        {"file", ArgKind::Positional, 0, "", "FILE", false, false, "POS template file to open in the GUI editor"},
    };
    cmd.subcommands = {
        {"cli-help", "Show command-line printing help (also in the GUI Help tab)", {}, {}},
        {"list", "List discovered printers (USB, spooler, USB-serial, paired Bluetooth SPP)", {}, {}},
        {"print",
         "Print a .pos file to a printer (all parameters required)",
         {
             pos_file,
             {"printer", ArgKind::Option, 'p', "printer", "PRINTER", true, false,
              "Printer: serial/COM, /dev/rfcomm*, USB id from `list`, or Windows queue"},
             {"set", ArgKind::Option, 0, "set", "NAME=VALUE", false, true,
              "Template parameter as NAME=VALUE (repeat for each `${Name}` / `$[Name]`; checkbox params accept "
              "true/false)"},
         },
         {}},
        {"link", "Encode a `.pos` file as a `kelvanto://` URL (for websites / deep links)", {pos_file}, {}},
    };
    return cmd;
}

std::expected<ArgMatches, ParserExit> parse_arguments(const CommandDef& def, std::span<const std::string> args) {
    // The program name shown in usage is the last component of args[0]. It falls back to the
    // command's name when that is empty. Parsing starts at index 1 to skip it.
    std::string program = args.empty() ? std::string() : std::filesystem::path(args[0]).filename().string();
    if (program.empty()) program = def.name;
    return LevelParser(def, program, args).parse(1);
}

Cli cli_from_arg_matches(const ArgMatches& matches) {
    Cli cli;
    cli.print = matches.values.contains("print");
    cli.file = first_value(matches, "file");
    // Without a subcommand, only the --print flag and the file are used.
    if (matches.subcommand_matches.empty()) return cli;
    // subcommand_matches holds one entry, the matched subcommand's own values, pushed together
    // with its name.
    const ArgMatches& sub = matches.subcommand_matches.front();
    if (matches.subcommand == "cli-help") {
        cli.command = commands::CliHelp{};
    } else if (matches.subcommand == "list") {
        cli.command = commands::List{};
    } else if (matches.subcommand == "print") {
        commands::Print p;
        p.file = first_value(sub, "file").value_or("");
        p.printer = first_value(sub, "printer").value_or("");
        // Every --set value is passed on in the order given.
        if (const auto it = sub.values.find("set"); it != sub.values.end()) p.set = it->second;
        cli.command = std::move(p);
    } else if (matches.subcommand == "link") {
        cli.command = commands::Link{first_value(sub, "file").value_or("")};
    }
    return cli;
}

StartChoice choose_start(std::span<const std::string> args) {
    // A valid-UTF-8 first argument that is a link skips the parser entirely, and any later
    // arguments are ignored.
    if (args.size() > 1 && !utf8::find_invalid(args[1]) && is_link_argument(args[1])) return start::OpenLink{args[1]};
    auto parsed = parse_cli(args);
    // Help requests and usage errors both come back as ParserExit, for the caller to print and
    // exit.
    if (!parsed) return std::move(parsed.error());
    Cli& cli = *parsed;
    if (cli.command) return start::RunCommand{std::move(cli)};
    if (cli.print) {
        // --print with no file is its own start choice, not a parse error.
        if (!cli.file) return start::PrintWithoutFile{};
        return start::PrintFile{std::move(*cli.file)};
    }
    return start::OpenDesigner{std::move(cli.file)};
}

std::expected<Cli, ParserExit> parse_cli(std::span<const std::string> args) {
    const CommandDef def = build_cli_command();
    auto matches = parse_arguments(def, args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return cli_from_arg_matches(*matches);
}

std::expected<ParamValues, std::string> parameter_values_from_sets(std::span<const std::string> sets) {
    ParamValues values;
    for (const auto& s : sets) {
        // The split is at the first '=', so "A=b=c" gives name "A" and value "b=c". A later
        // setting of the same name replaces the earlier one.
        const auto eq = s.find('=');
        if (eq == std::string::npos) return std::unexpected("invalid parameter '" + s + "', expected NAME=VALUE");
        if (eq == 0) return std::unexpected(std::string("parameter name cannot be empty"));
        values.insert_or_assign(s.substr(0, eq), s.substr(eq + 1));
    }
    return values;
}

std::optional<std::string> long_link_warning(std::size_t length) {
    // The limit itself still counts as short enough; only longer URLs get the warning.
    if (length <= LINK_URL_SOFT_LIMIT) return std::nullopt;
    return "warning: URL is " + std::to_string(length) + " characters (soft limit ~" +
           std::to_string(LINK_URL_SOFT_LIMIT) + "). Windows may truncate protocol URLs near 8KB total command line.";
}

namespace {

// A closed or broken stream fails the write (SIGPIPE is ignored by the program, so a
// closed pipe shows up as EPIPE).
int output(std::string_view text) { return write_fd(STDOUT_FILENO, text) ? 0 : 1; }

// Adds a newline, ignores whether the write worked, and always returns 1.
int fail(std::string_view message) {
    write_fd(STDERR_FILENO, std::string(message) + "\n");
    return 1;
}

int run_list() {
    const auto printers = discover_printers();
    if (!printers) return fail(debug_string(printers.error()));
    // Finding no printers is not an error; the exit status is 0 unless the write fails.
    if (printers->empty()) return output("No printers found.\n");
    std::string text;
    for (const auto& p : *printers) text += p.id + "\t" + p.label + "\n";
    return output(text);
}

int run_print(const commands::Print& job) {
    // The steps run in order and stop at the first failure. A bad --set is reported before the
    // file is read, and the printer is opened only once rendering has succeeded.
    const auto values = parameter_values_from_sets(job.set);
    if (!values) return fail(values.error());
    const auto document = load_pos_file(job.file);
    if (!document) return fail(to_string(RenderError{render_error::Load{document.error()}}));
    const auto bytes = render_document(*document, image_folder_for(job.file), *values);
    if (!bytes) return fail(to_string(bytes.error()));
    auto transport = open_printer_spec(job.printer);
    if (!transport) return fail(to_string(RenderError{render_error::Printer{transport.error()}}));
    const auto sent = send_print_job(std::move(*transport), *bytes);
    if (!sent) return fail(to_string(RenderError{render_error::Printer{sent.error()}}));
    return 0;
}

int run_link(const commands::Link& job) {
    const auto document = load_pos_file(job.file);
    // Load failures here get a "load failed: " prefix and the debug form, unlike the print path.
    if (!document) return fail("load failed: " + debug_string(document.error()));
    const auto link = encode_document_link(*document);
    if (!link) return fail(to_string(link.error()));
    // The warning goes to stderr and the URL is still printed. The exit status depends only on
    // writing the URL.
    if (const auto warning = long_link_warning(link->size())) write_fd(STDERR_FILENO, *warning + "\n");
    return output(*link + "\n");
}

}  // namespace

// Only bad_alloc is caught; any other exception passes through to the caller.
int run_reporting_out_of_memory(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Written without building a string: memory may still be short here.
        write_fd(STDERR_FILENO, "out of memory\n");
        return 1;
    }
}

int run_cli_command(const Cli& cli) {
    // Without a command there is nothing to run, so the exit status is 1.
    if (!cli.command) return 1;
    return std::visit(
        [](const auto& c) -> int {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, commands::CliHelp>) {
                return output(std::string(CLI_HELP_TEXT) + "\n");
            } else if constexpr (std::is_same_v<C, commands::List>) {
                return run_list();
            } else if constexpr (std::is_same_v<C, commands::Print>) {
                return run_print(c);
            } else {
                // Every alternative not matched above, the Link command among them, goes to
                // run_link.
                return run_link(c);
            }
        },
        *cli.command);
}

}  // namespace kelvanto
