#pragma once
// The cost of work as the CPU time of the thread that does it. Unlike the wall
// clock, it hardly grows when other processes keep the machine busy, so tests can
// compare two costs measured this way (the work at n and at 4n) without asserting
// how fast the machine is.

#include <chrono>
#include <functional>

namespace kelvanto::testing {

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds thread_cpu_time();

struct CpuTimes {
    std::chrono::nanoseconds first{};
    std::chrono::nanoseconds second{};
};

// The calling thread's CPU time for each of two pieces of work, the least of
// `runs` rounds. The two take turns, so both meet the same load, and the least
// leaves out most of what a busy machine adds (a shared core, evicted caches).
CpuTimes thread_cpu_times_of(const std::function<void()>& first, const std::function<void()>& second, int runs = 5);

}  // namespace kelvanto::testing
