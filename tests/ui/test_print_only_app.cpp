// The print-only window: start-up's two ways in, the title, the preview column's
// width, the zoom choices, and the automatic print of a link; then kelvanto-bin
// itself in a real window on a virtual X display, driven with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <functional>
#include <memory>
#include <thread>

#include "support/env_guard.hpp"
#include "support/escpos_reader.hpp"
#include "support/pty.hpp"
#include "support/screen_boxes.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "template/link.hpp"
#include "ui/config.hpp"
#include "ui/print_only_app.hpp"

namespace kelvanto {
namespace {

using testing::EnvGuard;
using testing::Pty;
using testing::TempDir;

PosFile document(std::string body, std::optional<std::string> title = std::nullopt) {
    PosFile doc;
    doc.metadata.title = std::move(title);
    doc.metadata.page_width_mm = 58.0f;
    doc.body = std::move(body);
    return doc;
}

std::string link_to(const PosFile& doc, std::string_view extra = "") {
    return *encode_document_link(doc) + std::string(extra);
}

// Frames until the dialog's search has ended, as the window would draw them.
void until_searched(PrintOnlyApp& app) {
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (app.print_dialog.searching && std::chrono::steady_clock::now() < end) {
        UiContext context;
        app.print_dialog.poll(context);
        if (app.print_dialog.searching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(app.print_dialog.searching);
}

class PrintOnlyAppTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env{{"XDG_CONFIG_HOME", dir.path().c_str()}};

    void remember(std::string_view key) const {
        AppConfig config;
        config.last_printer_key = std::string(key);
        ASSERT_TRUE(save_config(config));
    }
};

TEST_F(PrintOnlyAppTest, ANewStateIsAnEmptyDocumentOnEightyMillimetrePaper) {
    const PrintOnlyApp app;
    EXPECT_EQ(app.body, "");
    EXPECT_EQ(app.metadata.page_width_mm, 80.0f);
    EXPECT_EQ(app.metadata.codepage, "CP437");
    EXPECT_EQ(app.metadata.title, std::nullopt);
    EXPECT_EQ(app.metadata.chars_per_line, std::nullopt);
    EXPECT_EQ(app.zoom, 1.0f);
    EXPECT_FALSE(app.done || app.auto_print || app.auto_print_attempted || app.print_dialog.searching);
}

TEST_F(PrintOnlyAppTest, ALinkGivesItsDocumentLabelDialogAndNoConfirmFlag) {
    struct Case {
        std::optional<std::string> title;
        std::string extra;
        std::string label;
        bool auto_print;
    };
    const Case cases[] = {
        {"Lunch", "", "Lunch", false},
        {std::nullopt, "&noconfirm=1", "kelvanto://", true},
        {"", "", "", false},  // an empty title is a title
    };
    for (const auto& c : cases) {
        PrintOnlyApp app = PrintOnlyApp::for_link(link_to(document("Total ${Total}\n$[Paid]", c.title), c.extra));
        EXPECT_EQ(app.document_label, c.label);
        EXPECT_EQ(app.title(), "Print \xE2\x80\x94 " + c.label);
        EXPECT_EQ(app.auto_print, c.auto_print);
        EXPECT_EQ(app.load_error, std::nullopt);
        EXPECT_EQ(app.body, "Total ${Total}\n$[Paid]");
        EXPECT_EQ(app.metadata.page_width_mm, 58.0f);
        EXPECT_EQ(app.path, std::nullopt);
        // The dialog was opened: parameters collected, the first search running or done.
        EXPECT_EQ(app.print_dialog.values, (ParamValues{{"Paid", "false"}, {"Total", ""}}));
        until_searched(app);
    }
}

TEST_F(PrintOnlyAppTest, ALinkThatDoesNotDecodeOrParseShowsWhy) {
    PrintOnlyApp broken = PrintOnlyApp::for_link("kelvanto://print?v=2&d=x");
    EXPECT_EQ(broken.load_error, "Invalid kelvanto:// URL: unsupported URL version '2' (expected 1)");
    EXPECT_EQ(broken.document_label, "kelvanto://");
    EXPECT_FALSE(broken.print_dialog.searching);  // no search for a link that does not decode
    EXPECT_FALSE(broken.auto_print);

    PrintOnlyApp unparsable = PrintOnlyApp::for_link(link_to(document("### x"), "&noconfirm=1"));
    EXPECT_EQ(unparsable.load_error, "line 1, column 1: heading must use # or ##");
    // With a load error the automatic print is never tried, even with noconfirm.
    UiContext context;
    unparsable.automatic_print(context);
    EXPECT_FALSE(unparsable.auto_print_attempted);
}

TEST_F(PrintOnlyAppTest, AFileGivesItsPathAndDocumentOrTheLoadError) {
    const auto file = dir.write("order.pos", to_pretty_json(document("Hello ${Name}", "Ignored title")));
    PrintOnlyApp app = PrintOnlyApp::for_file(file);
    EXPECT_EQ(app.path, file);
    EXPECT_EQ(app.load_error, std::nullopt);
    EXPECT_EQ(app.title(), "Print \xE2\x80\x94 order.pos");  // a file's name, not its title
    EXPECT_EQ(app.print_dialog.params, (std::vector<TemplateParameter>{{"Name", false}}));
    EXPECT_FALSE(app.auto_print);
    until_searched(app);

    PrintOnlyApp missing = PrintOnlyApp::for_file(dir.path() / "missing.pos");
    ASSERT_TRUE(missing.load_error);
    EXPECT_TRUE(missing.load_error->starts_with("Could not open file: Io(Os { code: 2, kind: NotFound"))
        << *missing.load_error;
    EXPECT_FALSE(missing.print_dialog.searching);
    EXPECT_EQ(missing.title(), "Print \xE2\x80\x94 missing.pos");
}

TEST(PrintOnlyTitle, FallsBackToPrint) {
    PrintOnlyApp app;
    EXPECT_EQ(app.title(), "Print \xE2\x80\x94 Print");
    app.path = "/";
    EXPECT_EQ(app.title(), "Print \xE2\x80\x94 Print");  // no last name component
    app.path = "/tmp/caf\xFF.pos";
    EXPECT_EQ(app.title(), "Print \xE2\x80\x94 caf\xEF\xBF\xBD.pos");
}

TEST(PrintOnlyLayout, PreviewColumnWidth) {
    EXPECT_EQ(print_only_preview_width(500), 280.0f);
    EXPECT_EQ(print_only_preview_width(600), 280.0f);
    EXPECT_EQ(print_only_preview_width(700), 380.0f);
    EXPECT_EQ(print_only_preview_width(704), 384.0f);  // the window at its minimum size
    EXPECT_FLOAT_EQ(print_only_preview_width(944), 519.2f);
    EXPECT_FLOAT_EQ(print_only_preview_width(1000), 550.0f);
}

TEST(PrintOnlyZoom, ChoicesAndFace) {
    std::string labels;
    for (const auto& choice : zoom_choices) labels += std::to_string(choice.percent) + "% ";
    EXPECT_EQ(labels, "50% 75% 100% 125% 150% 200% ");
    for (const auto& choice : zoom_choices) EXPECT_EQ(zoom_label(choice.factor), std::to_string(choice.percent) + "%");
    EXPECT_EQ(zoom_label(1.0f), "100%");
}

// A link with noconfirm prints by itself once the search has ended, to the
// printer the dialog remembers, and only once.
TEST_F(PrintOnlyAppTest, TheAutomaticPrintWaitsForTheSearchAndRunsOnce) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    remember("manual:" + pty.path);
    PrintOnlyApp app = PrintOnlyApp::for_link(link_to(document("Hello\n@cut"), "&noconfirm=1"));
    ASSERT_TRUE(app.auto_print);

    // While the search runs, the print is held back and frames are asked for.
    ASSERT_TRUE(app.print_dialog.searching);
    UiContext waiting;
    app.automatic_print(waiting);
    EXPECT_TRUE(waiting.repaint_requested());
    EXPECT_FALSE(app.auto_print_attempted);

    until_searched(app);
    EXPECT_TRUE(app.print_dialog.manual);
    UiContext context;
    app.automatic_print(context);
    EXPECT_TRUE(app.auto_print_attempted);
    EXPECT_TRUE(app.done);
    const std::string bytes = pty.received(14);
    const auto printed = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(printed->text_lines(), std::vector<std::string>{"Hello"});

    app.done = false;
    app.automatic_print(context);  // never a second time
    EXPECT_FALSE(app.done);
    EXPECT_EQ(pty.drain(), "");
}

TEST_F(PrintOnlyAppTest, AFailedAutomaticPrintLeavesTheDialogOpenAndIsNotRepeated) {
    PrintOnlyApp app = PrintOnlyApp::for_link(link_to(document("Hello"), "&noconfirm=1"));
    app.print_dialog.discover = [] { return DiscoveryResult{std::vector<PrinterEntry>{}}; };
    app.print_dialog.start_discovery();
    until_searched(app);
    UiContext context;
    app.automatic_print(context);
    EXPECT_TRUE(app.auto_print_attempted);
    EXPECT_FALSE(app.done);
    EXPECT_EQ(app.print_dialog.status, "Select a printer");
    app.print_dialog.status.reset();
    app.automatic_print(context);
    EXPECT_EQ(app.print_dialog.status, std::nullopt);
}

// ---------------------------------------------------------------------------------
// kelvanto-bin's print-only window

using namespace std::chrono_literals;

class PrintOnlyWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<testing::VirtualDisplay>(1024, 700);
        if (!display_->running()) GTEST_SKIP() << "no virtual X display (" << display_->error() << ")";
    }

    // Settings under the test's own folder that remember `key` as the last printer.
    void remember(const std::string& key) {
        const EnvGuard env{{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()}};
        AppConfig config;
        config.last_printer_key = key;
        ASSERT_TRUE(save_config(config));
    }

    void start(const std::vector<std::string>& args) {
        const testing::Environment env = testing::window_program_environment(*display_, dir_.path() / "config");
        window_ = std::make_unique<testing::ChildProcess>(KELVANTO_BIN, args, env, dir_.path() / "window.log");
        ASSERT_TRUE(window_->started());
    }

    std::optional<testing::Screenshot> wait_for(const std::function<bool(const testing::Screenshot&)>& ready) {
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (std::chrono::steady_clock::now() < end) {
            if (auto shot = testing::take_screenshot(display_->name()); shot && ready(*shot)) return shot;
            if (!window_->running()) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    void click(const testing::Box& box) {
        const std::string name = display_->name();
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", std::to_string(box.centre_x()),
                                            std::to_string(box.centre_y())}));
        ASSERT_TRUE(testing::xdotool(name, {"mousedown", "1"}));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(testing::xdotool(name, {"mouseup", "1"}));
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", "20", "600"}));  // away from the controls
    }

    std::vector<testing::Box> buttons(const testing::Screenshot& shot) const {
        return testing::find_boxes(shot, testing::BUTTON, 0, 0, 960, 620, 30, 15);
    }

    std::string output() const {
        std::ifstream in(dir_.path() / "window.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The bytes that reached the printer, once the window closed with exit code 0.
    std::vector<std::string> printed_lines_then_exit_0(const Pty& printer) {
        const std::string bytes = printer.received(10, testing::LONG_WAIT);
        const auto exited = window_->wait(testing::LONG_WAIT);
        EXPECT_EQ(exited, 0) << output();
        const std::string all = bytes + printer.drain();
        const auto receipt = testing::read_escpos(std::vector<std::uint8_t>(all.begin(), all.end()));
        EXPECT_TRUE(receipt) << (receipt ? "" : receipt.error());
        return receipt ? receipt->text_lines() : std::vector<std::string>{};
    }

    TempDir dir_;
    std::unique_ptr<testing::VirtualDisplay> display_;
    std::unique_ptr<testing::ChildProcess> window_;
};

// A link that asks for it prints by itself to the remembered printer (a
// pseudo-terminal typed as a manual port, which no search would find) once the
// search has ended, then the window closes and the process ends with 0.
TEST_F(PrintOnlyWindowTest, ALinkWithNoConfirmPrintsByItselfAndTheWindowCloses) {
    const Pty printer;
    ASSERT_FALSE(printer.path.empty());
    remember("manual:" + printer.path);
    start({link_to(document("Thank you!\n@cut", "Lunch"), "&noconfirm=1")});
    EXPECT_EQ(printed_lines_then_exit_0(printer), std::vector<std::string>{"Thank you!"});
}

TEST_F(PrintOnlyWindowTest, ABrokenLinkShowsWhyAndCloseEndsTheProcessWith0) {
    start({"kelvanto://print?v=2&d=x&noconfirm=1"});
    const auto shot = wait_for([&](const testing::Screenshot& s) {
        return testing::red_pixels(s, 0, 0, 960, 620) > 50 && buttons(s).size() == 1;
    });
    ASSERT_TRUE(shot) << "no error view:\n" << output();
    click(buttons(*shot)[0]);  // "Close"
    EXPECT_EQ(window_->wait(testing::LONG_WAIT), 0) << output();
}

// --print FILE: the preview on the left, the dialog on the right; a click on
// "Print" (beside "Refresh", once the search has ended) prints and closes.
TEST_F(PrintOnlyWindowTest, PrintFileShowsThePreviewAndPrintsOnAClick) {
    const Pty printer;
    ASSERT_FALSE(printer.path.empty());
    remember("manual:" + printer.path);
    const auto file = dir_.write("order.pos", to_pretty_json(document("Order 42\n@cut")));
    start({"--print", file.string()});
    const auto shot = wait_for([&](const testing::Screenshot& s) {
        const auto paper = testing::find_boxes(s, testing::PAPER, 0, 0, 500, 620, 100, 50);
        return !paper.empty() && buttons(s).size() == 2;
    });
    ASSERT_TRUE(shot) << "no preview and dialog:\n" << output();
    const auto paper = testing::find_boxes(*shot, testing::PAPER, 0, 0, 500, 620, 100, 50);
    EXPECT_LT(paper[0].right, buttons(*shot)[0].left);  // the preview is left of the dialog
    click(buttons(*shot)[1]);
    EXPECT_EQ(printed_lines_then_exit_0(printer), std::vector<std::string>{"Order 42"});
}

}  // namespace
}  // namespace kelvanto
