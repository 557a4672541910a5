#pragma once
// Counts this process's open file descriptors, to show that an operation leaks none.

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvanto::testing {

std::size_t open_fd_count();

// The count once it has come back to `expected`, or after `within` has passed.
// Device emulation closes its side of a released device on its own thread, a
// moment after the release returns; a descriptor the code under test leaked
// stays open and still shows.
std::size_t settled_fd_count(std::size_t expected,
                             std::chrono::milliseconds within = std::chrono::seconds(10));

// What each open descriptor refers to, one per line, for failure messages.
std::string describe_open_fds();

}  // namespace kelvanto::testing
