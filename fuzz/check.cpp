/*
 * Writes the report that check gives for a broken invariant, then ends the process.
 */
#include "check.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvanto::fuzz {

void invariant_failed(std::string_view what, std::string_view detail) {
    // The %.*s precision prints only size() bytes, because a string_view need not end in a NUL.
    std::fprintf(stderr, "\ninvariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace kelvanto::fuzz
