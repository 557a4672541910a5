#pragma once
// What the probe windows measure: the CPU time of the calling thread around the
// work of each frame, reported as one line when the probe closes.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kelvanto::probe {

inline double thread_cpu_microseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// "{what}: N frames, median .. us, 90th percentile .. us, max .. us CPU"; nothing
// without frames.
inline void print_frame_times(const char* what, std::vector<double> times) {
    if (times.empty()) return;
    std::ranges::sort(times);
    std::printf("%s: %zu frames, median %.0f us, 90th percentile %.0f us, max %.0f us CPU\n", what, times.size(),
                times[times.size() / 2], times[times.size() * 9 / 10], times.back());
}

}  // namespace kelvanto::probe
