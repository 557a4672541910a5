#pragma once
// The launcher's platform on Linux. A Linux desktop does not send opened documents
// and links to a running application as events: it passes them as arguments of the
// command in the application's .desktop entry. That entry therefore runs
// `kelvanto-launcher --open-event %U`: this marker word, and only as the first
// argument, makes the launcher run its application object, which delivers the
// remaining arguments as one open event (with none, no event comes and the plain
// launch starts the designer). The main loop is a queue of timed blocks on the
// calling thread. The bundle's folder is the folder of the launcher's executable.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace kelvanto::launcher {

// The first argument of the .desktop entry's command.
inline constexpr std::string_view OPEN_EVENT_MARKER = "--open-event";

// An argument of an open event as a URL: "file://" URLs (scheme and a
// "localhost" host in any letter case, or an empty host) give their path with
// percent-escapes decoded and any query or fragment dropped; anything else, a
// "kelvanto:" link among them, is kept as its text. So is a file URL whose path
// decodes to a NUL byte, which would cut the path short.
Url url_from_argument(std::string_view argument);

class LinuxPlatform final : public Platform {
public:
    // `open_event`: the arguments after the marker, delivered as one open event
    // when there is at least one.
    explicit LinuxPlatform(std::vector<std::string> open_event = {}, bool deliver_open_event = false);

    void set_delegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
    // Launching finishes, the open event (if any) is delivered, then timed blocks
    // run when they are due until one of them ends the process.
    void run() override;
    void dispatch_after(std::chrono::nanoseconds delay, std::function<void()> block) override;
    // The folder of the file /proc/self/exe names. Without it (no /proc) the
    // folder is unknown: the working folder is no stand-in, since anyone may have
    // put a kelvanto-bin there.
    std::expected<std::string, std::string> main_bundle_path() override;
    std::expected<void, std::error_code> spawn(const std::string& program,
                                               const std::vector<std::string>& args) override;
    void report_error(const std::string& line) override;
    void exit_now(int status) override;

private:
    ApplicationDelegate* delegate_ = nullptr;
    std::vector<std::string> open_event_;
    bool deliver_open_event_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> blocks_;
};

}  // namespace kelvanto::launcher
