/*
 * Checks how an IoError turns an errno code into a kind name and into its two text forms. The
 * display form is the system message followed by "(os error N)". The debug form is an Os record
 * with code, kind and message. An error built with its own message shows that message instead,
 * under a Custom record. last_os_error builds its error from the current errno.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/io_error.hpp"

namespace kelvanto {
namespace {

TEST(IoError, KindNames) {
    struct Case {
        int code;
        std::string_view kind;
    };
    const Case cases[] = {
        {ENOENT, "NotFound"},       {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
        {EISDIR, "IsADirectory"},   {ENOTDIR, "NotADirectory"},   {EEXIST, "AlreadyExists"},
        {EBUSY, "ResourceBusy"},    {ETIMEDOUT, "TimedOut"},      {EPIPE, "BrokenPipe"},
        {ENOSPC, "StorageFull"},    {EAGAIN, "WouldBlock"},       {EINTR, "Interrupted"},
        {EINVAL, "InvalidInput"},   {EROFS, "ReadOnlyFilesystem"}, {EIO, "Uncategorized"},
        {ENODEV, "Uncategorized"},  {99999, "Uncategorized"},
    };
    // Any code without a named kind maps to Uncategorized. This includes real codes such as EIO
    // and ENODEV as well as an out-of-range 99999.
    for (const auto& c : cases) EXPECT_EQ(io_error_kind_name(c.code), c.kind) << c.code;
}

TEST(IoError, DisplayAndDebugForms) {
    EXPECT_EQ(to_string(IoError{ENOENT}), "No such file or directory (os error 2)");
    EXPECT_EQ(to_string(IoError{EACCES}), "Permission denied (os error 13)");
    EXPECT_EQ(debug_string(IoError{ENOENT}),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    EXPECT_EQ(debug_string(IoError{EIO}), R"(Os { code: 5, kind: Uncategorized, message: "Input/output error" })");
    EXPECT_EQ(to_string(IoError{99999}), "Unknown error 99999 (os error 99999)");
}

TEST(IoError, AFailureOfTheProgramsOwnShowsItsMessage) {
    const IoError refused{EINVAL, "/dev/zero is not a regular file"};
    EXPECT_EQ(to_string(refused), "/dev/zero is not a regular file");
    EXPECT_EQ(debug_string(refused), R"(Custom { kind: InvalidInput, error: "/dev/zero is not a regular file" })");
    // Equality looks at more than the code. The same EINVAL with a custom message differs from the
    // plain OS error.
    EXPECT_NE(refused, IoError{EINVAL});
}

TEST(IoError, LastOsErrorReadsErrno) {
    // errno is set right before the call because any library call in between could overwrite it.
    errno = EBUSY;
    EXPECT_EQ(last_os_error(), IoError{EBUSY});
}

}  // namespace
}  // namespace kelvanto
