#include "app_delegate.hpp"

#include <utility>

namespace kelvanto::launcher {

std::string child_path(Platform& platform) {
    std::string path = platform.main_bundle_path();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "kelvanto-bin";
}

void AppDelegate::spawn_kelvanto_with_arg(const std::optional<std::string>& argument) {
    const std::string program = child_path(platform_);
    std::vector<std::string> args{program};
    if (argument) args.push_back(*argument);
    platform_.spawn(program, args);
}

void AppDelegate::application_open_urls(const std::vector<Url>& urls) {
    set_handled_open(true);
    for (const Url& url : urls) spawn_kelvanto_with_arg(url.is_file_url() ? url.path() : url.absolute_string());
    platform_.exit_now(0);
}

void AppDelegate::application_did_finish_launching() {
    platform_.dispatch_after(LAUNCH_DELAY, [this] {
        if (!handled_open()) spawn_kelvanto_with_arg(std::nullopt);
        platform_.exit_now(0);
    });
}

int launcher_main(Platform& platform, const std::vector<std::string>& arguments) {
    if (!arguments.empty()) {
        const std::string program = child_path(platform);
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        platform.spawn(program, args);
        return 0;
    }
    AppDelegate delegate(platform);  // running never returns: it lives as long as the process
    platform.set_delegate(&delegate);
    platform.run();
    return 0;
}

}  // namespace kelvanto::launcher
