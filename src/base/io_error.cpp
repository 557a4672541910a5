/*
 * Turns an errno value into the texts users see: the system's description, a kind name, the
 * display text and the debug form. When an IoError carries its own message, both to_string and
 * debug_string use it in place of the system's description; debug_string still names the kind from
 * the code.
 */
#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/debug_format.hpp"

namespace kelvanto {

// Reads errno at once, so it must be called before any other call that may change errno.
IoError last_os_error() { return IoError{errno}; }

std::string os_error_message(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in `buf`.
    return std::string(strerror_r(code, buf, sizeof buf));
}

// Several numbers may share one name (EACCES and EPERM), and any number not listed here, 0 among
// them, is Uncategorized.
std::string_view io_error_kind_name(int code) {
    switch (code) {
        case E2BIG: return "ArgumentListTooLong";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EAGAIN: return "WouldBlock";  // EWOULDBLOCK is the same number here
        case EBUSY: return "ResourceBusy";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EDEADLK: return "Deadlock";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EEXIST: return "AlreadyExists";
        case EFBIG: return "FileTooLarge";
        case EHOSTUNREACH: return "HostUnreachable";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EISDIR: return "IsADirectory";
        case ELOOP: return "FilesystemLoop";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENOENT: return "NotFound";
        case ENOMEM: return "OutOfMemory";
        case ENOSPC: return "StorageFull";
        case ENOSYS: return "Unsupported";
        case ENOTCONN: return "NotConnected";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EPIPE: return "BrokenPipe";
        case EROFS: return "ReadOnlyFilesystem";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        default: return "Uncategorized";
    }
}

std::string to_string(const IoError& e) {
    // A message replaces the system text and leaves the code out: IoError{EFBIG, "a is larger than
    // 5 bytes"} shows just that message, while IoError{ENOENT} shows the description followed by
    // "(os error 2)".
    if (!e.message.empty()) return e.message;
    return os_error_message(e.code) + " (os error " + std::to_string(e.code) + ")";
}

std::string debug_string(const IoError& e) {
    if (!e.message.empty()) {
        // The message goes through debug_quote, so quotes and control characters in a path stay
        // escaped inside the braces.
        return "Custom { kind: " + std::string(io_error_kind_name(e.code)) + ", error: " + debug_quote(e.message) + " }";
    }
    std::string out = "Os { code: " + std::to_string(e.code) + ", kind: ";
    out += io_error_kind_name(e.code);
    out += ", message: " + debug_quote(os_error_message(e.code)) + " }";
    return out;
}

}  // namespace kelvanto
