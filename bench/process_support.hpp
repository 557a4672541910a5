#pragma once
// Whole runs of kelvanto-bin for the benchmarks that time a process from its
// start: spawning with an environment, the wall time to its end and its peak
// memory, a pseudo-terminal standing in for a serial printer, and the program
// under test (the build's own, and a second one named by KELVANTO_BENCH_BEFORE,
// for measuring an older build side by side in the same run).

#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvanto::bench {

// The programs measured: ("", the build's kelvanto-bin) and, when the environment
// names one, ("before", KELVANTO_BENCH_BEFORE).
inline std::vector<std::pair<std::string, std::string>> programs_under_test() {
    std::vector<std::pair<std::string, std::string>> out{{"", KELVANTO_BIN}};
    if (const char* before = std::getenv("KELVANTO_BENCH_BEFORE"); before && *before) out.emplace_back("before", before);
    return out;
}

struct RunResult {
    bool ok = false;  // exited with code 0
    int exit_code = -1;  // -1: did not exit by itself
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of the program
    double max_rss_mib = 0;
};

// The environment of this process with `extra` entries added or replaced.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extra) replaced = replaced || entry.starts_with(name + "=");
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the program; -1 when it could not be started. Its output goes to /dev/null.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// One run from start to end: its wall time, CPU time and peak resident memory. The
// program is started from this process's memory (posix_spawn shares it until
// the program replaces it), and the system counts the peak of that memory in
// the program's own: the memory this process freed is first given back and its
// peak brought down to what it holds now, or every run would show the most
// this benchmark ever held (the pictures it made, for one).
inline RunResult run_once(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    RunResult result;
    ::malloc_trim(0);
    if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC); fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, env);
    if (pid < 0) return result;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.ok = result.exit_code == 0;
    result.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return result;
}

// A pseudo-terminal whose subordinate side is the printer's device path; what is
// printed is read and dropped as it arrives, as a printer would take it.
class PtyPrinter {
public:
    PtyPrinter() {
        int sub = -1;
        char name[256] = {};
        if (openpty(&main_, &sub, name, nullptr, nullptr) != 0) return;
        // The main side stays open; the subordinate one is opened by the program.
        close(sub);
        path_ = name;
        fcntl(main_, F_SETFL, fcntl(main_, F_GETFL) | O_NONBLOCK);
        reader_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                if (read(main_, buf, sizeof buf) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~PtyPrinter() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (main_ >= 0) close(main_);
    }
    PtyPrinter(const PtyPrinter&) = delete;
    PtyPrinter& operator=(const PtyPrinter&) = delete;
    const std::string& path() const { return path_; }

private:
    int main_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string templ = (std::filesystem::temp_directory_path() / "kelvanto-bench-XXXXXX").string();
        if (mkdtemp(templ.data())) path_ = templ;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelvanto::bench
