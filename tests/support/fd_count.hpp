#pragma once
// Counts this process's open file descriptors, to show that an operation leaks none.

#include <cstddef>

namespace kelvanto::testing {

std::size_t open_fd_count();

}  // namespace kelvanto::testing
