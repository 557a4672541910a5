#pragma once
// What the launcher uses of its platform, as a small interface of our own: an
// application object that runs the main loop and hands its delegate the end of
// launching and opened documents and links; URL objects; the folder the
// launcher's program lives in (an application bundle on macOS); a block run on
// the main queue after a delay; starting a child program without waiting; a line
// on standard error; and ending the process at once. The launcher's logic is
// written once against it; each system gives it its own implementation (Linux:
// linux_platform).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kelvanto::launcher {

// An opened document or link as the system delivers it.
struct Url {
    std::string text;                      // the URL as delivered
    std::optional<std::string> file_path;  // a file URL's file-system path, percent-escapes decoded

    bool is_file_url() const { return file_path.has_value(); }
    const std::string& path() const { return *file_path; }
    const std::string& absolute_string() const { return text; }
};

// The receiver of the application object's events.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void application_did_finish_launching() = 0;
    virtual void application_open_urls(const std::vector<Url>& urls) = 0;
};

// The application object and what else the launcher needs of the system.
class Platform {
public:
    virtual ~Platform() = default;
    // Makes `delegate` receive the application's events; it lives as long as the process.
    virtual void set_delegate(ApplicationDelegate* delegate) = 0;
    // Runs the main loop; one of the delegate's handlers ends the process.
    virtual void run() = 0;
    // Runs `block` on the main loop `delay` from now.
    virtual void dispatch_after(std::chrono::nanoseconds delay, std::function<void()> block) = 0;
    // The folder the launcher's program was started from (the bundle's path), or
    // why it is unknown.
    virtual std::expected<std::string, std::string> main_bundle_path() = 0;
    // Starts `program` with `args` (args[0] is the program's own path) and the
    // launcher's environment and standard streams; never waits. The error is why
    // the program could not be started (missing, not executable, no resources).
    virtual std::expected<void, std::error_code> spawn(const std::string& program,
                                                       const std::vector<std::string>& args) = 0;
    // Writes one line (a line feed is added) to the launcher's standard error.
    virtual void report_error(const std::string& line) = 0;
    // Ends the process at once with `status`.
    virtual void exit_now(int status) = 0;
};

}  // namespace kelvanto::launcher
