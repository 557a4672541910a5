// A real window for the window tests: the Print dialog beside the receipt
// preview of the .pos document named on the command line, run with the frame
// loop the windows use (poll, ui, print on a true ui, close after a successful
// print).
//
//   print_window_probe FILE.pos [--zoom Z] [--frames N] [--printer DEVICE]
//
// With --frames it draws N frames one after another and closes: a measurement.
// With --printer the printer search finds one serial printer at DEVICE instead
// of looking at this machine's ports.
// On closing it writes the CPU time that drawing the preview took per frame
// ("preview frame: ..."), the way the speed of painting is measured, how many
// textures the preview uploaded, and how many pictures the window's own thread
// loaded ("picture loads on the window's thread: N"; a print loads its own).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "frame_times.hpp"
#include "image/image_source.hpp"
#include "template/document.hpp"
#include "ui/preview_view.hpp"
#include "ui/print_dialog.hpp"
#include "ui/native_window.hpp"

namespace {

using namespace kelvanto;

using probe::thread_cpu_microseconds;

class ProbeApp : public WindowApp {
public:
    ProbeApp(PosFile document, std::filesystem::path path, PrintDialog dialog, float zoom, int frames)
        : document_(std::move(document)),
          path_(std::move(path)),
          dialog_(std::move(dialog)),
          zoom_(zoom),
          frames_left_(frames) {
        preview_.cache.set_wake(wake_window);
    }

    ~ProbeApp() override {
        std::printf("preview textures uploaded: %zu\n", preview_.textures.uploads());
        std::printf("picture loads on the window's thread: %llu\n",
                    static_cast<unsigned long long>(picture_loads_on_this_thread()));
        probe::print_frame_times("preview frame", preview_times_);
    }

    void update(Ui& ui) override {
        UiContext& context = ui.context();
        dialog_.poll(context);
        context.set_title("Print \xE2\x80\x94 " + path_.filename().string());

        bool print_pressed = false;
        ui.side_panel("print", SidePanelOptions{.default_width = 420, .min_width = 300, .max_width = 700, .resizable = true},
                      [&] { print_pressed = dialog_.ui(ui); });
        ui.central_panel([&] {
            heading_label(ui, "Preview");
            ImGui::Separator();
            const double start = thread_cpu_microseconds();
            show_receipt_preview(ui, preview_, document_.body, document_.metadata, path_.parent_path(), zoom_,
                                 dialog_.values, "print_only_preview_");
            preview_times_.push_back(thread_cpu_microseconds() - start);
        });

        if (print_pressed && dialog_.print(document_.body, document_.metadata, path_)) {
            std::puts("printed");
            context.close();
        }
        if (frames_left_ > 0) {
            if (--frames_left_ == 0) context.close();
            context.request_repaint();
        }
    }

private:
    PosFile document_;
    std::filesystem::path path_;
    PrintDialog dialog_;
    PreviewResources preview_;
    float zoom_;
    int frames_left_;  // 0: runs until closed
    std::vector<double> preview_times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: print_window_probe FILE.pos [--zoom Z] [--frames N] [--printer DEVICE]\n", stderr);
        return 2;
    }
    const std::filesystem::path path = argv[1];
    float zoom = 1.0f;
    int frames = 0;
    std::optional<std::string> printer;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--zoom") zoom = std::strtof(argv[i + 1], nullptr);
        if (option == "--frames") frames = std::max(0, std::atoi(argv[i + 1]));
        if (option == "--printer") printer = argv[i + 1];
    }
    auto document = load_pos_file(path);
    if (!document) {
        std::fputs("print_window_probe: the document does not load\n", stderr);
        return 1;
    }
    PrintDialog dialog;
    if (printer) {
        dialog.discover = [device = *printer]() -> DiscoveryResult {
            return std::vector<PrinterEntry>{PrinterEntry{"serial:" + device, "Test printer \xE2\x80\x94 " + device,
                                                          printer_target::SerialDevice{device}}};
        };
    }
    if (const auto opened = dialog.open(document->body); !opened) {
        std::fprintf(stderr, "print_window_probe: %s\n", opened.error().c_str());
        return 1;
    }
    const auto result = run_native_window(
        "kelvanto", WindowOptions{.inner_size = {960, 620}, .min_inner_size = WindowSize{720, 420}, .icons = {}},
        [&]() -> std::unique_ptr<WindowApp> {
            return std::make_unique<ProbeApp>(std::move(*document), path, std::move(dialog), zoom, frames);
        });
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", debug_string(result.error()).c_str());
        return 1;
    }
    return 0;
}
