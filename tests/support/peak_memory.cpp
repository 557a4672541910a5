/*
 * Measures a piece of work's peak memory by running it in a forked child, which resets its own
 * peak, samples its resident size before the work and its high-water mark after, and sends the
 * difference back through a pipe. The parent reads that one value, then reaps the child, and keeps
 * the value only if the child exited with code 0.
 */
#include "support/peak_memory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kelvanto::testing {

namespace {

// A "Vm…:" line of /proc/self/status, in KiB; -1 when it cannot be read.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

}  // namespace

long child_peak_mib(const std::function<void()>& work) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // The peak starts again from what the child holds now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = status_kib("VmRSS:");
        work();
        const long peak = status_kib("VmHWM:");
        // KiB to MiB, truncated: a before of 102,400 and a peak of 307,700 give 200.
        const long added = before < 0 || peak < 0 ? -1 : (peak - before) / 1024;
        const bool sent = ::write(report[1], &added, sizeof added) == static_cast<ssize_t>(sizeof added);
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    long added = -1;
    const bool received = pid > 0 && ::read(report[0], &added, sizeof added) == static_cast<ssize_t>(sizeof added);
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !received)
        return -1;
    return added;
}

}  // namespace kelvanto::testing
