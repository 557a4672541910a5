/*
 * Opens a pseudo-terminal pair whose subordinate path a test hands out as a device, and reads back
 * from the main side by polling against a deadline.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>

namespace kelvanto::testing {

Pty::Pty() {
    char name[256] = {};
    // On failure both descriptors stay -1 and path stays empty.
    if (::openpty(&main_fd, &sub_fd, name, nullptr, nullptr) != 0) return;
    path = name;
    ::fcntl(main_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(sub_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(main_fd, F_SETFL, ::fcntl(main_fd, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    if (main_fd >= 0) ::close(main_fd);
    if (sub_fd >= 0) ::close(sub_fd);
}

std::string Pty::received(std::size_t want, std::chrono::milliseconds wait) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{main_fd, POLLIN, 0};
        // Polls in 50 ms slices so the deadline gets checked; one read may take up to 4 KiB, more
        // than want.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(main_fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Pty::drain() const { return received(SIZE_MAX, std::chrono::milliseconds(200)); }

}  // namespace kelvanto::testing
