#include "app_delegate.hpp"

#include <utility>

namespace kelvanto::launcher {

std::string child_path(Platform& platform) {
    std::string path = platform.main_bundle_path();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "kelvanto-bin";
}

bool start_child(Platform& platform, const std::string& program, const std::vector<std::string>& args) {
    const auto started = platform.spawn(program, args);
    if (!started) platform.report_error("kelvanto-launcher: cannot start " + program + ": " + started.error().message());
    return started.has_value();
}

bool AppDelegate::spawn_kelvanto_with_arg(const std::optional<std::string>& argument) {
    const std::string program = child_path(platform_);
    std::vector<std::string> args{program};
    if (argument) args.push_back(*argument);
    return start_child(platform_, program, args);
}

void AppDelegate::application_open_urls(const std::vector<Url>& urls) {
    set_handled_open(true);
    for (const Url& url : urls) {
        if (!spawn_kelvanto_with_arg(url.is_file_url() ? url.path() : url.absolute_string())) {
            platform_.exit_now(1);
            return;
        }
    }
    platform_.exit_now(0);
}

void AppDelegate::application_did_finish_launching() {
    platform_.dispatch_after(LAUNCH_DELAY, [this] {
        const bool started = handled_open() || spawn_kelvanto_with_arg(std::nullopt);
        platform_.exit_now(started ? 0 : 1);
    });
}

int launcher_main(Platform& platform, const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        const std::string program = child_path(platform);
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return start_child(platform, program, args) ? 0 : 1;
    }
    AppDelegate delegate(platform);  // running never returns: it lives as long as the process
    platform.set_delegate(&delegate);
    platform.run();
    return 0;
}

}  // namespace kelvanto::launcher
