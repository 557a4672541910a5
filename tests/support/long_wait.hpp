#pragma once
// How long a test waits for something it expects to happen: a window to show a
// state, a program to end, a printer to receive, a background download or search
// to finish. Each such wait ends as soon as its condition holds, so only a failing
// test waits this long; on a busy machine a window drawn by software OpenGL under
// the sanitizers can take many seconds.

#include <chrono>

namespace kelvanto::testing {

inline constexpr std::chrono::seconds LONG_WAIT{120};

}  // namespace kelvanto::testing
