#pragma once
// A stand-in for the desktop's file dialog program (KELVANTO_FILE_DIALOG): a
// shell script that records the arguments of each call and answers with a path.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::testing {

struct DialogScript {
    std::filesystem::path program;  // what KELVANTO_FILE_DIALOG is set to
    std::filesystem::path record;   // the arguments of every call so far

    // Writes the script into `folder`. Each call appends its arguments to the
    // record, writes a warning to standard error (as zenity does under a bare X
    // server), waits until the file `answer_when` exists when one is given (as a
    // dialog stays open until the user answers; two minutes at most), prints
    // `answer` and a line feed unless it is empty, and ends with `exit_code`.
    DialogScript(const std::filesystem::path& folder, std::string_view answer, int exit_code = 0,
                 const std::filesystem::path& answer_when = {});

    // The arguments of each call, in order.
    std::vector<std::vector<std::string>> calls() const;
};

}  // namespace kelvanto::testing
