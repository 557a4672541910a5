#pragma once
// How a fuzz target reports a broken invariant: it names the invariant and the values
// involved on standard error, then aborts, which libFuzzer reports as a crash and for
// which it saves the input.

#include <string_view>

namespace kelvanto::fuzz {

[[noreturn]] void invariant_failed(std::string_view what, std::string_view detail);

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) invariant_failed(what, detail);
}

}  // namespace kelvanto::fuzz
