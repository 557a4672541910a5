#pragma once
// An error reported by the operating system for a file or device operation, and
// the two ways users see it: the display text ("No such file or directory (os error 2)")
// and the debug form that error debug forms embed
// (Os { code: 2, kind: NotFound, message: "No such file or directory" }).

#include <string>
#include <string_view>
#include <utility>

namespace kelvanto {

struct IoError {
    int code = 0;  // the errno value
    // The program's own description of a refusal that no system call reported (a
    // file that is not a regular file), in place of the system's; empty otherwise.
    // `code` then gives its kind.
    std::string message;

    IoError() = default;
    explicit IoError(int code, std::string message = {}) : code(code), message(std::move(message)) {}
    bool operator==(const IoError&) const = default;
};

// The error of the calling thread's last failed system call (errno).
IoError last_os_error();

// The system's description of the error number, e.g. "Permission denied".
std::string os_error_message(int code);

// The name of the error's kind, e.g. NotFound for ENOENT, PermissionDenied for EACCES and
// EPERM; Uncategorized for numbers without a kind of their own.
std::string_view io_error_kind_name(int code);

// "{description} (os error {code})", or the program's own message.
std::string to_string(const IoError& e);

// Os { code: {code}, kind: {kind}, message: "{description}" }, or for the program's
// own: Custom { kind: {kind}, error: "{message}" }.
std::string debug_string(const IoError& e);

}  // namespace kelvanto
