// kelvanto-bin: decides once per process which face runs. A document link as the
// first argument opens the print-only window; otherwise the command line is parsed,
// and a subcommand runs without a window; `--print FILE` opens the print-only window;
// anything else opens the designer. The windows are in a module loaded only then
// (cli/window_start).

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "base/debug_format.hpp"
#include "base/file_io.hpp"
#include "cli/cli.hpp"
#include "cli/window_start.hpp"

namespace {

using namespace kelvanto;

int run_window(const StartChoice& choice) {
    const auto module = window_module_path();
    const auto run = module ? load_window_module(*module) : std::unexpected(module.error());
    if (!run) {
        // Like a window the toolkit could not make: one line, exit code 1.
        std::fprintf(stderr, "Error: %s\n", debug_case("Init", run.error()).c_str());
        return 1;
    }
    return (*run)(choice);
}

int run(const std::vector<std::string>& args) {
    const StartChoice choice = choose_start(args);
    if (const auto* exit = std::get_if<ParserExit>(&choice)) {
        const bool written = write_fd(exit->to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit->text);
        // Help that could not be written is a failed run, as for every other
        // output; a usage error stays a usage error.
        return written || !exit->to_stdout ? exit->exit_code : 1;
    }
    if (const auto* command = std::get_if<start::RunCommand>(&choice)) return run_cli_command(command->cli);
    if (std::holds_alternative<start::PrintWithoutFile>(choice)) {
        std::fputs("--print requires a .pos file path\n", stderr);
        return 1;
    }
    return run_window(choice);  // a link, --print FILE, or the designer
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output pipe must end in a write error (exit code 1), not in a signal;
    // so must a file written past the file-size limit (EFBIG): a save then fails
    // with its message, and the designer keeps the unsaved text.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return kelvanto::run_reporting_out_of_memory([&] { return run(std::vector<std::string>(argv, argv + argc)); });
}
