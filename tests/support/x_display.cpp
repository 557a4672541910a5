/*
 * Runs helper programs for window tests and captures their output, waiting for each one with a
 * deadline. It starts an Xvfb server on a display number it chooses, and can take, decode and save
 * screenshots. Input and window closing go to windows through Xlib events or xdotool. Every child
 * is started with posix_spawnp, with its environment merged from this process's. Each one is
 * reaped by polling waitpid, and is stopped with SIGTERM and then SIGKILL when it overruns.
 * Descriptors are opened close-on-exec, so a child keeps only those dup2'd into place.
 */
#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

extern char** environ;

namespace kelvanto::testing {

namespace {

// This process's environment with `extra` added or replacing entries.
std::vector<std::string> merged_environment(const Environment& extra) {
    // An entry whose name appears in `extra` is dropped, then every `extra` pair is appended, so
    // `extra` wins on a clash.
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : extra) replaced = replaced || key == name;
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
    return out;
}

// The pointers point into `texts`, which must outlive their use; the trailing null ends the list
// as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts `args` with standard input from /dev/null and the given descriptors
// put in place of the child's (child descriptor, our descriptor).
pid_t spawn(const std::vector<std::string>& args, const Environment& env,
            const std::vector<std::pair<int, int>>& descriptors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // This gives the child's standard input /dev/null, so a child never waits on the test's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the new descriptor without close-on-exec, so each mapped descriptor survives
    // into the child.
    for (const auto& [child, ours] : descriptors) posix_spawn_file_actions_adddup2(&actions, ours, child);
    std::vector<std::string> argv_text = args;
    std::vector<std::string> env_text = merged_environment(env);
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    pid_t pid = -1;
    // posix_spawnp searches PATH for the program named by argv[0].
    const int failed = ::posix_spawnp(&pid, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by signal 9 gives 128 + 9 = 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for `pid` up to `within`; its exit code, or nothing while it runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds within) {
    // This polls every 10 ms with WNOHANG; a `within` of zero checks once. A waitpid error other
    // than EINTR reports -1.
    const auto end = std::chrono::steady_clock::now() + within;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    // The first wait also reaps the child when SIGTERM ends it. Otherwise SIGKILL follows, with up
    // to 2 more seconds to reap it.
    if (!wait_for(pid, std::chrono::milliseconds(2000))) {
        ::kill(pid, SIGKILL);
        wait_for(pid, std::chrono::milliseconds(2000));
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                           const std::filesystem::path& output) {
    // If the output file cannot be opened, pid_ stays -1 and started() is false.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both standard output and standard error go to the same file, in the order they were written.
    pid_ = spawn(argv, env, {{1, fd}, {2, fd}});
    ::close(fd);
}

ChildProcess::~ChildProcess() {
    if (running()) stop(pid_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds within) {
    // The status is cached because a reaped child cannot be waited for again; later calls return
    // the first result.
    if (!status_ && pid_ > 0) status_ = wait_for(pid_, within);
    return status_;
}

bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

CommandResult run_command(const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds within) {
    CommandResult result;
    int out[2] = {-1, -1};
    // With no arguments or no pipe, the result has finished false and no output.
    if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawn(args, env, {{1, out[1]}});
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return result;
    }
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        // Polling in 50 ms steps keeps the deadline checked even while the child writes nothing.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    // Whatever time reading left unused goes to waiting for the exit, clamped at zero once the
    // deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const auto code = wait_for(pid, std::max(left, std::chrono::milliseconds(0)));
    if (!code) {
        // A child still running is stopped, and the result keeps the output read so far with
        // finished false.
        stop(pid);
        return result;
    }
    result.finished = true;
    result.exit_code = *code;
    return result;
}

VirtualDisplay::VirtualDisplay(int width, int height) {
    // Xvfb picks a free display number itself and writes it to descriptor 3. No
    // auto-repeat ("-r"): on a busy machine the release of a pressed key can come
    // late, and a repeated Ctrl+Z would undo twice.
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // "-displayfd 3" names the child's descriptor 3, which the pipe's write end is mapped to.
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-r"}, {},
                 {{3, pipe_fds[1]}, {1, null_fd}, {2, null_fd}});
    ::close(pipe_fds[1]);
    if (null_fd >= 0) ::close(null_fd);
    if (pid_ < 0) {
        ::close(pipe_fds[0]);
        error_ = "Xvfb could not be started";
        return;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + LONG_WAIT;
    // This reads until a newline arrives or LONG_WAIT passes; a read of zero means Xvfb closed the
    // pipe.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not report a display";
        stop(pid_);
        pid_ = -1;
        return;
    }
    // A report of "42\n" gives the name ":42".
    name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) stop(pid_);
}

Rgb Screenshot::at(int x, int y) const {
    // Outside the picture this returns black (0, 0, 0). Inside, with width 10, pixel (2, 1) starts
    // at (1 * 10 + 2) * 3 = 36.
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

namespace {

// A binary PPM (P6) with a maximum value of 255.
std::optional<Screenshot> read_ppm(const std::string& data) {
    std::size_t pos = 0;
    // The lambda skips white space and "#" comments, then returns the next run of non-space
    // characters; it returns empty at the end of data.
    const auto token = [&]() -> std::string {
        while (pos < data.size()) {
            if (data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
            } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
        const std::size_t start = pos;
        while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        return data.substr(start, pos - start);
    };
    if (token() != "P6") return std::nullopt;
    Screenshot shot;
    try {
        shot.width = std::stoi(token());
        shot.height = std::stoi(token());
        // Only a maximum of 255 is accepted, so each sample is one byte.
        if (std::stoi(token()) != 255) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    ++pos;  // the one white-space character before the pixels
    const std::size_t size = static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 3;
    // The data must hold every pixel; longer data is cut to width × height × 3 bytes.
    if (shot.width <= 0 || shot.height <= 0 || data.size() < pos + size) return std::nullopt;
    shot.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + size));
    return shot;
}

}  // namespace

std::optional<Screenshot> take_screenshot(const std::string& display) {
    // The import tool writes the root window as an 8-bit PPM to standard output, which run_command
    // captures.
    const CommandResult r = run_command({"import", "-display", display, "-window", "root", "-depth", "8", "ppm:-"}, {});
    if (!r.finished || r.exit_code != 0) return std::nullopt;
    return read_ppm(r.out);
}

std::optional<Screenshot> wait_for_screen(const std::string& display,
                                          const std::function<bool(const Screenshot&)>& ready, ChildProcess* program,
                                          std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        // `ready` is checked before the program's state, so a screen shown just before the program
        // ends still counts.
        if (auto shot = take_screenshot(display); shot && ready(*shot)) return shot;
        if (program && !program->running()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

bool save_screenshot(const std::string& display, const std::filesystem::path& png) {
    const CommandResult r = run_command({"import", "-display", display, "-window", "root", png.string()}, {});
    return r.finished && r.exit_code == 0;
}

Environment window_program_environment(const VirtualDisplay& display, const std::filesystem::path& config_home) {
    Environment env = display.environment();
    env.emplace_back("XDG_CONFIG_HOME", config_home.string());
    const char* asan = std::getenv("ASAN_OPTIONS");
    // detect_leaks=0 is appended after any options already set, and the empty case yields
    // ":detect_leaks=0".
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
    return env;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    const CommandResult r = run_command(command, {{"DISPLAY", display}});
    return r.finished && r.exit_code == 0;
}

std::chrono::milliseconds cpu_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name (which may hold spaces) in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoll(field);  // utime, stime
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

Closed close_and_wait(const std::string& display, ChildProcess& process, std::chrono::milliseconds within) {
    const auto asked = std::chrono::steady_clock::now();
    // When no window can be asked, the result has no status and a zero duration.
    if (!ask_windows_to_close(display, process.pid())) return {};
    const auto status = process.wait(within);
    return {status, std::chrono::steady_clock::now() - asked};
}

bool wait_for_cpu_time(pid_t pid, std::chrono::milliseconds more, std::chrono::steady_clock::duration limit) {
    const auto start = cpu_time_of(pid);
    // CPU time is read again on each 20 ms round, and the loop returns false once `limit` of clock
    // time has passed.
    for (const auto end = std::chrono::steady_clock::now() + limit; cpu_time_of(pid) - start < more;) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ask_windows_to_close(const std::string& display, pid_t pid) {
    // xdotool prints each matching window's id in decimal on a line of its own.
    const CommandResult found =
        run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, {{"DISPLAY", display}});
    std::vector<Window> windows;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) windows.push_back(static_cast<Window>(std::stoul(line)));
    if (windows.empty()) return false;
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
    bool sent = true;
    for (const Window window : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        // This is the ClientMessage a window manager sends: WM_PROTOCOLS naming WM_DELETE_WINDOW,
        // in 32-bit format.
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        // Every window is still sent to after a failure; `sent` remembers whether any send failed.
        sent = XSendEvent(x, window, False, NoEventMask, &event) != 0 && sent;
    }
    // XSync pushes the queued events to the server before the connection closes.
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

bool send_keys(const std::string& display, unsigned long window, const std::vector<std::string>& keys) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    bool sent = true;
    for (const std::string& key : keys) {
        const KeySym symbol = XStringToKeysym(key.c_str());
        // A name with no key symbol, or a symbol with no key code, gives code 0. That marks the
        // key as unsendable.
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(x, symbol);
        sent = sent && code != 0;
        for (const bool press : {true, false}) {
            // Once `sent` is false, every later press and release is skipped.
            if (!sent) break;
            XEvent event{};
            event.xkey.type = press ? KeyPress : KeyRelease;
            event.xkey.window = window;
            event.xkey.root = DefaultRootWindow(x);
            event.xkey.time = CurrentTime;
            event.xkey.keycode = code;
            event.xkey.same_screen = True;
            sent = XSendEvent(x, window, False, press ? KeyPressMask : KeyReleaseMask, &event) != 0;
        }
    }
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}  // namespace kelvanto::testing
