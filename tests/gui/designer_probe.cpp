// The designer window measured: kelvanto's DesignerApp on a document, drawing N
// frames one after another with its template changed before every frame (a
// character typed, then taken away again), as while someone types. On closing it
// writes the CPU time that one designer frame took ("designer frame: ...").
//
//   designer_probe FILE.pos FRAMES

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame_times.hpp"
#include "template/document.hpp"
#include "ui/designer_app.hpp"
#include "ui/native_window.hpp"

namespace {

using namespace kelvanto;

using probe::thread_cpu_microseconds;

class TypingProbe : public WindowApp {
public:
    TypingProbe(DesignerApp designer, int frames) : designer_(std::move(designer)), frames_left_(frames) {}

    ~TypingProbe() override { probe::print_frame_times("designer frame", times_); }

    void filter_input(FrameInput& input) override { designer_.filter_input(input); }

    void update(Ui& ui) override {
        // A character typed into the middle of the receipt, then taken away.
        const std::size_t at = designer_.body.size() / 2;
        if (frames_left_ % 2 == 0) {
            designer_.body.insert(designer_.body.begin() + static_cast<std::ptrdiff_t>(at), 'x');
        } else {
            designer_.body.erase(at, 1);
        }
        const double start = thread_cpu_microseconds();
        designer_.update(ui);
        times_.push_back(thread_cpu_microseconds() - start);
        if (--frames_left_ <= 0) ui.context().close();
        ui.context().request_repaint();
    }

private:
    DesignerApp designer_;
    int frames_left_;
    std::vector<double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: designer_probe FILE.pos FRAMES\n", stderr);
        return 2;
    }
    auto document = load_pos_file(argv[1]);
    if (!document) {
        std::fprintf(stderr, "designer_probe: %s\n", debug_string(document.error()).c_str());
        return 1;
    }
    const int frames = std::max(1, std::atoi(argv[2]));
    const auto result = run_native_window(
        "kelvanto", WindowOptions{.inner_size = {1200, 750}, .min_inner_size = std::nullopt, .icons = {}},
        [&]() -> std::unique_ptr<WindowApp> {
            DesignerApp designer = DesignerApp::new_document();
            apply_document(designer, argv[1], std::move(*document));
            return std::make_unique<TypingProbe>(std::move(designer), frames);
        });
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", debug_string(result.error()).c_str());
        return 1;
    }
    return 0;
}
