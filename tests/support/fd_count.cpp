/*
 * Counts and lists the entries of /proc/self/fd, so these helpers work only where that directory
 * exists; settled_fd_count polls open_fd_count until the count matches or time runs out.
 */
#include "support/fd_count.hpp"

#include <filesystem>
#include <thread>

namespace kelvanto::testing {

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::size_t settled_fd_count(std::size_t expected, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t n = open_fd_count();
    // Polls every 10 ms; at the deadline it returns the last count, which may still differ from
    // expected, so the caller must compare it.
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = open_fd_count();
    }
    return n;
}

std::string describe_open_fds() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        out += e.path().filename().string() + " -> " + (ec ? std::string("?") : target.string()) + "\n";
    }
    return out;
}

}  // namespace kelvanto::testing
