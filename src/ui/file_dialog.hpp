#pragma once
// The desktop's open and save dialogs for .pos documents. No dialog library is
// packaged for this system, so the dialogs are those of the desktop's own dialog
// program (zenity), run as a child process with an argument vector, never through
// a shell. The call waits until the user closes the dialog: the dialogs are modal
// and hold the window's frame meanwhile.
//
// The dialog program is "zenity", or the program that KELVANTO_FILE_DIALOG names
// (tests stand a small script in for it). It is given the arguments of
// file_dialog_arguments, answers with the chosen path on its standard output and
// exit status 0, and with exit status 1 when the user cancels. Its standard error
// is not read: under a bare X server zenity writes warnings there that mean
// nothing to the user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.hpp"

namespace kelvanto {

enum class FileDialogKind : std::uint8_t {
    Open,  // choose an existing file
    Save,  // choose where to write, with the default name "document.pos"
};

namespace file_dialog_error {
struct Start {  // the dialog program could not be started (not installed, say)
    std::string program;
    IoError error;
    bool operator==(const Start&) const = default;
};
struct Failed {  // it ended with an exit status other than 0 and 1, or by a signal
    std::string program;
    int status = 0;  // the exit status, or 128 + the signal
    bool operator==(const Failed&) const = default;
};
}  // namespace file_dialog_error

using FileDialogError = std::variant<file_dialog_error::Start, file_dialog_error::Failed>;

// What users read: "cannot start the file dialog zenity: No such file or
// directory (os error 2)" or "the file dialog zenity failed with exit status 5".
std::string to_string(const FileDialogError& error);

// The program that shows the dialogs: KELVANTO_FILE_DIALOG when it is set and
// not empty, else "zenity". Looked up in PATH unless it holds a slash.
std::string file_dialog_program();

// The arguments after the program name: a file selection with the filter
// "POS template" for *.pos; for Save, a save dialog that suggests "document.pos"
// and asks before replacing a file. No starting folder and no title.
std::vector<std::string> file_dialog_arguments(FileDialogKind kind);

// Shows the dialog and waits for it: the chosen path, none when the user
// cancelled (or chose nothing), or why no dialog could be shown.
std::expected<std::optional<std::filesystem::path>, FileDialogError> show_file_dialog(FileDialogKind kind);

}  // namespace kelvanto
