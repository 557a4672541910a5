// kelvanto-bin: decides once per process which face runs. A document link as the
// first argument opens the print-only window; otherwise the command line is parsed,
// and a subcommand runs without a window; `--print FILE` opens the print-only window;
// anything else opens the designer.

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "document.hpp"
#include "link.hpp"
#include "utf8.hpp"

namespace {

// ---- Window faces ----
// The designer and print-only windows are not part of this build: each face says so
// and fails. The window code replaces these two functions.

int run_print_only_window() {
    std::fputs("kelvanto: the print-only window is not available in this build\n", stderr);
    return 1;
}

int run_designer_window(const std::optional<std::string>& /*file*/) {
    std::fputs("kelvanto: the designer window is not available in this build\n", stderr);
    return 1;
}

int run(const std::vector<std::string>& args) {
    // Only the first argument is tested as a link; the parser then never runs.
    if (args.size() > 1 && !kelvanto::utf8::find_invalid(args[1]) && kelvanto::is_link_argument(args[1])) {
        const auto link = kelvanto::decode_document_link(args[1]);
        static_cast<void>(link);  // a link that does not decode opens the same window with its error
        return run_print_only_window();
    }

    auto parsed = kelvanto::parse_cli(args);
    if (!parsed) {
        const auto& exit = parsed.error();
        std::FILE* stream = exit.to_stdout ? stdout : stderr;
        std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
        std::fflush(stream);
        return exit.exit_code;
    }
    const kelvanto::Cli& cli = *parsed;

    if (cli.command) return kelvanto::run_cli_command(cli);

    if (cli.print) {
        if (!cli.file) {
            std::fputs("--print requires a .pos file path\n", stderr);
            return 1;
        }
        const auto document = kelvanto::load_pos_file(*cli.file);
        static_cast<void>(document);  // a file that does not load opens the same window with its error
        return run_print_only_window();
    }

    return run_designer_window(cli.file);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must end in a write error (exit code 1), not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return kelvanto::run_reporting_out_of_memory([&] { return run(std::vector<std::string>(argv, argv + argc)); });
}
