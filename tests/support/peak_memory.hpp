#pragma once
// The memory a piece of work adds to a process at its peak, measured in a
// child process of its own.

#include <functional>

namespace kelvanto::testing {

// Runs `work` in a forked child and gives the most resident memory it added, in
// MiB, over what the child held just before it began: the baseline is the same
// process's, so what a sanitizer holds for itself counts on neither side. -1
// when the child does not end normally with exit code 0 (`work` may _exit(1)
// to fail).
long child_peak_mib(const std::function<void()>& work);

}  // namespace kelvanto::testing
