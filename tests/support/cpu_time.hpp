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

// The calling thread's CPU time for `work`, the least of `runs` runs: what a busy
// machine still adds (a shared core, evicted caches) only ever adds.
std::chrono::nanoseconds thread_cpu_time_of(const std::function<void()>& work, int runs = 3);

}  // namespace kelvanto::testing
