/*
 * Writes a shell script that logs each call's arguments to a record file and answers like a file
 * dialog, then reads that record back as one argument list per call.
 */
#include "support/dialog_script.hpp"

#include <fstream>
#include <sstream>

namespace kelvanto::testing {
namespace {

// A shell word that stands for exactly `text`.
std::string quoted(std::string_view text) {
    // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
    // becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

DialogScript::DialogScript(const std::filesystem::path& folder, std::string_view answer, int exit_code,
                           const std::filesystem::path& answer_when)
    : program(folder / "file-dialog.sh"), record(folder / "file-dialog-calls.txt") {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << quoted(record.string()) << "; done\n"
           << "printf -- '--- end of call\\n' >> " << quoted(record.string()) << "\n"
           << "echo 'Gtk-WARNING: cannot open the dconf database' >&2\n";
    if (!answer_when.empty()) {
        // Polls every 0.05 seconds at most 2400 times, so the script answers after about two
        // minutes even if the file never appears.
        script << "i=0\nwhile [ ! -e " << quoted(answer_when.string()) << " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    }
    if (!answer.empty()) script << "printf '%s\\n' " << quoted(answer) << "\n";
    script << "exit " << exit_code << "\n";
    script.close();
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> DialogScript::calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record);
    std::vector<std::string> call;
    for (std::string line; std::getline(in, line);) {
        // The marker line closes one call; lines after the last marker are not returned.
        if (line == "--- end of call") {
            out.push_back(std::move(call));
            call.clear();
        } else {
            call.push_back(line);
        }
    }
    return out;
}

}  // namespace kelvanto::testing
