#pragma once
// Real windows in tests: a virtual X display of the test's own, programs started
// on it, screenshots of it, and mouse and keyboard input through xdotool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/long_wait.hpp"

namespace kelvanto::testing {

// Extra environment variables for a started program (added or replaced).
using Environment = std::vector<std::pair<std::string, std::string>>;

// A program started for a test, its standard output and error written to a
// file; ended (SIGTERM, then SIGKILL) when the object goes while it still runs.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                 const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit code once it has ended (128 + the signal when a signal ended it),
    // or nothing when it still runs after `within`.
    std::optional<int> wait(std::chrono::milliseconds within);
    bool running();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The CPU time (user and system, all threads) process `pid` has used so far.
std::chrono::milliseconds cpu_time_of(pid_t pid);

// Waits until process `pid` has used `more` CPU time than when called (it is
// busy decoding, say), at most `limit` of the clock; false when it did not.
bool wait_for_cpu_time(pid_t pid, std::chrono::milliseconds more, std::chrono::steady_clock::duration limit);

// A program run to its end (at most `within`), its standard output captured.
struct CommandResult {
    bool finished = false;
    int exit_code = -1;
    std::string out;
};
CommandResult run_command(const std::vector<std::string>& args, const Environment& env,
                          std::chrono::milliseconds within = LONG_WAIT);

// An X server without a screen of its own (Xvfb), on a display number it chose
// as free; stopped when the object goes.
class VirtualDisplay {
public:
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }    // ":N"
    const std::string& error() const { return error_; }  // why it did not start
    Environment environment() const { return {{"DISPLAY", name_}}; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

// The environment of a window program under test: the display, a settings folder
// of its own, and the leak checker off. The software OpenGL driver is unloaded
// when the window closes, leaving allocations of its own that the leak checker
// can no longer tell from the program's; the address checks stay on.
Environment window_program_environment(const VirtualDisplay& display, const std::filesystem::path& config_home);

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row from the top
    Rgb at(int x, int y) const;
};

// The whole screen of `display`, or nothing when it could not be read.
std::optional<Screenshot> take_screenshot(const std::string& display);
// Screenshots of `display` until one satisfies `ready`: that one; nothing once
// `within` has passed, or as soon as `program` (when there is one) has ended.
std::optional<Screenshot> wait_for_screen(const std::string& display,
                                          const std::function<bool(const Screenshot&)>& ready,
                                          ChildProcess* program = nullptr,
                                          std::chrono::milliseconds within = LONG_WAIT);
// The same written as a PNG file; false on failure.
bool save_screenshot(const std::string& display, const std::filesystem::path& png);

// Runs xdotool on `display` with `args`; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

// Asks every window of process `pid` on `display` to close, as a window manager
// does for its close button (a WM_DELETE_WINDOW message); false when the process
// shows no window or the message could not be sent.
bool ask_windows_to_close(const std::string& display, pid_t pid);

// Asks the windows of `process` to close (ask_windows_to_close) and waits, at
// most `within`, for it to end: its exit code (none when it could not be asked
// or did not end) and the time from the request to its end.
struct Closed {
    std::optional<int> status;
    std::chrono::steady_clock::duration after{};
    double seconds() const { return std::chrono::duration<double>(after).count(); }
};
Closed close_and_wait(const std::string& display, ChildProcess& process, std::chrono::milliseconds within);

// Sends each key of `keys` (X key names, "BackSpace") to `window` on `display`,
// a press and a release, the way a program hands keys to a window rather than
// typing them (XSendEvent): stamped with the time 0, wherever the keyboard's
// focus is. (xdotool given a window types into it instead while it has the
// focus.) False when a key has no key code or the keys could not be sent.
bool send_keys(const std::string& display, unsigned long window, const std::vector<std::string>& keys);

}  // namespace kelvanto::testing
