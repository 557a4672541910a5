#pragma once
// A pseudo-terminal that stands in for a serial printer: the subordinate side's path
// is the printer's device node, the main side reads what the printer would get.

#include <chrono>
#include <cstddef>
#include <string>

#include "support/long_wait.hpp"

namespace kelvanto::testing {

struct Pty {
    int main_fd = -1;
    int sub_fd = -1;
    std::string path;  // empty when no terminal could be opened

    // Both sides are closed on exec; the main side does not block.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // What arrived on the main side, waiting up to `wait` for `want` bytes.
    std::string received(std::size_t want, std::chrono::milliseconds wait = LONG_WAIT) const;
    // Whatever arrives within 200 ms.
    std::string drain() const;
};

}  // namespace kelvanto::testing
