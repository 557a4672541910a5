/*
 * Takes the process's rchar count before and after the work and gives their difference.
 */
#include "support/read_count.hpp"

#include <fstream>
#include <string>

namespace kelvanto::testing {

namespace {

std::optional<std::uint64_t> bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    // Reads name and value pairs until rchar:; no file or no such line gives nothing.
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> bytes_read_by(const std::function<void()>& work) {
    const auto before = bytes_read_so_far();
    work();
    const auto after = bytes_read_so_far();
    if (!before || !after) return std::nullopt;
    return *after - *before;
}

}  // namespace kelvanto::testing
