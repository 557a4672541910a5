// kelvanto-bin: decides once per process which face runs. A document link as the
// first argument opens the print-only window; otherwise the command line is parsed,
// and a subcommand runs without a window; `--print FILE` opens the print-only window;
// anything else opens the designer.

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "template/document.hpp"
#include "ui/app_icon.hpp"
#include "ui/designer_app.hpp"
#include "ui/print_only_app.hpp"
#include "ui/native_window.hpp"

namespace {

using namespace kelvanto;

// The application name, also each window's title until its application sets one.
constexpr const char* APP_NAME = "kelvanto";

// A window that could not be made (no display, no OpenGL 3.2) is one line and exit code 1.
int window_result(const std::expected<void, WindowError>& result) {
    if (result) return 0;
    std::fprintf(stderr, "Error: %s\n", debug_string(result.error()).c_str());
    return 1;
}

int run_print_only_window(PrintOnlyApp state) {
    const WindowOptions options{.inner_size = {960, 620}, .min_inner_size = WindowSize{720, 420}, .icon = load_app_icon()};
    // The state, the first printer search included, is prepared before the window
    // exists; the window takes it over when it is made.
    auto prepared = std::make_unique<PrintOnlyApp>(std::move(state));
    const auto print_only_app_creator = [&prepared]() -> std::unique_ptr<WindowApp> { return std::move(prepared); };
    return window_result(run_native_window(APP_NAME, options, print_only_app_creator));
}

int run_designer_window(const std::optional<std::string>& file) {
    const WindowOptions options{.inner_size = {1200, 750},
                                .min_inner_size = WindowSize{DESIGNER_MIN_WIDTH, DESIGNER_MIN_HEIGHT},
                                .icon = load_app_icon()};
    const auto designer_app_creator = [&file]() -> std::unique_ptr<WindowApp> {
        auto designer = std::make_unique<DesignerApp>(DesignerApp::new_document());
        if (file) {
            if (auto document = load_pos_file(*file)) {
                apply_document(*designer, *file, std::move(*document));
            } else {
                // The designer opens empty and unnamed, saying why.
                designer->status = "Open failed: " + debug_string(document.error());
            }
        }
        return designer;
    };
    return window_result(run_native_window(APP_NAME, options, designer_app_creator));
}

int run(const std::vector<std::string>& args) {
    const StartChoice choice = choose_start(args);
    if (const auto* link = std::get_if<start::OpenLink>(&choice)) return run_print_only_window(PrintOnlyApp::for_link(link->link));
    if (const auto* exit = std::get_if<ParserExit>(&choice)) {
        std::FILE* stream = exit->to_stdout ? stdout : stderr;
        std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
        std::fflush(stream);
        return exit->exit_code;
    }
    if (const auto* command = std::get_if<start::RunCommand>(&choice)) return run_cli_command(command->cli);
    if (std::holds_alternative<start::PrintWithoutFile>(choice)) {
        std::fputs("--print requires a .pos file path\n", stderr);
        return 1;
    }
    if (const auto* print = std::get_if<start::PrintFile>(&choice)) return run_print_only_window(PrintOnlyApp::for_file(print->file));
    return run_designer_window(std::get<start::OpenDesigner>(choice).file);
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
