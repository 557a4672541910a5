/*
 * Times work by the calling thread's CPU clock and, for two pieces of work, keeps the smallest
 * time each took over several alternating rounds.
 */
#include "support/cpu_time.hpp"

#include <time.h>

#include <algorithm>

namespace kelvanto::testing {

std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

CpuTimes thread_cpu_times_of(const std::function<void()>& first, const std::function<void()>& second, int runs) {
    CpuTimes least{std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()};
    auto measure = [](const std::function<void()>& work) {
        const auto start = thread_cpu_time();
        work();
        return thread_cpu_time() - start;
    };
    // A `runs` of zero or less still gives one round, so neither result is left at the maximum it
    // starts from.
    for (int i = 0; i < std::max(runs, 1); ++i) {
        least.first = std::min(least.first, measure(first));
        least.second = std::min(least.second, measure(second));
    }
    return least;
}

}  // namespace kelvanto::testing
