// The command-line parser: the input, cut at NUL bytes, is the argument vector (the
// first piece is the program path). A parse ends in matches or in the text the
// program would print and its exit code; the pieces of a print command go on to the
// --set reader and the image folder. Each argument is also read as the launcher
// reads an opened document or link.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "cli/cli.hpp"
#include "linux_platform.hpp"
#include "render/render.hpp"
#include "template/link.hpp"

namespace {

using kelvanto::fuzz::check;

std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const auto end = bytes.find('\0', start);
        args.emplace_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return args;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
    if (args.size() >= 2) (void)kelvanto::is_link_argument(args[1]);
    for (const auto& arg : args) {
        const auto url = kelvanto::launcher::url_from_argument(arg);
        check(url.absolute_string() == arg, "an opened item keeps its text", arg);
        if (!url.is_file_url()) continue;
        check(url.path().starts_with('/'), "a file URL gives an absolute path", arg);
        check(url.path().find('\0') == std::string::npos, "a file URL's path holds no NUL byte", arg);
    }

    const auto cli = kelvanto::parse_cli(args);
    if (!cli) {
        const auto& exit = cli.error();
        check(exit.exit_code == 0 || exit.exit_code == 2, "the parser exits with 0 (help) or 2 (usage)", exit.text);
        check(exit.to_stdout == (exit.exit_code == 0), "help goes to standard output, usage errors to standard error",
              exit.text);
        check(!exit.text.empty() && exit.text.back() == '\n', "the parser's text ends with a line feed", exit.text);
        return 0;
    }
    if (cli->file) (void)kelvanto::image_folder_for(*cli->file);
    if (cli->command) {
        if (const auto* print = std::get_if<kelvanto::commands::Print>(&*cli->command)) {
            (void)kelvanto::image_folder_for(print->file);
            const auto values = kelvanto::parameter_values_from_sets(print->set);
            if (values) {
                for (const auto& [name, value] : *values) check(!name.empty(), "a parameter name is never empty");
            }
        }
    }
    return 0;
}
