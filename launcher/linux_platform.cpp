/*
 * Converts open-event arguments into Url values, delivers the end of launching and the optional
 * open event to the delegate, then runs a time-ordered queue of blocks on the calling thread.
 * kelvanto-bin is started with posix_spawn and the launcher's environment, from the folder that
 * /proc/self/exe links to.
 */
#include "linux_platform.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

extern char** environ;

namespace kelvanto::launcher {
namespace {

// -1 for any non-hex character, so percent_decoded keeps a malformed escape as text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after '%': "%41" becomes "A", while "%zz", or "%4" at the
        // end, stays literal.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

Url url_from_argument(std::string_view argument) {
    Url url{std::string(argument), std::nullopt};
    constexpr std::string_view scheme = "file://";
    if (argument.size() < scheme.size() || !equals_ignoring_ascii_case(argument.substr(0, scheme.size()), scheme)) return url;
    std::string_view rest = argument.substr(scheme.size());
    // A query and a fragment name no part of the file.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (slash == std::string_view::npos || !(host.empty() || equals_ignoring_ascii_case(host, "localhost")))
        return url;  // another host: kept as text
    std::string path = percent_decoded(rest.substr(slash));
    // A path ends at its first NUL for the system: "%00" would open another file
    // than the one named, so such a URL names no file.
    if (path.find('\0') != std::string::npos) return url;
    url.file_path = std::move(path);
    return url;
}

LinuxPlatform::LinuxPlatform(std::vector<std::string> open_event, bool deliver_open_event)
    : open_event_(std::move(open_event)), deliver_open_event_(deliver_open_event) {}

void LinuxPlatform::run() {
    if (delegate_ == nullptr) return;
    delegate_->application_did_finish_launching();
    // Launching finishes first, so the plain launch's block is already queued, but not yet run,
    // when the URLs arrive.
    if (deliver_open_event_) {
        std::vector<Url> urls;
        for (const std::string& argument : open_event_) urls.push_back(url_from_argument(argument));
        delegate_->application_open_urls(urls);
    }
    // The earliest block runs first, and equal times keep their insertion order; each block is
    // removed before it runs, so it may queue another.
    while (!blocks_.empty()) {
        const auto first = blocks_.begin();
        std::this_thread::sleep_until(first->first);
        auto block = std::move(first->second);
        blocks_.erase(first);
        block();
    }
}

void LinuxPlatform::dispatch_after(std::chrono::nanoseconds delay, std::function<void()> block) {
    blocks_.emplace(std::chrono::steady_clock::now() + delay, std::move(block));
}

std::expected<std::string, std::string> LinuxPlatform::main_bundle_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("/proc/self/exe cannot be read (" + error.message() + ")");
    return self.parent_path().string();
}

std::expected<void, std::error_code> LinuxPlatform::spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers stay valid while args lives, which covers the whole call; the final null entry
    // ends argv.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec (a missing or non-executable program) here too,
    // so a result of 0 means the child runs kelvanto-bin.
    const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
    return {};
}

void LinuxPlatform::report_error(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
}

// _exit runs no atexit handlers or static destructors, so the delegate on launcher_main's stack is
// never destroyed.
void LinuxPlatform::exit_now(int status) { ::_exit(status); }

}  // namespace kelvanto::launcher
