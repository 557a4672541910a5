#pragma once
// The launcher's application delegate: for every opened document or link it starts
// kelvanto-bin with that one argument, and for a plain launch it starts it without
// arguments 80 milliseconds after launching finished, unless an open event came
// first. Either handler then ends the process; the launcher never waits for a child.
// When kelvanto-bin cannot be started, the launcher says so in one line on standard
// error, naming the path it tried (or why it has none), and ends with status 1; a
// child that started ends it with 0, whatever that child does later.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace kelvanto::launcher {

// How long a plain launch waits for an open event before it starts the designer.
inline constexpr std::chrono::nanoseconds LAUNCH_DELAY{80'000'000};

// kelvanto-bin's path: the program beside the launcher in its bundle's folder, or
// why that folder is unknown.
std::expected<std::string, std::string> child_path(Platform& platform);

// Starts kelvanto-bin with `arguments` after its own path; false, after one line on
// standard error, when it could not be: "kelvanto-launcher: cannot find
// kelvanto-bin: {why}" without a path, "kelvanto-launcher: cannot start {path}:
// {why}" when the start failed.
bool start_child(Platform& platform, const std::vector<std::string>& arguments);

class AppDelegate final : public ApplicationDelegate {
public:
    explicit AppDelegate(Platform& platform) : platform_(platform) {}

    // Starts kelvanto-bin with `argument` as its one argument, or with none; false,
    // after the line on standard error, when it could not be started.
    bool spawn_kelvanto_with_arg(const std::optional<std::string>& argument);

    // One child per URL, in order (a file URL's path, else its text); then the end.
    // The first start that fails ends the process at once: the others would meet
    // the same missing program.
    void application_open_urls(const std::vector<Url>& urls) override;

    // Schedules the start of the designer 80 ms from now, which ends the process.
    void application_did_finish_launching() override;

    bool handled_open() const { return handled_open_; }
    void set_handled_open(bool handled) { handled_open_ = handled; }

private:
    Platform& platform_;
    bool handled_open_ = false;
};

// The launcher's entry: with arguments it forwards them unchanged to one
// kelvanto-bin and returns at once (0, or 1 when it could not be started);
// without, it runs the application object with an AppDelegate (which ends the
// process).
int launcher_main(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace kelvanto::launcher
