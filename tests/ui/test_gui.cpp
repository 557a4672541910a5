// The Print dialog and the receipt preview in a real window: a virtual X display
// of the test's own, the probe window (tests/gui) showing a document, driven
// with the mouse and the keyboard through xdotool and read back from screenshots.
// A pseudo-terminal stands in for the printer typed as a manual port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/escpos_reader.hpp"
#include "support/pty.hpp"
#include "support/screen_boxes.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "template/document.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Box;
using testing::Rgb;
using testing::find_boxes;
using testing::red_pixels;
using testing::BUTTON;
using testing::CANVAS;
using testing::FIELD;
using testing::PAPER;
using testing::PAPER_OUTLINE;
using testing::Screenshot;

// The probe's window is 960 x 620 at the screen's top left; the Print dialog
// takes its right-hand 420 points, the preview the rest.
constexpr int WINDOW_WIDTH = 960;
constexpr int WINDOW_HEIGHT = 620;
constexpr int DIALOG_LEFT = WINDOW_WIDTH - 420;

// The largest white area on screen: the inside of the paper.
std::optional<Box> find_paper(const Screenshot& shot) {
    const auto boxes = find_boxes(shot, PAPER, 0, 0, DIALOG_LEFT, WINDOW_HEIGHT, 20, 20);
    if (boxes.empty()) return std::nullopt;
    return *std::ranges::max_element(boxes, {}, [](const Box& b) { return b.width() * b.height(); });
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<testing::VirtualDisplay>(1024, 700);
        if (!display_->running()) GTEST_SKIP() << "no virtual X display (" << display_->error() << ")";
        fs::create_directories(dir_.path() / "config");
    }

    // A .pos document in the test's folder.
    fs::path document(const std::string& body, std::optional<std::uint32_t> chars_per_line = std::nullopt) {
        PosFile file;
        file.metadata.page_width_mm = 80.0f;
        file.metadata.chars_per_line = chars_per_line;
        file.body = body;
        return dir_.write("receipt.pos", to_pretty_json(file));
    }

    // Starts the probe on the document and waits for its paper to show.
    Screenshot open_window(const fs::path& pos, const std::vector<std::string>& extra_args = {}) {
        std::vector<std::string> args{pos.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const testing::Environment env = testing::window_program_environment(*display_, dir_.path() / "config");
        probe_ = std::make_unique<ChildProcess>(PRINT_WINDOW_PROBE, args, env, dir_.path() / "probe.log");
        EXPECT_TRUE(probe_->started());
        auto shot = wait_for([](const Screenshot& s) { return find_paper(s).has_value(); });
        if (!shot) {
            ADD_FAILURE() << "the window never showed its paper; probe output:\n" << probe_output();
            return {};
        }
        // Keyboard input goes to the window from here on.
        testing::xdotool(display_->name(), {"search", "--name", "Print", "windowfocus"});
        return *shot;
    }

    // Screenshots until one satisfies `ready`; nothing after `within`.
    std::optional<Screenshot> wait_for(const std::function<bool(const Screenshot&)>& ready,
                                       std::chrono::milliseconds within = testing::LONG_WAIT) {
        return testing::wait_for_screen(display_->name(), ready, probe_.get(), within);
    }

    // Clicks, then parks the mouse over the preview's empty corner, so that no
    // widget shows its hovered colour in the next screenshot.
    void click(int x, int y) {
        const std::string name = display_->name();
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
        ASSERT_TRUE(testing::xdotool(name, {"mousedown", "1"}));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(testing::xdotool(name, {"mouseup", "1"}));
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", "20", std::to_string(WINDOW_HEIGHT - 20)}));
    }
    void click(const Box& box) { click(box.centre_x(), box.centre_y()); }

    void type(const std::string& text) {
        ASSERT_TRUE(testing::xdotool(display_->name(), {"type", "--delay", "60", text}));
    }

    // A key held down briefly, as a person presses it.
    void press(const std::string& key) {
        ASSERT_TRUE(testing::xdotool(display_->name(), {"keydown", key}));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(testing::xdotool(display_->name(), {"keyup", key}));
    }

    // What reached the printer, once the window closed by itself after printing
    // with exit code 0; nothing (and a failure) otherwise.
    std::optional<testing::PrintedReceipt> printed_then_closed(const testing::Pty& printer) {
        const std::string bytes = printer.received(10, testing::LONG_WAIT);
        const auto closed = probe_->wait(testing::LONG_WAIT);
        if (!closed || *closed != 0) {
            ADD_FAILURE() << "the window did not close cleanly after printing:\n" << probe_output();
            return std::nullopt;
        }
        const std::string all = bytes + printer.drain();
        auto receipt = testing::read_escpos(std::vector<std::uint8_t>(all.begin(), all.end()));
        if (!receipt) {
            ADD_FAILURE() << receipt.error();
            return std::nullopt;
        }
        return *receipt;
    }

    std::string probe_output() const {
        return testing::file_text(dir_.path() / "probe.log");
    }

    // The controls of the dialog, found by colour in a screenshot taken with the
    // mouse parked: buttons top to bottom, then fields and check boxes.
    std::vector<Box> buttons(const Screenshot& shot) const {
        return find_boxes(shot, BUTTON, DIALOG_LEFT, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 30, 15);
    }
    std::vector<Box> frames(const Screenshot& shot) const {
        return find_boxes(shot, FIELD, DIALOG_LEFT, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 12, 12);
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::VirtualDisplay> display_;
    std::unique_ptr<ChildProcess> probe_;
};

// The paper as the screen shows it. What lies around it, the canvas and its
// border, is greyish blue; everything on the paper is neutral grey (white, the
// outline, black text and bars, their blends) or red. So the paper reaches, on
// each row and column, up to the first bluish pixel; a fractional edge blends
// only faintly and still counts. Rows whose end pixels are drawn on (text at the
// left edge) are the exception, so the width is the one most rows have.
struct PaperMeasure {
    int width = 0;       // from outline to outline, the most common over its rows
    Rgb outline;         // the most common colour of the left edge
    double white_share = 0;
    int dark_pixels = 0;
    bool bars_across = false;  // a row dark for a third of its pixels, edge to edge
};

bool is_frame(Rgb c) { return c.b > c.r + 1; }

PaperMeasure measure_paper(const Screenshot& shot, const Box& inside) {
    PaperMeasure m;
    const int x = inside.left;
    int top = inside.centre_y();
    while (top > 0 && !is_frame(shot.at(x, top - 1))) --top;
    int bottom = inside.centre_y();
    while (bottom + 1 < shot.height && !is_frame(shot.at(x, bottom + 1))) ++bottom;

    std::map<int, int> widths;
    std::map<std::tuple<int, int, int>, int> edges;
    int white = 0;
    int pixels = 0;
    for (int y = top; y <= bottom; ++y) {
        int left = inside.left;
        while (left > 0 && !is_frame(shot.at(left - 1, y))) --left;
        int right = inside.right;
        while (right + 1 < shot.width && !is_frame(shot.at(right + 1, y))) ++right;
        ++widths[right - left + 1];
        const Rgb edge = shot.at(left, y);
        ++edges[{edge.r, edge.g, edge.b}];

        int row_dark = 0;
        int first = -1;
        int last = -1;
        for (int px = left + 1; px < right; ++px) {
            const Rgb c = shot.at(px, y);
            white += c == PAPER ? 1 : 0;
            ++pixels;
            if (c.r < 80 && c.g < 80 && c.b < 80) {
                ++row_dark;
                if (first < 0) first = px;
                last = px;
            }
        }
        m.dark_pixels += row_dark;
        const int margin = (right - left) / 25;
        m.bars_across = m.bars_across || (row_dark * 3 >= right - left && first - left <= margin && right - last <= margin);
    }
    m.width = std::ranges::max_element(widths, {}, [](const auto& e) { return e.second; })->first;
    const auto [r, g, b] = std::ranges::max_element(edges, {}, [](const auto& e) { return e.second; })->first;
    m.outline = Rgb{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
    m.white_share = pixels > 0 ? static_cast<double>(white) / pixels : 0;
    return m;
}

TEST_F(GuiTest, ThePaperIsWhiteAndAsWideAsThePrintableWidthAtTheZoom) {
    struct Case {
        std::optional<std::uint32_t> columns;
        std::string zoom;
        int narrow;  // the printable width at the zoom, rounded down and up
        int wide;
    };
    // 48 columns: 576 dots x 0.52 = 299.52 pixels; 32 columns at zoom 1.5: 299.52 too,
    // 384 dots x 0.78; 20 columns at zoom 2: 240 dots x 1.04 = 249.6.
    const std::vector<Case> cases{
        {std::nullopt, "1", 299, 300},
        {32, "1.5", 299, 300},
        {20, "2", 249, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("zoom " + c.zoom);
        const Screenshot shot = open_window(
            document("# Cafe\n:left: Flat white :right: 3.20\n---\n@barcode RASTER CODE128 KELVANTO height=40\n@cut\n",
                     c.columns),
            {"--zoom", c.zoom});
        const auto paper = find_paper(shot);
        ASSERT_TRUE(paper.has_value());
        const PaperMeasure m = measure_paper(shot, *paper);
        EXPECT_GE(m.width, c.narrow);
        EXPECT_LE(m.width, c.wide);
        EXPECT_EQ(m.outline, PAPER_OUTLINE);
        EXPECT_GT(m.white_share, 0.5);
        EXPECT_GT(m.dark_pixels, 50) << "no black text on the paper";
        // The raster barcode is a picture spanning the printable width.
        EXPECT_TRUE(m.bars_across) << "no barcode across the paper";
        probe_.reset();
    }
}

TEST_F(GuiTest, PrintsToATypedPortAndClosesAfterwards) {
    const testing::Pty printer;
    ASSERT_FALSE(printer.path.empty());
    open_window(document(":center:\n# ${Shop}\n:left: TOTAL :right: ${Total}\n@qr RASTER kelvanto size=3\n@cut\n"));

    // Discovery ends with Refresh enabled: then the row holds two buttons.
    auto shot = wait_for([&](const Screenshot& s) { return buttons(s).size() >= 2; });
    ASSERT_TRUE(shot) << probe_output();
    // Fields and check boxes top to bottom: Shop, Total, then the check box
    // "Enter port or queue manually".
    auto boxes = frames(*shot);
    ASSERT_EQ(boxes.size(), 3u);
    const Box shop = boxes[0];
    click(boxes[2]);
    // Ticked: the port field appears under it.
    shot = wait_for([&](const Screenshot& s) { return frames(s).size() == 4; });
    ASSERT_TRUE(shot) << probe_output();
    const Box port = frames(*shot)[3];
    const Box print = buttons(*shot)[1];

    click(shop);
    type("Cafe");
    // On to the next parameter's field, typing on at once: the characters go there
    // however few frames came between.
    ASSERT_TRUE(testing::xdotool(display_->name(), {"key", "--delay", "0", "Tab", "9", "period", "5", "0"}));
    click(port);
    type(printer.path);
    click(print);

    const auto receipt = printed_then_closed(printer);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_TRUE(receipt->initialised);
    const auto lines = receipt->text_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Cafe");
    EXPECT_TRUE(lines[1].starts_with("TOTAL ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" 9.50")) << lines[1];
    EXPECT_EQ(lines[1].size(), 48u);
    EXPECT_TRUE(std::holds_alternative<testing::PrintedRaster>(receipt->items.at(receipt->items.size() - 2)));
    EXPECT_TRUE(std::holds_alternative<testing::PrintedCut>(receipt->items.back()));
    // The QR code's texture was made once, however often the frames drew it.
    EXPECT_TRUE(probe_output().contains("preview textures uploaded: 1\n")) << probe_output();
}

TEST_F(GuiTest, PrintsToTheFoundPrinterSelectedFirstAndRemembersIt) {
    const testing::Pty printer;
    ASSERT_FALSE(printer.path.empty());
    open_window(document("Thank you!\n@cut\n"), {"--printer", printer.path});
    // The search found one printer: its row is listed and selected.
    auto shot = wait_for([&](const Screenshot& s) { return buttons(s).size() >= 2; });
    ASSERT_TRUE(shot) << probe_output();
    click(buttons(*shot)[1]);

    const auto receipt = printed_then_closed(printer);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->text_lines(), std::vector<std::string>{"Thank you!"});

    const std::string config = testing::file_text(dir_.path() / "config" / "kelvanto" / "config.json");
    EXPECT_TRUE(config.contains("\"serial:" + printer.path + "\"")) << config;
}

TEST_F(GuiTest, AFailedPrintShowsTheRedStatusAndTheWindowStaysOpen) {
    open_window(document("Thank you!\n@cut\n"));
    auto shot = wait_for([&](const Screenshot& s) { return buttons(s).size() >= 2 && frames(s).size() == 1; });
    ASSERT_TRUE(shot) << probe_output();
    ASSERT_EQ(red_pixels(*shot, DIALOG_LEFT, 0, WINDOW_WIDTH, WINDOW_HEIGHT), 0);
    click(frames(*shot)[0]);
    shot = wait_for([&](const Screenshot& s) { return frames(s).size() == 2; });
    ASSERT_TRUE(shot) << probe_output();
    const Box port = frames(*shot)[1];
    const Box print = buttons(*shot)[1];

    click(port);
    type((dir_.path() / "no-such-port").string());
    click(print);

    shot = wait_for([&](const Screenshot& s) {
        return red_pixels(s, DIALOG_LEFT, port.bottom, WINDOW_WIDTH, WINDOW_HEIGHT) > 20;
    });
    ASSERT_TRUE(shot) << "no red status line:\n" << probe_output();
    EXPECT_TRUE(probe_->running());
    EXPECT_FALSE(probe_output().contains("printed"));
}

TEST_F(GuiTest, ADocumentTheRendererRefusesShowsWhyInThePreviewAndTheWindowAnswers) {
    const Screenshot shot = open_window(document("Hello\n@cut\n", 4294967295u));
    const auto paper = find_paper(shot);
    ASSERT_TRUE(paper.has_value());
    EXPECT_GT(red_pixels(shot, paper->left, paper->top, paper->right + 1, paper->bottom + 1), 5)
        << "the preview does not show the renderer's message";

    // The window still answers: ticking manual entry shows the port field.
    const auto ready = wait_for([&](const Screenshot& s) { return frames(s).size() == 1; });
    ASSERT_TRUE(ready) << probe_output();
    click(frames(*ready)[0]);
    EXPECT_TRUE(wait_for([&](const Screenshot& s) { return frames(s).size() == 2; })) << probe_output();
}

// The window's own thread reads no picture while it draws: local pictures are
// read and decoded on the preview's workers, and the frames show them once they
// are ready. The probe says, as it closes, how many pictures its thread loaded.
TEST_F(GuiTest, TheWindowsThreadLoadsNoPictureWhileItDrawsLocalOnes) {
    fs::copy_file(fs::path(KELVANTO_SOURCE_DIR) / "examples/museum-logo.png", dir_.path() / "logo.png");
    dir_.write("black.pgm", testing::make_pgm(300, 100, std::vector<std::uint8_t>(300 * 100, 0)));
    open_window(document("# Cafe\n@image logo.png width=50%\n@image black.pgm\n@image ./black.pgm width=100\n@cut\n"));
    // The black pictures drawn: 156 x 52 and 52 x 17 pixels at this zoom.
    const auto drawn = wait_for([](const Screenshot& s) {
        const auto paper = find_paper(s);
        return paper && measure_paper(s, *paper).dark_pixels > 156 * 52 + 800;
    });
    ASSERT_TRUE(drawn) << probe_output();
    ASSERT_TRUE(testing::ask_windows_to_close(display_->name(), probe_->pid()));
    EXPECT_EQ(probe_->wait(testing::LONG_WAIT), 0) << probe_output();
    EXPECT_TRUE(probe_output().contains("picture loads on the window's thread: 0\n")) << probe_output();
}

}  // namespace
}  // namespace kelvanto
