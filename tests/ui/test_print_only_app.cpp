// The print-only window: start-up's two ways in, the title, the preview column's
// width, the zoom choices, and the automatic print of a link; then kelvanto-bin
// itself in a real window on a virtual X display, driven with xdotool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "support/env_guard.hpp"
#include "support/escpos_reader.hpp"
#include "support/http_test_server.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/pty.hpp"
#include "support/screen_boxes.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "template/link.hpp"
#include "template/parser.hpp"
#include "ui/config.hpp"
#include "ui/print_only_app.hpp"

namespace kelvanto {
namespace {

using testing::EnvGuard;
using testing::Pty;
using testing::TempDir;
namespace fs = std::filesystem;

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

// A link comes from any web page: neither its preview nor its print may fetch
// an image from this machine. The same document from a file prints it.
TEST_F(PrintOnlyAppTest, ALinksImagesAreNeverFetchedFromThisMachine) {
    std::ifstream in(std::string(KELVANTO_SOURCE_DIR) + "/tests/fixtures/images/quadrants.png", std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(png.empty());
    test::HttpTestServer server([&](const std::string&) { return test::HttpReply::ok(png, "image/png"); });
    const std::string path = "/admin?delete=1";
    const std::string url = server.url(path);
    const std::string refused = "download " + url +
                                ": refused to connect to 127.0.0.1, a loopback address: a document from a link may "
                                "not fetch from this machine or its local link";
    const PosFile doc = document("@image " + url + "\nHello");
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    remember("manual:" + pty.path);

    PrintOnlyApp link = PrintOnlyApp::for_link(link_to(doc));
    EXPECT_TRUE(link.preview.cache.wakes_host());  // the cache made for the rule still wakes the window
    const auto blocks = parse_template(link.body);
    ASSERT_TRUE(blocks);
    std::vector<PreviewLine> lines;
    for (int frame = 0; frame < 4000 && (lines.empty() || link.preview.cache.loading()); ++frame) {
        lines = build_preview_lines(*blocks, link.metadata, std::nullopt, {}, link.preview.cache);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], PreviewLine(preview_line::Message{refused, Align::Left}));
    until_searched(link);
    EXPECT_FALSE(link.print_dialog.print(link.body, link.metadata, link.path));  // what Print and the automatic print do
    EXPECT_EQ(link.print_dialog.status, "Image(\"" + refused + "\")");
    EXPECT_EQ(pty.drain(), "");
    EXPECT_EQ(server.requests(path), 0);

    PrintOnlyApp file = PrintOnlyApp::for_file(dir.write("order.pos", to_pretty_json(doc)));
    until_searched(file);
    ASSERT_TRUE(file.print_dialog.print(file.body, file.metadata, file.path)) << file.print_dialog.status.value_or("");
    EXPECT_EQ(server.requests(path), 1);
    EXPECT_FALSE(pty.received(14).empty());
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
    // Nor before the window was drawn once: the receipt shows while the print runs.
    UiContext unpainted;
    app.automatic_print(unpainted);
    EXPECT_TRUE(unpainted.repaint_requested());
    EXPECT_FALSE(app.auto_print_attempted);

    app.painted = true;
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
    remember("serial:/dev/kelvanto-test-gone");
    PrintOnlyApp app = PrintOnlyApp::for_link(link_to(document("Hello"), "&noconfirm=1"));
    // The remembered port is found, but cannot be opened.
    app.print_dialog.discover = [] {
        return DiscoveryResult{std::vector<PrinterEntry>{
            {"serial:/dev/kelvanto-test-gone", "gone", printer_target::SerialDevice{"/dev/kelvanto-test-gone"}}}};
    };
    app.print_dialog.start_discovery();
    until_searched(app);
    ASSERT_TRUE(app.print_dialog.choice_remembered);
    app.painted = true;
    UiContext context;
    app.automatic_print(context);
    EXPECT_TRUE(app.auto_print_attempted);
    EXPECT_FALSE(app.done);
    ASSERT_TRUE(app.print_dialog.status);
    EXPECT_TRUE(app.print_dialog.status->starts_with("Serial(") || app.print_dialog.status->starts_with("Open("))
        << *app.print_dialog.status;
    app.print_dialog.status.reset();
    app.automatic_print(context);
    EXPECT_EQ(app.print_dialog.status, std::nullopt);
}

// A link is anyone's: when the printer printed to last is not found (or none was
// ever printed to), the search's first printer is selected, but the link's bytes
// go there only when the user presses Print, which the status line says.
TEST_F(PrintOnlyAppTest, ALinkPrintsByItselfOnlyToTheRememberedPrinter) {
    Pty stranger;
    ASSERT_FALSE(stranger.path.empty());
    const PrinterEntry found{"serial:" + stranger.path, "Bluetooth port", printer_target::SerialDevice{stranger.path}};
    struct Case {
        const char* what;
        std::optional<std::string> remembered;
        bool prints_by_itself;
        std::optional<std::string> status;
    };
    const std::string choose = ". Choose a printer and press Print.";
    const std::string why = "Not printed yet: a link prints by itself only to the printer used last, ";
    const Case cases[] = {
        {"the last printer is gone", "usb:0416:5011", false, why + "which was not found" + choose},
        {"nothing printed yet", std::nullopt, false, why + "and none has been used yet" + choose},
        {"a remembered manual port that is empty", "manual:", false, why + "which was not found" + choose},
        {"the last printer is the one found", "serial:" + stranger.path, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::remove(config_path(), ignored);
        if (c.remembered) remember(*c.remembered);
        PrintOnlyApp app = PrintOnlyApp::for_link(link_to(document("Order 7\n@cut"), "&noconfirm=1"));
        app.print_dialog.discover = [&] { return DiscoveryResult{std::vector<PrinterEntry>{found}}; };
        app.print_dialog.start_discovery();
        until_searched(app);
        EXPECT_EQ(app.print_dialog.selected, 0u);
        app.painted = true;
        UiContext context;
        app.automatic_print(context);
        EXPECT_TRUE(app.auto_print_attempted);
        EXPECT_EQ(app.done, c.prints_by_itself);
        EXPECT_EQ(app.print_dialog.status, c.status);
        if (!c.prints_by_itself) {
            EXPECT_EQ(stranger.drain(), "");
            ASSERT_TRUE(app.print_dialog.print(app.body, app.metadata, app.path));  // the user's Print
            EXPECT_EQ(app.print_dialog.status, std::nullopt);
        }
        const std::string bytes = stranger.received(10);
        const auto printed = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        ASSERT_TRUE(printed) << printed.error();
        EXPECT_EQ(printed->text_lines(), std::vector<std::string>{"Order 7"});
        stranger.drain();
    }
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

    void xdo(const std::vector<std::string>& args) { ASSERT_TRUE(testing::xdotool(display_->name(), args)); }

    std::vector<testing::Box> fields(const testing::Screenshot& shot, int x0 = 0, int x1 = 960) const {
        return testing::find_boxes(shot, testing::FIELD, x0, 0, x1, 620, 12, 12);
    }

    std::optional<testing::Screenshot> wait_for(const std::function<bool(const testing::Screenshot&)>& ready,
                                                std::chrono::milliseconds within = testing::LONG_WAIT) {
        return testing::wait_for_screen(display_->name(), ready, window_.get(), within);
    }

    // Then the mouse rests at `rest`, away from the controls (inside the window: a
    // pointer that leaves it at once may take the click with it).
    void click(const testing::Box& box, std::pair<int, int> rest = {20, 600}) {
        const std::string name = display_->name();
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", std::to_string(box.centre_x()),
                                            std::to_string(box.centre_y())}));
        ASSERT_TRUE(testing::xdotool(name, {"mousedown", "1"}));
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(testing::xdotool(name, {"mouseup", "1"}));
        ASSERT_TRUE(testing::xdotool(name, {"mousemove", "--sync", std::to_string(rest.first),
                                            std::to_string(rest.second)}));
    }

    std::vector<testing::Box> buttons(const testing::Screenshot& shot) const {
        return testing::find_boxes(shot, testing::BUTTON, 0, 0, 960, 620, 30, 15);
    }

    std::string output() const { return testing::file_text(dir_.path() / "window.log"); }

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

// While a picture downloads the window idles, drawing no frames, and the
// picture's arrival wakes it without any input.
TEST_F(PrintOnlyWindowTest, WhileAPictureDownloadsTheWindowIdlesUntilItArrives) {
    std::atomic<bool> release = false;
    const std::string black = testing::make_pgm(200, 100, std::vector<std::uint8_t>(200 * 100, 0));
    test::HttpTestServer server([&](const std::string&) {
        for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(50ms);
        return test::HttpReply::ok(black, "image/x-portable-graymap");
    });
    const auto file = dir_.write("logo.pos", to_pretty_json(document("@image " + server.url("/logo.pgm"))));
    start({"--print", file.string()});
    auto dark_pixels = [](const testing::Screenshot& s, const testing::Box& paper) {
        int n = 0;
        for (int y = paper.top; y <= paper.bottom; ++y)
            for (int x = paper.left; x <= paper.right; ++x) n += s.at(x, y) == testing::Rgb{0, 0, 0};
        return n;
    };
    auto paper_of = [](const testing::Screenshot& s) {
        return testing::find_boxes(s, testing::PAPER, 0, 0, 500, 620, 100, 50);
    };
    const auto waiting = wait_for([&](const testing::Screenshot& s) {
        const auto paper = paper_of(s);
        return !paper.empty() && testing::red_pixels(s, paper[0].left, paper[0].top, paper[0].right, paper[0].bottom) > 20 &&
               buttons(s).size() == 2;
    });
    ASSERT_TRUE(waiting) << "no preview saying it loads:\n" << output();
    EXPECT_EQ(dark_pixels(*waiting, paper_of(*waiting)[0]), 0);

    // Drawing a frame every frame took about half a core here (1.6 s of these 3 s);
    // an idle window takes next to nothing (10 to 20 ms).
    const auto before = testing::cpu_time_of(window_->pid());
    std::this_thread::sleep_for(3s);
    const auto used = testing::cpu_time_of(window_->pid()) - before;
    EXPECT_LT(used, 500ms) << "CPU time while waiting for 3 s";

    release = true;
    const auto shown = wait_for([&](const testing::Screenshot& s) {
        const auto paper = paper_of(s);
        return !paper.empty() && dark_pixels(s, paper[0]) > 2000;
    });
    ASSERT_TRUE(shown) << "the picture never showed:\n" << output();
    const auto paper = paper_of(*shown)[0];
    EXPECT_EQ(testing::red_pixels(*shown, paper.left, paper.top, paper.right, paper.bottom), 0);
}

// Messages quoting 20,000 characters (a template error of a link, of a file, and of
// a link opened through the desktop's xdg-open and kelvanto-launcher) are shown
// cut short: the window stays and its "Close" answers.
TEST_F(PrintOnlyWindowTest, ALongErrorShowsAndCloseAnswers) {
    const PosFile long_error = document("@" + std::string(20000, 'x'));
    const auto file = dir_.write("long.pos", to_pretty_json(long_error));
    const auto error_view = [&](const testing::Screenshot& s) {
        return testing::red_pixels(s, 0, 0, 960, 620) > 50 && buttons(s).size() == 1;
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{link_to(long_error)},
                                                 std::vector<std::string>{"--print", file.string()}}) {
        SCOPED_TRACE(args.front());
        start(args);
        const auto shot = wait_for(error_view);
        ASSERT_TRUE(shot) << "no error view:\n" << output();
        click(buttons(*shot)[0]);  // "Close"
        EXPECT_EQ(window_->wait(testing::LONG_WAIT), 0) << output();
    }

    // The desktop's way: xdg-open hands the link to the registered kelvanto-launcher
    // (a copy, so that the program beside it is ours), which starts kelvanto-bin.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(KELVANTO_LAUNCHER, bin / "kelvanto-launcher");
    fs::create_symlink(KELVANTO_BIN, bin / "kelvanto-bin");
    fs::create_directories(dir_.path() / "data" / "applications");
    dir_.write("data/applications/kelvanto.desktop",
               "[Desktop Entry]\nType=Application\nName=kelvanto\nExec=" + (bin / "kelvanto-launcher").string() +
                   " --open-event %U\nMimeType=x-scheme-handler/kelvanto;\n");
    fs::create_directories(dir_.path() / "config");
    dir_.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/kelvanto=kelvanto.desktop\n");
    testing::Environment env = testing::window_program_environment(*display_, dir_.path() / "config");
    env.emplace_back("XDG_DATA_HOME", (dir_.path() / "data").string());
    env.emplace_back("XDG_DATA_DIRS", (dir_.path() / "data").string());
    // The window started for the link keeps xdg-open's output open: it goes to a file,
    // so that waiting for xdg-open does not wait for the window.
    const fs::path log = dir_.path() / "xdg-open.log";
    const auto opened = testing::run_command({"sh", "-c", "exec xdg-open \"$1\" >\"$2\" 2>&1", "sh",
                                              link_to(long_error), log.string()},
                                             env, testing::LONG_WAIT);
    ASSERT_TRUE(opened.finished && opened.exit_code == 0) << testing::file_text(log);
    // Started by the desktop: no process of ours to watch while waiting.
    const auto shot = testing::wait_for_screen(display_->name(), error_view);
    ASSERT_TRUE(shot) << "no error view through xdg-open";
    const auto window = testing::run_command({"xdotool", "search", "--name", "^Print"}, display_->environment());
    ASSERT_EQ(window.exit_code, 0);
    click(buttons(*shot)[0]);
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        std::this_thread::sleep_for(50ms);
        closed = testing::run_command({"xdotool", "search", "--name", "^Print"}, display_->environment()).exit_code != 0;
    }
    EXPECT_TRUE(closed) << "the window opened through xdg-open did not close";
}

// A status quoting a 20,000-character image path, a 17,000-character port remembered
// from an earlier print and the same pasted into a parameter: the window stays and
// answers.
TEST_F(PrintOnlyWindowTest, ALongStatusAndLongFieldsKeepTheWindowAnswering) {
    remember("manual:/dev/" + std::string(17000, 'p'));
    const auto file =
        dir_.write("image.pos", to_pretty_json(document("@image /nonexistent/" + std::string(20000, 'x') + "\n${Name}\n@cut")));
    start({"--print", file.string()});
    // Refresh and Print side by side (the search has ended); the Name field, the
    // manual-entry check box and the port field.
    const auto ready = [&](const testing::Screenshot& s) {
        const auto b = buttons(s);
        return b.size() == 2 && b[0].top == b[1].top && fields(s, 530).size() == 3;
    };
    auto shot = wait_for(ready);
    ASSERT_TRUE(shot) << "no dialog with a remembered port:\n" << output();

    const auto copied = testing::run_command(
        {"sh", "-c", "head -c 17000 /dev/zero | tr '\\0' n | xclip -selection clipboard >/dev/null 2>&1"},
        display_->environment());
    ASSERT_TRUE(copied.finished && copied.exit_code == 0);
    click(fields(*shot, 530)[0]);
    xdo({"key", "ctrl+v"});
    shot = wait_for(ready);
    ASSERT_TRUE(shot) << output();
    click(buttons(*shot)[1]);  // Print: the image cannot be read
    shot = wait_for([&](const testing::Screenshot& s) { return testing::red_pixels(s, 530, 0, 960, 620) > 50; });
    ASSERT_TRUE(shot) << "no status:\n" << output();
    // The status, longer than the column is high, is scrolled into view from its
    // start; the wheel brings the controls back.
    xdo({"mousemove", "--sync", "700", "300"});
    xdo({"click", "--repeat", "40", "--delay", "20", "4"});
    shot = wait_for([&](const testing::Screenshot& s) { return fields(s, 530).size() == 3; });
    ASSERT_TRUE(shot) << "the controls did not scroll back:\n" << output();
    const auto boxes = fields(*shot, 530);
    click(boxes[1]);  // manual entry off: the port field goes
    EXPECT_TRUE(wait_for([&](const testing::Screenshot& s) { return fields(s, 530).size() == 2; })) << output();
    EXPECT_TRUE(window_->running());
}

// At the window's smallest size a status that would end below the controls is
// scrolled into view.
TEST_F(PrintOnlyWindowTest, AtTheSmallestSizeTheStatusOfAFailedPrintComesIntoView) {
    // Check boxes fill the parameter area and need no value; the image fails.
    std::string body = "Order\n";
    for (int i = 0; i < 9; ++i) body += "$[Paid" + std::to_string(i) + "]\n";
    std::string folders;
    for (int i = 0; i < 30; ++i) folders += "folder-name/";
    body += "@image /nonexistent/" + folders + "logo.png\n@cut\n";
    remember("manual:/dev/kelvanto-test-no-such-port");
    const auto file = dir_.write("small.pos", to_pretty_json(document(body)));
    start({"--print", file.string()});
    ASSERT_TRUE(wait_for([&](const testing::Screenshot& s) { return buttons(s).size() >= 2; })) << output();
    xdo({"search", "--name", "^Print", "windowsize", "720", "420"});
    const auto before = wait_for([&](const testing::Screenshot& s) {
        // Laid out again at the new size, not the old frame cut off at it: the port
        // field ends inside the window's margin. Then Refresh and Print are where
        // the click goes.
        const auto port = fields(s, 400, 720);
        return s.at(900, 300) == testing::Rgb{0, 0, 0} && s.at(700, 300) != testing::Rgb{0, 0, 0} &&
               !port.empty() && port.back().right < 715 && buttons(s).size() == 2 && buttons(s)[1].right < 720;
    });
    ASSERT_TRUE(before) << output();
    const testing::Box print = buttons(*before)[1];
    ASSERT_EQ(testing::red_pixels(*before, 400, 0, 720, 420), 0);
    const auto status_shown = [](const testing::Screenshot& s) { return testing::red_pixels(s, 400, 0, 720, 420) > 50; };
    std::optional<testing::Screenshot> after;
    // A click right after the resize may reach the window before it has taken its
    // new size in: pressed again until the status shows.
    for (int attempt = 0; attempt < 3 && !after; ++attempt) {
        click(print, {20, 400});
        after = wait_for(status_shown, 20s);
    }
    ASSERT_TRUE(after) << output();
    // Then the column scrolls: the status ends in view, the buttons move up or out.
    const auto scrolled = wait_for([&](const testing::Screenshot& s) {
        const auto moved = buttons(s);
        return status_shown(s) && (moved.size() < 2 || moved[1].top < print.top);
    });
    ASSERT_TRUE(scrolled) << "the status was not scrolled into view:\n" << output();
    int last_red_row = 0;
    for (int y = 0; y < 420; ++y) {
        if (testing::red_pixels(*scrolled, 400, y, 720, y + 1) > 0) last_red_row = y;
    }
    EXPECT_LT(last_red_row, 410);
}

// A link that prints by itself first shows the receipt. Its image here is on this
// machine, which a link's document may not fetch from: the preview and the print
// both refuse it without a request, nothing is printed, and the window stays with
// the print's status.
TEST_F(PrintOnlyWindowTest, ANoConfirmLinkWhoseImageIsRefusedShowsTheReceiptAndTheStatus) {
    const Pty printer;
    ASSERT_FALSE(printer.path.empty());
    remember("manual:" + printer.path);
    test::HttpTestServer server([](const std::string&) { return test::HttpReply::stalled(); });
    start({link_to(document("@image " + server.url("/logo.png") + "\nThank you!\n@cut", "Lunch"), "&noconfirm=1")});
    const auto shot = wait_for([&](const testing::Screenshot& s) {
        return !testing::find_boxes(s, testing::PAPER, 0, 0, 500, 620, 100, 50).empty() && buttons(s).size() == 2;
    });
    ASSERT_TRUE(shot) << "the window was not drawn:\n" << output();
    EXPECT_TRUE(wait_for([&](const testing::Screenshot& s) { return testing::red_pixels(s, 530, 0, 960, 620) > 50; }))
        << output();
    EXPECT_EQ(server.requests("/logo.png"), 0);
    EXPECT_EQ(printer.drain(), "");
    EXPECT_TRUE(window_->running());
}

// Closing the window while pictures decode ends the process at once. Four
// pictures of a link-free document, each a 16384 x 16384 progressive JPEG whose
// scans keep libjpeg busy for seconds (until its bound on work refuses it), and
// whose coefficients take so much of the decode budget that the preview's
// workers decode them one at a time, the others waiting for room. Without their
// decodes and waits given up, the process ran on for the whole exit wait (10 s)
// after its window went, and ended with a decode still under way.
TEST_F(PrintOnlyWindowTest, ClosingTheWindowWhilePicturesDecodeEndsTheProcessAtOnce) {
    const std::string slow = testing::refined_progressive_jpeg(16384, 13);
    test::HttpTestServer server([&](const std::string&) { return test::HttpReply::ok(slow, "image/jpeg"); });
    std::string body;
    for (const char* name : {"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}) body += "@image " + server.url(name) + "\n";
    const auto file = dir_.write("pictures.pos", to_pretty_json(document(body)));
    start({"--print", file.string()});
    // Every picture has arrived (their sizes were read first), and decoding has
    // gone on for a while: a second of CPU time past the downloads.
    const auto all_asked = [&] {
        return server.requests("/a.jpg") + server.requests("/b.jpg") + server.requests("/c.jpg") +
               server.requests("/d.jpg") == 4;
    };
    for (auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT; !all_asked();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the pictures were never fetched:\n" << output();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(testing::wait_for_cpu_time(window_->pid(), 1s, testing::LONG_WAIT)) << "nothing was decoded:\n" << output();
    ASSERT_TRUE(window_->running());
    const auto closed = testing::close_and_wait(display_->name(), *window_, testing::LONG_WAIT);
    EXPECT_EQ(closed.status, 0) << output();
    // A tenth of a second in a Release build. The bound is set against the
    // failure, the 10 s exit wait it used to run into, not against the machine.
    EXPECT_LT(closed.after, 8s) << "the process ran on for " << closed.seconds() << " s\n" << output();
}

// The same with pictures of the document's own folder: the window shows the
// receipt, its pictures loading, before any is decoded, and closing it while they
// decode ends the process at once. It used to decode them all (about 2 s each
// here, in a Release build) before its first frame, and again before it ended.
TEST_F(PrintOnlyWindowTest, LocalPicturesLoadBehindTheReceiptAndClosingEndsTheProcessAtOnce) {
    const std::string slow = testing::refined_progressive_jpeg(16384, 4);
    std::string body = "Order 42\n";
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
        dir_.write(name, slow);
        body += std::string("@image ") + name + "\n";
    }
    start({"--print", dir_.write("pictures.pos", to_pretty_json(document(body + "@cut"))).string()});
    const auto loading = wait_for([&](const testing::Screenshot& s) {
        const auto paper = testing::find_boxes(s, testing::PAPER, 0, 0, 500, 620, 100, 50);
        return !paper.empty() &&
               testing::red_pixels(s, paper[0].left, paper[0].top, paper[0].right + 1, paper[0].bottom + 1) > 20;
    });
    ASSERT_TRUE(loading) << "no receipt with its pictures loading:\n" << output();
    ASSERT_TRUE(testing::wait_for_cpu_time(window_->pid(), 1s, testing::LONG_WAIT)) << "nothing was decoded:\n" << output();
    const auto closed = testing::close_and_wait(display_->name(), *window_, testing::LONG_WAIT);
    EXPECT_EQ(closed.status, 0) << output();
    // Set against the decodes in hand it used to wait for (four of about 2 s each
    // in a Release build, several times that under the sanitizers).
    EXPECT_LT(closed.after, 8s) << "the process ran on for " << closed.seconds() << " s\n" << output();
}

}  // namespace
}  // namespace kelvanto
