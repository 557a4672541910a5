#include "support/hidden_proc.hpp"

#include <sstream>
#include <string_view>

#include "support/x_display.hpp"

namespace kelvanto::testing {

std::vector<std::string> without_proc(const std::vector<std::string>& command) {
    // unshare makes the new mount namespace's mounts private, so the cover stays in it.
    std::vector<std::string> line{"/usr/bin/unshare", "--mount", "--map-root-user", "--",
                                  "/bin/sh", "-c", "mount -t tmpfs -o ro,size=4k no-proc /proc && exec \"$0\" \"$@\""};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

bool can_run_without_proc() {
    const CommandResult probe = run_command(without_proc({"test", "!", "-e", "/proc/self/exe"}), {});
    return probe.finished && probe.exit_code == 0;
}

std::string without_sanitizer_proc_notes(const std::string& output) {
    // Each note is one line that begins "==PID==", but the warning about a stack
    // whose bounds it cannot read goes on over two lines of its own.
    const auto is_note = [](std::string_view line) {
        if (line == "False positive error reports may follow" ||
            line == "For details see https://github.com/google/sanitizers/issues/189")
            return true;
        if (!line.starts_with("==")) return false;
        const auto end = line.find("==", 2);
        return end != std::string_view::npos && end > 2 &&
               line.substr(2, end - 2).find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::istringstream in(output);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (!is_note(line)) kept += line + "\n";
    }
    return kept;
}

}  // namespace kelvanto::testing
