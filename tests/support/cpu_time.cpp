#include "support/cpu_time.hpp"

#include <time.h>

#include <algorithm>

namespace kelvanto::testing {

std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds thread_cpu_time_of(const std::function<void()>& work, int runs) {
    auto least = std::chrono::nanoseconds::max();
    for (int i = 0; i < std::max(runs, 1); ++i) {
        const auto start = thread_cpu_time();
        work();
        least = std::min(least, thread_cpu_time() - start);
    }
    return least;
}

}  // namespace kelvanto::testing
