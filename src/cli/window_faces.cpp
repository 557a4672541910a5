// The window faces of kelvanto-bin, built into kelvanto-windows.so: the program
// hands its start-up choice over when a window opens (cli/window_start).

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>

#include "cli/window_start.hpp"
#include "preview/fetch_pool.hpp"
#include "template/document.hpp"
#include "ui/app_icon.hpp"
#include "ui/designer_app.hpp"
#include "ui/native_window.hpp"
#include "ui/print_only_app.hpp"

namespace {

using namespace kelvanto;

// The application name, also each window's title until its application sets one.
constexpr const char* APP_NAME = "kelvanto";

// A window that could not be made (no display, no OpenGL 3.2) is one line and exit code 1.
int window_result(const std::expected<void, WindowError>& result) {
    if (result) return 0;
    std::fprintf(stderr, "Error: %s\n", debug_string(result.error()).c_str());
    return 1;
}

int run_print_only_window(PrintOnlyApp state) {
    const WindowOptions options{.inner_size = {960, 620}, .min_inner_size = WindowSize{720, 420}, .icons = load_app_icon()};
    // The state, the first printer search included, is prepared before the window
    // exists; the window takes it over when it is made.
    auto prepared = std::make_unique<PrintOnlyApp>(std::move(state));
    const auto print_only_app_creator = [&prepared]() -> std::unique_ptr<WindowApp> { return std::move(prepared); };
    return window_result(run_native_window(APP_NAME, options, print_only_app_creator));
}

int run_designer_window(const std::optional<std::string>& file) {
    const WindowOptions options{.inner_size = {1200, 750},
                                .min_inner_size = WindowSize{DESIGNER_MIN_WIDTH, DESIGNER_MIN_HEIGHT},
                                .icons = load_app_icon()};
    const auto designer_app_creator = [&file]() -> std::unique_ptr<WindowApp> {
        auto designer = std::make_unique<DesignerApp>(DesignerApp::new_document());
        if (file) {
            if (auto document = load_pos_file(*file)) {
                apply_document(*designer, *file, std::move(*document));
            } else {
                // The designer opens empty and unnamed, saying why.
                designer->status = "Open failed: " + debug_string(document.error());
            }
        }
        return designer;
    };
    return window_result(run_native_window(APP_NAME, options, designer_app_creator));
}

int run_window(const StartChoice& choice) {
    if (const auto* link = std::get_if<start::OpenLink>(&choice)) return run_print_only_window(PrintOnlyApp::for_link(link->link));
    if (const auto* print = std::get_if<start::PrintFile>(&choice)) return run_print_only_window(PrintOnlyApp::for_file(print->file));
    if (const auto* designer = std::get_if<start::OpenDesigner>(&choice)) return run_designer_window(designer->file);
    return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kelvanto_run_window(const StartChoice& choice) {
    // Checked against the type the program calls it through.
    static_assert(std::is_same_v<decltype(&kelvanto_run_window), RunWindowFunction>);
    const int status = run_window(choice);
    // The window and its preview are gone; a preview worker may still be decoding
    // a picture that arrived as it closed. The program ends once none is.
    (void)wait_for_fetch_workers(FETCH_WORKERS_EXIT_WAIT);
    return status;
}
