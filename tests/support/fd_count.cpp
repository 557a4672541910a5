#include "support/fd_count.hpp"

#include <filesystem>

namespace kelvanto::testing {

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace kelvanto::testing
