/*
 * Builds kelvanto-bin's path from the platform's bundle folder, spawns it with the caller's
 * arguments and reports any failure as one stderr line; the delegate's handlers start their
 * children this way and then end the process through exit_now.
 */
#include "app_delegate.hpp"

namespace kelvanto::launcher {

std::expected<std::string, std::string> child_path(Platform& platform) {
    auto path = platform.main_bundle_path();
    if (!path) return path;
    // A separator is added only when missing: "/opt/k" and "/opt/k/" both give
    // "/opt/k/kelvanto-bin", and an empty folder gives the bare "kelvanto-bin".
    if (!path->empty() && path->back() != '/') *path += '/';
    return *path + "kelvanto-bin";
}

bool start_child(Platform& platform, const std::vector<std::string>& arguments) {
    const auto program = child_path(platform);
    if (!program) {
        platform.report_error("kelvanto-launcher: cannot find kelvanto-bin: " + program.error());
        return false;
    }
    // args[0] is the program's own path, as spawn expects; the caller's arguments follow it
    // unchanged.
    std::vector<std::string> args{*program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto started = platform.spawn(*program, args);
    if (!started) platform.report_error("kelvanto-launcher: cannot start " + *program + ": " + started.error().message());
    return started.has_value();
}

bool AppDelegate::spawn_kelvanto_with_arg(const std::optional<std::string>& argument) {
    return start_child(platform_, argument ? std::vector<std::string>{*argument} : std::vector<std::string>{});
}

void AppDelegate::application_open_urls(const std::vector<Url>& urls) {
    // Marked before any start, so the delayed block from application_did_finish_launching starts
    // no second child if it ever runs.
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
        // Short-circuit: after an open event nothing more is started and the status is 0.
        const bool started = handled_open() || spawn_kelvanto_with_arg(std::nullopt);
        platform_.exit_now(started ? 0 : 1);
    });
}

int launcher_main(Platform& platform, const std::vector<std::string>& arguments) {
    if (!arguments.empty()) return start_child(platform, arguments) ? 0 : 1;
    AppDelegate delegate(platform);  // running never returns: it lives as long as the process
    platform.set_delegate(&delegate);
    platform.run();
    return 0;
}

}  // namespace kelvanto::launcher
