// The designer's state without a window: the title, the missing-cut warning, the
// preview's width label, the shortcuts, the document commands through a stand-in
// file dialog and real files, the settings tab's save, insertion and completion.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "base/file_io.hpp"
#include "support/dialog_script.hpp"
#include "support/env_guard.hpp"
#include "support/escpos_reader.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/headless_ui.hpp"
#include "support/pty.hpp"
#include "support/screen_boxes.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"
#include "template/document.hpp"
#include "ui/config.hpp"
#include "ui/designer_app.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;
using testing::EnvGuard;
using testing::TempDir;

std::string contents(const fs::path& path) {
    auto text = read_whole_file(path);
    return text ? *text : "<unreadable>";
}

PosFile sample_document(std::string body = "# Cafe\n${Total}\n@cut\n") {
    PosFile file;
    file.metadata = PosMetadata{.title = "Cafe", .page_width_mm = 58.0f, .chars_per_line = 32, .codepage = "CP437"};
    file.body = std::move(body);
    return file;
}

// A key pressed in this frame, with the modifiers held now.
FrameInput pressing(std::vector<Key> keys, Modifiers held = {}) {
    std::vector<InputEvent> events;
    for (const Key key : keys) events.emplace_back(KeyEvent{.key = key, .action = KeyAction::Press, .modifiers = held});
    return FrameInput(std::move(events), held);
}

constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers CTRL_SHIFT{.shift = true, .ctrl = true};

// Every test has a settings folder and a file dialog of its own.
class DesignerTest : public ::testing::Test {
protected:
    DesignerTest() : env_{{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()}, {"KELVANTO_FILE_DIALOG", nullptr}} {}

    // The file dialog answers `answer` from now on (exit status 1: cancelled).
    const DialogScript& dialog_answers(const std::string& answer, int exit_code = 0) {
        script_.emplace(dir_.path(), answer, exit_code);
        setenv("KELVANTO_FILE_DIALOG", script_->program.c_str(), 1);
        return *script_;
    }

    TempDir dir_;
    EnvGuard env_;
    std::optional<DialogScript> script_;
};

// ---- Title, warning, labels ----

TEST(DesignerTitle, NamesTheFileElseTheTitleElseUntitled) {
    const PosMetadata untitled;
    PosMetadata titled;
    titled.title = "Lunch menu";
    PosMetadata empty_title;
    empty_title.title = "";
    struct Case {
        std::optional<fs::path> path;
        PosMetadata metadata;
        bool dirty;
        std::string title;
    };
    const std::vector<Case> cases{
        {std::nullopt, untitled, false, "Untitled \xE2\x80\x94 kelvanto"},
        {std::nullopt, untitled, true, "* Untitled \xE2\x80\x94 kelvanto"},
        {std::nullopt, titled, false, "Lunch menu \xE2\x80\x94 kelvanto"},
        {std::nullopt, empty_title, false, " \xE2\x80\x94 kelvanto"},
        {fs::path("/home/ann/receipts/receipt.pos"), titled, false, "receipt.pos \xE2\x80\x94 kelvanto"},
        {fs::path("receipt.pos"), titled, true, "* receipt.pos \xE2\x80\x94 kelvanto"},
        {fs::path("/tmp/caf\xE9.pos"), titled, false, "caf\xEF\xBF\xBD.pos \xE2\x80\x94 kelvanto"},
        {fs::path("/tmp/receipts/"), untitled, false, "receipts \xE2\x80\x94 kelvanto"},
        {fs::path("/tmp/receipts/.."), titled, false, "Lunch menu \xE2\x80\x94 kelvanto"},
        {fs::path("/"), untitled, false, "Untitled \xE2\x80\x94 kelvanto"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_title(c.path, c.metadata, c.dirty), c.title) << (c.path ? c.path->string() : "(no path)");
    }
}

TEST(DesignerTabBar, WarnsUnlessTheLastBlockBeforeFeedsIsACut) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", true},
        {"\n\n\n", true},                 // only feeds
        {"Thanks\n@feed 3\n", true},
        {"@cut", false},
        {"Thanks\n@cut\n\n\n\n", false},  // blank lines after the cut
        {"Thanks\n@cut\n@feed 2\n", false},
        {"@cut\nThanks\n", true},
        {"@barcode\n", false},            // does not parse: no warning
    };
    for (const auto& [body, warns] : cases) EXPECT_EQ(missing_cut_warning(body), warns) << body;
}

TEST(DesignerPreview, PageWidthLabelRoundsTiesToEven) {
    const std::vector<std::pair<float, std::string>> cases{
        {80.0f, "Page width: 80 mm"}, {57.5f, "Page width: 58 mm"}, {58.5f, "Page width: 58 mm"},
        {79.6f, "Page width: 80 mm"}, {40.4f, "Page width: 40 mm"},
    };
    for (const auto& [width, label] : cases) EXPECT_EQ(page_width_label(width), label);
}

// A zoom typed into the slider after Ctrl+click on it stays within what the
// preview draws, and the slider shows that.
TEST(DesignerPreview, AZoomTypedIntoTheSliderStaysWithinAQuarterAndFour) {
    const std::vector<std::pair<std::u32string, float>> cases{
        {U"1e40", 4.0f}, {U"-5", 0.25f}, {U"0", 0.25f}, {U"2.5", 2.5f}, {U"4.5", 4.0f},
    };
    for (const auto& [typed, zoom] : cases) {
        SCOPED_TRACE(zoom);
        testing::HeadlessUi toolkit;
        DesignerApp app;
        ImVec2 button;  // the "100%" button's top left, just right of the slider
        const auto row = [&](Ui& ui) {
            ui.central_panel([&] {
                preview_controls_row(app);
                button = ImGui::GetItemRectMin();
            });
        };
        InputQueue queue;
        toolkit.frames(queue, row);
        queue.push(KeyEvent{.key = Key::LeftControl, .action = KeyAction::Press, .modifiers = {}});
        testing::push_click(queue, button.x - 20, button.y + 8);
        queue.push(KeyEvent{.key = Key::LeftControl, .action = KeyAction::Release, .modifiers = {}});
        for (const char32_t c : typed) queue.push(TextEvent{c});
        testing::push_key(queue, Key::Enter);
        toolkit.frames(queue, row);
        EXPECT_EQ(app.zoom, zoom);
    }
}

TEST(DesignerToolbar, APageWidthOutsideTheFieldsRangeBecomesTheNearerBound) {
    struct Case {
        float width;
        float kept;
        bool changed;
    };
    for (const Case& c : {Case{200.0f, 120.0f, true}, Case{12.5f, 40.0f, true}, Case{80.0f, 80.0f, false},
                          Case{40.0f, 40.0f, false}, Case{120.0f, 120.0f, false}}) {
        float width = c.width;
        EXPECT_EQ(keep_page_width_in_range(width), c.changed) << c.width;
        EXPECT_EQ(width, c.kept) << c.width;
    }
}

TEST(DesignerEditor, RowsFitTheHeightBetweenEightAndFiveHundred) {
    struct Case {
        float height;
        float row;
        std::size_t rows;
    };
    for (const Case& c : {Case{300, 15, 20}, Case{299, 15, 19}, Case{60, 15, 8}, Case{-40, 15, 8},
                          Case{1e9f, 15, 500}, Case{50, 0.25f, 50}, Case{50, 0, 50}}) {
        EXPECT_EQ(editor_rows(c.height, c.row), c.rows) << c.height << " / " << c.row;
    }
}

// ---- A new document and opening one ----

TEST_F(DesignerTest, ANewDocumentTakesTheDefaultWidthFromTheSettingsFile) {
    AppConfig settings;
    settings.default_page_width_mm = 58.0f;
    ASSERT_TRUE(save_config(settings).has_value());
    const DesignerApp app = DesignerApp::new_document();
    EXPECT_EQ(app.metadata, (PosMetadata{.title = std::nullopt, .page_width_mm = 58.0f, .chars_per_line = std::nullopt,
                                         .codepage = "CP437"}));
    EXPECT_EQ(app.body, "");
    EXPECT_EQ(app.history.limit, UNDO_LIMIT);
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(app.path, std::nullopt);
    EXPECT_EQ(app.zoom, 1.0f);
    EXPECT_EQ(app.tab, AppTab::Design);
    EXPECT_EQ(window_title(app.path, app.metadata, app.dirty), "Untitled \xE2\x80\x94 kelvanto");
}

TEST_F(DesignerTest, OpenReplacesTheDocumentAndEmptiesUndoButKeepsTheTypedValues) {
    const fs::path file = dir_.path() / "receipt.pos";
    ASSERT_TRUE(replace_file(file, to_pretty_json(sample_document())).has_value());
    DesignerApp app = DesignerApp::new_document();
    app.body = "old";
    app.history.push("older");
    app.dirty = true;
    app.status = "Save failed: earlier";
    app.zoom = 2.0f;
    app.tab = AppTab::Settings;
    app.print_dialog.values["Total"] = "9.50";
    dialog_answers(file.string());

    app.open_file();
    EXPECT_EQ(app.body, sample_document().body);
    EXPECT_EQ(app.metadata, sample_document().metadata);
    EXPECT_EQ(app.path, file);
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(app.status, std::nullopt);
    EXPECT_TRUE(app.history.undo.empty());
    EXPECT_TRUE(app.history.redo.empty());
    EXPECT_EQ(app.zoom, 2.0f);
    EXPECT_EQ(app.tab, AppTab::Settings);
    EXPECT_EQ(app.print_dialog.values.at("Total"), "9.50");
    EXPECT_EQ(window_title(app.path, app.metadata, app.dirty), "receipt.pos \xE2\x80\x94 kelvanto");
    EXPECT_EQ(script_->calls().size(), 1u);
}

TEST_F(DesignerTest, AFileThatDoesNotOpenLeavesTheDocumentAsItWas) {
    PosFile version2 = sample_document();
    version2.version = 2;
    const fs::path v2 = dir_.path() / "v2.pos";
    ASSERT_TRUE(replace_file(v2, to_compact_json(version2)).has_value());
    struct Case {
        std::string answer;
        std::string status;
    };
    const std::vector<Case> cases{
        {v2.string(), "Open failed: UnsupportedVersion(2)"},
        {(dir_.path() / "missing.pos").string(),
         "Open failed: Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
    };
    for (const Case& c : cases) {
        DesignerApp app = DesignerApp::new_document();
        app.body = "mine";
        app.path = dir_.path() / "mine.pos";
        app.dirty = true;
        dialog_answers(c.answer);
        app.open_file();
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.body, "mine");
        EXPECT_EQ(app.path, dir_.path() / "mine.pos");
        EXPECT_TRUE(app.dirty);
    }
}

TEST_F(DesignerTest, CancelledDialogsChangeNothing) {
    DesignerApp app = DesignerApp::new_document();
    app.body = "Hello";
    app.dirty = true;
    const DialogScript& script = dialog_answers("", 1);
    app.open_file();
    app.save_file();
    app.save_file_as();
    EXPECT_EQ(app.body, "Hello");
    EXPECT_EQ(app.path, std::nullopt);
    EXPECT_TRUE(app.dirty);
    EXPECT_EQ(app.status, std::nullopt);
    ASSERT_EQ(script.calls().size(), 3u);
    // Save on a new document asks with the save dialog that suggests document.pos.
    EXPECT_TRUE(std::ranges::find(script.calls()[1], "--filename=document.pos") != script.calls()[1].end());
}

TEST_F(DesignerTest, AMissingFileDialogIsShownInTheRedLine) {
    setenv("KELVANTO_FILE_DIALOG", "kelvanto-no-such-dialog", 1);
    DesignerApp app = DesignerApp::new_document();
    app.open_file();
    EXPECT_EQ(app.status, "Open failed: cannot start the file dialog kelvanto-no-such-dialog: "
                          "No such file or directory (os error 2)");
    app.save_file();
    EXPECT_EQ(app.status, "Save failed: cannot start the file dialog kelvanto-no-such-dialog: "
                          "No such file or directory (os error 2)");
}

// ---- Saving ----

TEST_F(DesignerTest, SaveAsThenSaveWritesTheDocumentThatReadsBackEqual) {
    DesignerApp app = DesignerApp::new_document();
    apply_document(app, dir_.path() / "first.pos", sample_document());
    app.body += "Thanks\n";
    app.dirty = true;
    const fs::path chosen = dir_.path() / "receipt.pos";
    const DialogScript& script = dialog_answers(chosen.string());

    app.save_file_as();
    ASSERT_EQ(app.status, std::nullopt);
    EXPECT_EQ(app.path, chosen);
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(window_title(app.path, app.metadata, app.dirty), "receipt.pos \xE2\x80\x94 kelvanto");
    // Save As suggests document.pos also for a document that has a path.
    ASSERT_EQ(script.calls().size(), 1u);
    EXPECT_TRUE(std::ranges::find(script.calls()[0], "--filename=document.pos") != script.calls()[0].end());

    const auto loaded = load_pos_file(chosen);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->body, app.body);
    EXPECT_EQ(loaded->metadata, app.metadata);
    EXPECT_EQ(contents(chosen), to_pretty_json(PosFile{.version = 1, .metadata = app.metadata, .body = app.body}));

    // A later Save writes there without asking, also with nothing changed.
    fs::remove(chosen);
    app.save_file();
    EXPECT_TRUE(fs::exists(chosen));
    EXPECT_EQ(script.calls().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_.path() / "first.pos"));
}

TEST_F(DesignerTest, ANewFileGetsReadAndWriteLessTheMaskAnExistingOneKeepsItsPermissions) {
    DesignerApp app = DesignerApp::new_document();
    app.body = "@cut\n";
    const mode_t old_mask = umask(027);
    write_pos_file(app, dir_.path() / "new.pos");
    umask(old_mask);
    EXPECT_EQ(fs::status(dir_.path() / "new.pos").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path kept = dir_.path() / "kept.pos";
    ASSERT_TRUE(replace_file(kept, "old").has_value());
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    write_pos_file(app, kept);
    EXPECT_EQ(app.status, std::nullopt);
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

TEST_F(DesignerTest, SavingThroughASymbolicLinkReplacesTheFileItPointsTo) {
    const fs::path real = dir_.path() / "real.pos";
    const fs::path link = dir_.path() / "link.pos";
    ASSERT_TRUE(replace_file(real, "old").has_value());
    fs::create_symlink(real, link);
    DesignerApp app = DesignerApp::new_document();
    app.body = "Hello\n@cut\n";
    write_pos_file(app, link);
    ASSERT_EQ(app.status, std::nullopt);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(app.path, link);
    const auto loaded = load_pos_file(real);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->body, "Hello\n@cut\n");
}

// Runs `save` in a child process with the limits `restrict` sets (root passes every
// permission check, so the child drops to an unprivileged user where it must) and
// gives back the status line it ended with.
std::string status_in_child(const std::function<void()>& restrict, const std::function<std::string()>& save) {
    int ends[2];
    if (pipe(ends) != 0) return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        restrict();
        const std::string status = save();
        const ssize_t written = write(ends[1], status.data(), status.size());
        _exit(written == static_cast<ssize_t>(status.size()) ? 0 : 1);
    }
    close(ends[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return out;
}

TEST_F(DesignerTest, AFolderWithoutWritePermissionShowsTheIoErrorAndKeepsTheDocumentDirty) {
    const fs::path folder = dir_.path() / "locked";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const std::string status = status_in_child(
        [] {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        },
        [&] {
            DesignerApp app = DesignerApp::new_document();
            app.body = "Hello";
            app.dirty = true;
            write_pos_file(app, folder / "receipt.pos");
            const bool unchanged = app.dirty && !app.path &&
                                   window_title(app.path, app.metadata, app.dirty).starts_with("* ");
            return (unchanged ? "" : "changed: ") + app.status.value_or("<none>");
        });
    EXPECT_EQ(status, "Save failed: Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
}

TEST_F(DesignerTest, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
    // A file-size limit stands in for a disk that fills up while the new text is
    // written: writing in place would already have emptied the old file.
    const fs::path file = dir_.path() / "receipt.pos";
    const std::string old_text = to_pretty_json(sample_document());
    ASSERT_TRUE(replace_file(file, old_text).has_value());
    const std::string status = status_in_child(
        [] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64, 64};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        },
        [&] {
            DesignerApp app = DesignerApp::new_document();
            apply_document(app, file, sample_document(std::string(4096, 'x')));
            app.dirty = true;
            app.save_file();
            return app.status.value_or("<none>");
        });
    EXPECT_EQ(status, "Save failed: Io(Os { code: 27, kind: FileTooLarge, message: \"File too large\" })");
    EXPECT_EQ(contents(file), old_text);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"receipt.pos"});
}

TEST(DesignerSaveError, DebugFormsNameTheCase) {
    EXPECT_EQ(debug_string(PosSaveError{pos_save_error::Io{IoError{28}}}),
              "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\" })");
    EXPECT_EQ(debug_string(PosSaveError{pos_save_error::Json{JsonError{"bad", 1, 2}}}),
              "Json(Error(\"bad\", line: 1, column: 2))");
}

// ---- Shortcuts ----

TEST_F(DesignerTest, ShortcutsActOnlyWithTheCommandModifierAndWhileThePrintWindowIsClosed) {
    struct Case {
        std::string name;
        std::vector<Key> keys;
        Modifiers held;
        bool print_window_open;
        std::string body;  // afterwards, from "three" with "one", "two" to undo and "four" to redo
    };
    const std::vector<Case> cases{
        {"Ctrl+Z undoes", {Key::Z}, CTRL, false, "two"},
        {"Z alone types", {Key::Z}, {}, false, "three"},
        {"Ctrl+Y alone does nothing", {Key::Y}, CTRL, false, "three"},
        {"Ctrl+Shift+Z redoes", {Key::Z}, CTRL_SHIFT, false, "four"},
        {"Ctrl+Shift+Y redoes", {Key::Y}, CTRL_SHIFT, false, "four"},
        {"Alt+Z is not the command", {Key::Z}, Modifiers{.alt = true}, false, "three"},
        {"nothing while printing", {Key::Z}, CTRL, true, "three"},
        {"Ctrl+N starts anew", {Key::N}, CTRL, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesignerApp app = DesignerApp::new_document();
        app.body = "three";
        app.history.undo = {"one", "two"};
        app.history.redo = {"four"};
        app.print_dialog_open = c.print_window_open;
        apply_shortcuts(app, pressing(c.keys, c.held));
        EXPECT_EQ(app.body, c.body);
        EXPECT_EQ(app.dirty, c.body != "three" && !c.body.empty());
    }
}

TEST_F(DesignerTest, UndoAndRedoWithNothingToStepToLeaveTheDocumentClean) {
    DesignerApp app = DesignerApp::new_document();
    app.body = "text";
    apply_shortcuts(app, pressing({Key::Z}, CTRL));
    apply_shortcuts(app, pressing({Key::Y}, CTRL_SHIFT));
    EXPECT_EQ(app.body, "text");
    EXPECT_FALSE(app.dirty);
}

TEST_F(DesignerTest, SaveShortcutsWriteTheDocumentAndOpenAsksForAFile) {
    const fs::path file = dir_.path() / "receipt.pos";
    for (const Modifiers held : {CTRL, CTRL_SHIFT}) {
        DesignerApp app = DesignerApp::new_document();
        apply_document(app, file, sample_document());
        app.body = "changed\n@cut\n";
        app.dirty = true;
        apply_shortcuts(app, pressing({Key::S}, held));
        EXPECT_FALSE(app.dirty);
        EXPECT_EQ(load_pos_file(file)->body, "changed\n@cut\n");
        fs::remove(file);
    }

    ASSERT_TRUE(replace_file(file, to_pretty_json(sample_document())).has_value());
    DesignerApp app = DesignerApp::new_document();
    dialog_answers(file.string());
    apply_shortcuts(app, pressing({Key::O}, CTRL));
    EXPECT_EQ(app.body, sample_document().body);
    EXPECT_EQ(app.path, file);
}

// ---- Settings ----

TEST_F(DesignerTest, SaveSettingsStoresTheEditedWidthAndKeepsAPrinterRememberedSince) {
    DesignerApp app = DesignerApp::new_document();
    // A print stores its printer after the designer read the settings.
    AppConfig printed;
    printed.last_printer_key = "serial:/dev/ttyUSB0";
    ASSERT_TRUE(save_config(printed).has_value());

    app.settings.default_page_width_mm = 58.0f;
    save_settings(app);
    EXPECT_EQ(app.settings_message, "Settings saved.");
    const AppConfig stored = load_config();
    EXPECT_EQ(stored.default_page_width_mm, 58.0f);
    EXPECT_EQ(stored.last_printer_key, "serial:/dev/ttyUSB0");

    // The next New takes the saved width; a width typed but not saved is lost.
    app.settings.default_page_width_mm = 100.0f;
    app.replace_with_new_document();
    EXPECT_EQ(app.metadata.page_width_mm, 58.0f);
    EXPECT_EQ(app.settings.default_page_width_mm, 58.0f);
    EXPECT_EQ(app.settings_message, std::nullopt);
}

TEST_F(DesignerTest, ASettingsFileThatCannotBeWrittenShowsWhy) {
    const fs::path blocker = dir_.path() / "blocker";
    ASSERT_TRUE(replace_file(blocker, "not a folder").has_value());
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    DesignerApp app = DesignerApp::new_document();
    app.settings.default_page_width_mm = 58.0f;
    save_settings(app);
    ASSERT_TRUE(app.settings_message.has_value());
    EXPECT_EQ(*app.settings_message, "Save failed: Not a directory (os error 20)");
    EXPECT_EQ(app.settings.default_page_width_mm, 58.0f);
}

// ---- Insertion and completion ----

TEST_F(DesignerTest, InsertionsGoToTheCaretOneAfterTheOther) {
    DesignerApp app = DesignerApp::new_document();
    app.body = "Hello\nWorld\n";
    app.cursor = 6;
    app.tab = AppTab::Help;
    insert_at_cursor(app, "@cut\n");
    insert_at_cursor(app, "@feed 3\n");
    EXPECT_EQ(app.body, "Hello\n@cut\n@feed 3\nWorld\n");
    EXPECT_EQ(app.cursor, 19u);
    EXPECT_EQ(app.tab, AppTab::Design);
    EXPECT_TRUE(app.dirty);
    EXPECT_EQ(app.history.undo, (std::vector<std::string>{"Hello\nWorld\n", "Hello\n@cut\nWorld\n"}));
}

TEST_F(DesignerTest, APlainTabArmsAnAvailableCompletionAndIsTakenFromTheFrame) {
    struct Case {
        std::string name;
        std::string body;
        Modifiers held;
        bool print_window_open;
        bool armed;
    };
    const std::vector<Case> cases{
        {"plain Tab after @cu", "Hi\n@cu", {}, false, true},
        {"whole name typed", "@cut", {}, false, true},
        {"Shift+Tab", "@cu", Modifiers{.shift = true}, false, false},
        {"Alt+Tab", "@cu", Modifiers{.alt = true}, false, false},
        {"Ctrl+Tab", "@cu", CTRL, false, false},
        {"nothing to complete after @", "@", {}, false, false},
        {"not a directive", "x @cu", {}, false, false},
        {"Print window open", "@cu", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesignerApp app = DesignerApp::new_document();
        app.body = c.body;
        app.cursor = c.body.size();
        app.print_dialog_open = c.print_window_open;
        FrameInput input = pressing({Key::Tab}, c.held);
        app.filter_input(input);
        EXPECT_EQ(app.editor.armed.has_value(), c.armed);
        // An armed Tab reaches no widget; any other goes on to move the focus.
        EXPECT_EQ(input.pressed(Key::Tab), !c.armed);
    }
}

// ---------------------------------------------------------------------------------
// kelvanto-bin's designer window on a virtual display, driven with xdotool and
// read back from screenshots; the desktop's own file dialog (zenity) for Save As,
// a pseudo-terminal typed as the manual port for printing.

using namespace std::chrono_literals;
using testing::Box;
using testing::Screenshot;

// The designer's window is 1200 x 750 at the screen's top left: the toolbar at
// the top, the preview on the right from x 820 on, the Print window in the middle.
constexpr int WINDOW_WIDTH = 1200;
constexpr int WINDOW_HEIGHT = 750;
constexpr int PREVIEW_LEFT = 820;
constexpr int TOOLBAR_BOTTOM = 45;
constexpr Box PRINT_WINDOW{390, 115, 809, 634};

class DesignerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<testing::VirtualDisplay>(display_width_, display_height_);
        if (!display_->running()) GTEST_SKIP() << "no virtual X display (" << display_->error() << ")";
    }

    void start(const std::vector<std::string>& args, const testing::Environment& extra = {},
               const std::vector<std::string>& wrapper = {}) {
        testing::Environment env = testing::window_program_environment(*display_, dir_.path() / "config");
        env.insert(env.end(), extra.begin(), extra.end());
        // A wrapper (prlimit ...) runs the program as its last argument.
        std::vector<std::string> command = wrapper;
        command.push_back(KELVANTO_BIN);
        command.insert(command.end(), args.begin(), args.end());
        const std::vector<std::string> rest(command.begin() + 1, command.end());
        window_ = std::make_unique<testing::ChildProcess>(command.front(), rest, env, dir_.path() / "window.log");
        ASSERT_TRUE(window_->started());
    }

    std::optional<Screenshot> wait_for(const std::function<bool(const Screenshot&)>& ready,
                                       std::chrono::milliseconds within = testing::LONG_WAIT) {
        return testing::wait_for_screen(display_->name(), ready, window_.get(), within);
    }

    // The window's title, once it is `expected` (or whatever it is when the wait ends).
    std::string title_becomes(const std::string& expected) {
        std::string title;
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (std::chrono::steady_clock::now() < end) {
            const auto r = testing::run_command({"xdotool", "search", "--name", "kelvanto", "getwindowname"},
                                                display_->environment());
            title = r.out.substr(0, r.out.find('\n'));
            if (title == expected) break;
            std::this_thread::sleep_for(100ms);
        }
        return title;
    }

    void xdo(const std::vector<std::string>& args) { ASSERT_TRUE(testing::xdotool(display_->name(), args)); }

    // Clicks, then parks the mouse over the status bar, so no widget is hovered.
    void click(int x, int y) {
        xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        xdo({"mousedown", "1"});
        std::this_thread::sleep_for(50ms);
        xdo({"mouseup", "1"});
        xdo({"mousemove", "--sync", "600", std::to_string(WINDOW_HEIGHT - 10)});
    }
    void click(const Box& box) { click(box.centre_x(), box.centre_y()); }

    void type(const std::string& text) { xdo({"type", "--delay", "60", text}); }

    // Typed with no delay between them: xdotool then gives them one server time.
    void burst(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"key", "--delay", "0"};
        args.insert(args.end(), keys.begin(), keys.end());
        xdo(args);
    }

    // Held down briefly, as a person presses a key.
    void press(const std::string& keys) {
        xdo({"keydown", keys});
        std::this_thread::sleep_for(50ms);
        xdo({"keyup", keys});
    }

    std::string output() const { return testing::file_text(dir_.path() / "window.log"); }

    static bool paper_shown(const Screenshot& s) {
        return !testing::find_boxes(s, testing::PAPER, PREVIEW_LEFT, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 100, 50).empty();
    }
    // A red line under the toolbar: a template or file error.
    static bool red_line(const Screenshot& s) {
        return testing::red_pixels(s, 0, TOOLBAR_BOTTOM, PREVIEW_LEFT, 130) > 20;
    }
    static std::vector<Box> toolbar_buttons(const Screenshot& s) {
        return testing::find_boxes(s, testing::BUTTON, 0, 0, PREVIEW_LEFT, TOOLBAR_BOTTOM, 30, 15);
    }
    // Inside the Print window, which lies over the editor: colours within a few units.
    static std::vector<Box> print_window_buttons(const Screenshot& s) {
        return testing::find_boxes(s, testing::BUTTON, PRINT_WINDOW.left, PRINT_WINDOW.top, PRINT_WINDOW.right,
                                   PRINT_WINDOW.bottom, 30, 15, 3);
    }
    static std::vector<Box> print_window_fields(const Screenshot& s) {
        return testing::find_boxes(s, testing::FIELD, PRINT_WINDOW.left, PRINT_WINDOW.top, PRINT_WINDOW.right,
                                   PRINT_WINDOW.bottom, 12, 12, 3);
    }

    // Answers the desktop's save dialog with `path`, as a person would type it.
    void save_dialog_answers(const fs::path& path) {
        std::string dialog;
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (dialog.empty() && std::chrono::steady_clock::now() < end) {
            const auto r = testing::run_command({"xdotool", "search", "--onlyvisible", "--class", "zenity"},
                                                display_->environment());
            if (r.exit_code == 0 && !r.out.empty()) dialog = r.out.substr(0, r.out.find('\n'));
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(dialog.empty()) << "no save dialog:\n" << output();
        std::this_thread::sleep_for(500ms);  // until it takes keys
        xdo({"windowfocus", "--sync", dialog});
        xdo({"key", "ctrl+a"});
        type(path.string());
        xdo({"key", "Return"});
    }

    TempDir dir_;
    int display_width_ = 1280;
    int display_height_ = 800;
    std::unique_ptr<testing::VirtualDisplay> display_;
    std::unique_ptr<testing::ChildProcess> window_;
};

// Typing with a completion, undo and redo, Save As through the desktop's dialog,
// printing through the Print window, and the saved file opened again.
TEST_F(DesignerWindowTest, TypeCompleteUndoSaveAsPrintAndReopen) {
    start({});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    EXPECT_EQ(title_becomes("Untitled \xE2\x80\x94 kelvanto"), "Untitled \xE2\x80\x94 kelvanto");

    // Keyboard input goes to the window from here on; a click puts the caret
    // into the editor.
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(400, 400);
    type("Thanks for visiting");
    press("Return");
    type("@cu");
    // "@cu" is no directive yet: the red line, and the preview asks for a fix.
    ASSERT_TRUE(wait_for([](const Screenshot& s) { return red_line(s) && !paper_shown(s); })) << output();
    press("Tab");
    ASSERT_TRUE(wait_for([](const Screenshot& s) { return !red_line(s) && paper_shown(s); }))
        << "Tab did not complete @cu:\n" << output();
    press("ctrl+z");
    ASSERT_TRUE(wait_for([](const Screenshot& s) { return red_line(s) && !paper_shown(s); })) << "no undo";
    press("ctrl+shift+z");
    const auto redone = wait_for([](const Screenshot& s) { return !red_line(s) && paper_shown(s); });
    ASSERT_TRUE(redone) << "no redo";
    EXPECT_EQ(title_becomes("* Untitled \xE2\x80\x94 kelvanto"), "* Untitled \xE2\x80\x94 kelvanto");

    // Save As: New, Open, Save, Save As, Print, Insert.
    const auto buttons = toolbar_buttons(*redone);
    ASSERT_EQ(buttons.size(), 6u);
    const fs::path saved = dir_.path() / "saved.pos";
    click(buttons[3]);
    save_dialog_answers(saved);
    EXPECT_EQ(title_becomes("saved.pos \xE2\x80\x94 kelvanto"), "saved.pos \xE2\x80\x94 kelvanto") << output();
    const auto document = load_pos_file(saved);
    ASSERT_TRUE(document.has_value()) << output();
    EXPECT_EQ(document->body, "Thanks for visiting\n@cut");
    EXPECT_EQ(document->metadata, (PosMetadata{.title = std::nullopt, .page_width_mm = 80.0f,
                                               .chars_per_line = std::nullopt, .codepage = "CP437"}));

    // Print: no parameters, so the manual-entry check box is the window's only field.
    const testing::Pty printer;
    ASSERT_FALSE(printer.path.empty());
    click(buttons[4]);
    auto shot = wait_for([](const Screenshot& s) {
        return print_window_fields(s).size() == 1 && print_window_buttons(s).size() == 2;
    });
    ASSERT_TRUE(shot) << "no Print window:\n" << output();
    click(print_window_fields(*shot)[0]);
    shot = wait_for([](const Screenshot& s) { return print_window_fields(s).size() == 2; });
    ASSERT_TRUE(shot) << "no port field";
    click(print_window_fields(*shot)[1]);
    type(printer.path);
    click(print_window_buttons(*shot)[1]);
    // The Print window closes once the job is written; the designer stays.
    EXPECT_TRUE(wait_for([](const Screenshot& s) { return print_window_buttons(s).empty(); }));
    EXPECT_TRUE(window_->running());
    std::string bytes = printer.received(10, testing::LONG_WAIT);
    bytes += printer.drain();  // after the first bytes: the operands of + have no order
    const auto receipt = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    EXPECT_EQ(receipt->text_lines(), std::vector<std::string>{"Thanks for visiting"});
    ASSERT_FALSE(receipt->items.empty());
    EXPECT_TRUE(std::holds_alternative<testing::PrintedCut>(receipt->items.back()));

    // The saved file opens again as the document.
    window_.reset();
    start({saved.string()});
    shot = wait_for(paper_shown);
    ASSERT_TRUE(shot) << output();
    EXPECT_FALSE(red_line(*shot));
    EXPECT_EQ(title_becomes("saved.pos \xE2\x80\x94 kelvanto"), "saved.pos \xE2\x80\x94 kelvanto");
}

TEST_F(DesignerWindowTest, AFileThatDoesNotOpenGivesAnEmptyUntitledDesignerWithTheRedLine) {
    start({(dir_.path() / "missing.pos").string()});
    EXPECT_TRUE(wait_for([](const Screenshot& s) { return paper_shown(s) && red_line(s); })) << output();
    EXPECT_EQ(title_becomes("Untitled \xE2\x80\x94 kelvanto"), "Untitled \xE2\x80\x94 kelvanto");
}


// ---------------------------------------------------------------------------------
// Long texts, characters outside the Basic Multilingual Plane, NUL characters, the
// caret, a file-size limit and the smallest window.

std::string title_now(const testing::Environment& display) {
    const auto r = testing::run_command({"xdotool", "search", "--name", "kelvanto", "getwindowname"}, display);
    return r.out.substr(0, r.out.find('\n'));
}

// The body of the document at `file` once a save has written it again (the test
// removed it first).
std::optional<std::string> saved_body(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(50ms);
    auto document = load_pos_file(file);
    if (!document) return std::nullopt;
    return document->body;
}

// A template error quoting 20,000 characters, and a line of 17,000 in the editor:
// the window stays and answers.
TEST_F(DesignerWindowTest, LongTextsKeepTheWindowAnswering) {
    const auto error_file = dir_.write("error.pos", to_pretty_json(sample_document("@" + std::string(20000, 'x'))));
    start({error_file.string()});
    const auto shot = wait_for([](const Screenshot& s) { return red_line(s) && toolbar_buttons(s).size() == 6; });
    ASSERT_TRUE(shot) << output();
    click(toolbar_buttons(*shot)[0]);  // New
    EXPECT_TRUE(wait_for([](const Screenshot& s) { return !red_line(s) && paper_shown(s); })) << output();
    EXPECT_EQ(title_becomes("Untitled \xE2\x80\x94 kelvanto"), "Untitled \xE2\x80\x94 kelvanto");

    window_.reset();
    const std::string line(17000, 'x');
    const auto line_file = dir_.write("line.pos", to_pretty_json(sample_document(line + "\n@cut\n")));
    start({line_file.string()});
    // (The paper is dense with text here: no large white area to look for.)
    ASSERT_EQ(title_becomes("line.pos \xE2\x80\x94 kelvanto"), "line.pos \xE2\x80\x94 kelvanto") << output();
    ASSERT_TRUE(wait_for([](const Screenshot& s) { return toolbar_buttons(s).size() == 6; })) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(200, 118);  // the first line
    press("End");
    type("y");
    EXPECT_EQ(title_becomes("* line.pos \xE2\x80\x94 kelvanto"), "* line.pos \xE2\x80\x94 kelvanto") << output();
    fs::remove(line_file);
    press("ctrl+s");
    const auto saved = saved_body(line_file);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved == line + "y\n@cut\n") << saved->size() << " bytes, ending " << saved->substr(saved->size() - 8);
    EXPECT_TRUE(window_->running());
}

// Emoji and other four-byte characters and a NUL survive a click into the editor,
// an edit elsewhere, a document opened while the editor has the focus, and saving;
// a click marks nothing changed.
TEST_F(DesignerWindowTest, FourByteCharactersAndNulSurviveClicksEditsOpeningAndSaving) {
    const std::string party = "\xF0\x9F\x8E\x89";
    const std::string first = "Hello " + party + party + party + " \xF0\x9D\x84\x9E\n" +
                              std::string("Visible line\0after the NUL\n", 27) + "@cut\n";
    const std::string second = "Second \xF0\x9F\x8E\x8A document\n@cut\n";
    const auto a = dir_.write("a.pos", to_pretty_json(sample_document(first)));
    const auto b = dir_.write("b.pos", to_pretty_json(sample_document(second)));
    const DialogScript open_dialog(dir_.path(), b.string());
    start({a.string()}, {{"KELVANTO_FILE_DIALOG", open_dialog.program.string()}});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    ASSERT_EQ(title_becomes("a.pos \xE2\x80\x94 kelvanto"), "a.pos \xE2\x80\x94 kelvanto");
    xdo({"search", "--name", "kelvanto", "windowfocus"});

    click(300, 200);  // into the editor, typing nothing
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(title_now(display_->environment()), "a.pos \xE2\x80\x94 kelvanto");
    fs::remove(a);
    press("ctrl+s");
    EXPECT_EQ(saved_body(a), first);

    press("ctrl+End");  // an edit elsewhere
    type("X");
    EXPECT_EQ(title_becomes("* a.pos \xE2\x80\x94 kelvanto"), "* a.pos \xE2\x80\x94 kelvanto");
    fs::remove(a);
    press("ctrl+s");
    EXPECT_EQ(saved_body(a), first + "X");

    press("ctrl+o");  // the editor still has the focus
    EXPECT_EQ(title_becomes("b.pos \xE2\x80\x94 kelvanto"), "b.pos \xE2\x80\x94 kelvanto") << output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(title_now(display_->environment()), "b.pos \xE2\x80\x94 kelvanto");
    fs::remove(b);
    press("ctrl+s");
    EXPECT_EQ(saved_body(b), second);
}

// Keys typed into the designer while its save dialog is open were meant for the
// dialog: they are dropped, not applied to the template once the dialog closes,
// and the keys typed after it are taken as usual.
TEST_F(DesignerWindowTest, KeysTypedWhileTheFileDialogIsOpenAreDropped) {
    const fs::path saved = dir_.path() / "saved.pos";
    const fs::path answer_now = dir_.path() / "answer-now";
    const DialogScript dialog(dir_.path(), saved.string(), 0, answer_now);
    start({}, {{"KELVANTO_FILE_DIALOG", dialog.program.string()}});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(400, 400);
    type("Kept");
    press("ctrl+s");  // a new document: the save dialog, which stays open
    for (int i = 0; i < 2400 && dialog.calls().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(dialog.calls().size(), 1u) << output();
    type("Lost");
    press("Return");
    press("ctrl+z");
    std::ofstream{answer_now}.close();  // the dialog answers
    EXPECT_EQ(saved_body(saved), "Kept") << output();
    // Set after the frame that ran the dialog dropped what came meanwhile.
    ASSERT_EQ(title_becomes("saved.pos \xE2\x80\x94 kelvanto"), "saved.pos \xE2\x80\x94 kelvanto");

    type("!");
    EXPECT_EQ(title_becomes("* saved.pos \xE2\x80\x94 kelvanto"), "* saved.pos \xE2\x80\x94 kelvanto");
    fs::remove(saved);
    press("ctrl+s");
    EXPECT_EQ(saved_body(saved), "Kept!");
    EXPECT_EQ(dialog.calls().size(), 1u);
}

// The editor is as high as its panel and scrolls to its caret: its scroll bar's grab
// follows Ctrl+End, Ctrl+Home, the arrow keys and typing at the end.
TEST_F(DesignerWindowTest, TheEditorKeepsItsCaretInView) {
    std::string body;
    for (int i = 0; i < 120; ++i) body += "Line " + std::to_string(i) + " of a long template\n";
    const auto file = dir_.write("long.pos", to_pretty_json(sample_document(body + "@cut\n")));
    start({file.string()});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    // The editor and the grey grab of its scroll bar at its right edge, both read
    // off the same frame: the frames that first show the paper may still be laid
    // out for an editor without a scroll bar.
    const auto editor_in = [](const Screenshot& s) -> std::optional<Box> {
        const auto editors = testing::find_boxes(s, testing::FIELD, 0, TOOLBAR_BOTTOM, PREVIEW_LEFT, WINDOW_HEIGHT, 300, 300);
        if (editors.size() != 1) return std::nullopt;
        return editors[0];
    };
    struct Scroll {
        Box editor;
        Box grab;
    };
    const auto scroll = [&](const Screenshot& s) -> std::optional<Scroll> {
        const auto editor = editor_in(s);
        if (!editor) return std::nullopt;
        const auto grabs = testing::find_boxes(s, testing::Rgb{79, 79, 79}, editor->right - 20, editor->top,
                                               editor->right + 30, editor->bottom + 1, 4, 10, 2);
        if (grabs.empty()) return std::nullopt;
        return Scroll{*editor, grabs.front()};
    };
    const auto at_top = [&](const Screenshot& s) {
        const auto now = scroll(s);
        return now && now->grab.top <= now->editor.top + 6;
    };
    const auto at_bottom = [&](const Screenshot& s) {
        const auto now = scroll(s);
        return now && now->grab.bottom >= now->editor.bottom - 6;
    };
    const auto scrolled_down = [&](const Screenshot& s) {
        const auto now = scroll(s);
        return now && now->grab.top > now->editor.top + 40;
    };
    // Nothing hovered while the scroll bar is read.
    xdo({"mousemove", "--sync", "600", std::to_string(WINDOW_HEIGHT - 10)});
    const auto first = wait_for([&](const Screenshot& s) { return scroll(s).has_value(); });
    if (!first) {
        // What the window shows instead, for the log.
        const auto shot = testing::take_screenshot(display_->name());
        const auto editor = shot ? editor_in(*shot) : std::nullopt;
        const auto now = shot ? scroll(*shot) : std::nullopt;
        const auto text = [](const Box& b) {
            return std::to_string(b.left) + "," + std::to_string(b.top) + " to " + std::to_string(b.right) + "," +
                   std::to_string(b.bottom);
        };
        FAIL() << "no scroll bar in the editor; editor " << (editor ? text(*editor) : "not found")
               << ", grab " << (now ? text(now->grab) : "not found") << "\n"
               << output();
    }
    const Box editor = scroll(*first)->editor;

    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(200, editor.top + 20);
    press("ctrl+End");
    EXPECT_TRUE(wait_for(at_bottom)) << "Ctrl+End";
    press("ctrl+Home");
    EXPECT_TRUE(wait_for(at_top)) << "Ctrl+Home";
    xdo({"key", "--delay", "20", "--repeat", "80", "Down"});
    EXPECT_TRUE(wait_for(scrolled_down)) << "arrow keys";
    press("ctrl+End");
    type("Typed at the end");
    for (int i = 0; i < 5; ++i) press("Return");
    type("And more");
    EXPECT_TRUE(wait_for(at_bottom)) << "typing at the end";
    fs::remove(file);
    press("ctrl+s");
    EXPECT_EQ(saved_body(file), body + "@cut\nTyped at the end\n\n\n\n\nAnd more");
}

// Under a file-size limit a save fails with its message: the window, the edit and
// the old file stay, and no new file is left beside it.
TEST_F(DesignerWindowTest, SavingPastTheFileSizeLimitSaysSoAndLosesNothing) {
    std::string body;
    for (int i = 0; i < 400; ++i) body += "Line " + std::to_string(i) + " of a template\n";
    const std::string old_text = to_pretty_json(sample_document(body + "@cut\n"));
    ASSERT_GT(old_text.size(), 8192u);
    const auto file = dir_.write("big.pos", old_text);
    start({file.string()}, {}, {"prlimit", "--fsize=8192"});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(200, 200);
    press("ctrl+End");
    type("X");
    ASSERT_EQ(title_becomes("* big.pos \xE2\x80\x94 kelvanto"), "* big.pos \xE2\x80\x94 kelvanto");
    press("ctrl+s");
    EXPECT_TRUE(wait_for(red_line)) << "no Save failed line:\n" << output();
    EXPECT_TRUE(window_->running());
    EXPECT_EQ(title_now(display_->environment()), "* big.pos \xE2\x80\x94 kelvanto");
    EXPECT_EQ(testing::file_text(file), old_text);
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// The window tells the window system its smallest size; there, with the preview
// dragged as wide as it goes, the editor keeps its width.
TEST_F(DesignerWindowTest, TheSmallestWindowKeepsTheEditorUsable) {
    start({});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    const auto id = testing::run_command({"xdotool", "search", "--name", "kelvanto"}, display_->environment());
    const std::string window = id.out.substr(0, id.out.find('\n'));
    const auto hints = testing::run_command({"xprop", "-id", window, "WM_NORMAL_HINTS"}, display_->environment());
    EXPECT_NE(hints.out.find("minimum size: 720 by 420"), std::string::npos) << hints.out;

    xdo({"windowsize", window, "720", "420"});
    const auto sized = wait_for([](const Screenshot& s) {
        return s.at(900, 300) == testing::Rgb{0, 0, 0} &&
               !testing::find_boxes(s, testing::PAPER, 360, 0, 720, 420, 100, 40).empty();
    });
    ASSERT_TRUE(sized) << output();
    // The preview's edge: where the editor's field ends.
    const auto editors = testing::find_boxes(*sized, testing::FIELD, 0, 80, 720, 420, 200, 100);
    ASSERT_EQ(editors.size(), 1u);
    const int edge = editors[0].right + 12;
    xdo({"mousemove", "--sync", std::to_string(edge), "250"});
    xdo({"mousedown", "1"});
    for (int x = edge - 40; x >= 20; x -= 40) xdo({"mousemove", "--sync", std::to_string(x), "250"});
    xdo({"mouseup", "1"});
    xdo({"mousemove", "--sync", "600", "410"});
    std::this_thread::sleep_for(300ms);
    const auto dragged = testing::take_screenshot(display_->name());
    ASSERT_TRUE(dragged);
    const auto after = testing::find_boxes(*dragged, testing::FIELD, 0, 80, 720, 420, 200, 100);
    ASSERT_EQ(after.size(), 1u) << "the editor is gone";
    EXPECT_GE(after[0].width(), static_cast<int>(EDITOR_MIN_WIDTH) - 20);
    EXPECT_FALSE(testing::find_boxes(*dragged, testing::PAPER, 300, 0, 720, 420, 100, 40).empty());
}

// ---------------------------------------------------------------------------------
// Keys sent faster than one a millisecond, the editor's width, and the keyboard
// after a click on the toolbar.

// Keys sent in a burst (xdotool with no delay gives them one server time, and
// the window library drops a press of a key at its last press's time): each one
// applies, in order.
TEST_F(DesignerWindowTest, EveryKeyOfABurstApplies) {
    const auto file = dir_.write("burst.pos", to_pretty_json(sample_document("@cut\n")));
    start({file.string()});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(400, 400);
    struct Case {
        std::vector<std::string> keys;  // after a new line "abcdefgh", the caret at its end
        std::string line;               // what the line then holds
    };
    const std::vector<Case> cases{
        {{"BackSpace", "BackSpace", "BackSpace", "BackSpace"}, "abcd"},
        {{"BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}, "ab"},
        {{"Home", "Delete", "Delete", "Delete", "Delete"}, "efgh"},
        {{"Left", "Left", "Left", "Left", "Left", "Left", "x"}, "abxcdefgh"},
        {{"KP_Enter", "h"}, "abcdefgh\nh"},
    };
    std::string expected = "@cut\n";
    for (const Case& c : cases) {
        press("ctrl+End");
        press("Return");
        type("abcdefgh");
        burst(c.keys);
        expected += "\n" + c.line;
    }
    fs::remove(file);
    press("ctrl+s");
    EXPECT_EQ(saved_body(file), expected) << output();
}

// Keys that a program sends to the window (through the server, stamped with the
// time 0) apply once each and in order, also after a press of the same key with
// a server time (behind which the window library drops them), and so do keys
// typed in a burst: whether the window library reads keys through an input
// context (Xlib's own input method) or through none (the input method named is
// not there).
class SentKeysTest : public DesignerWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SentKeysTest, EveryKeySentToTheWindowAppliesOnce) {
    const auto file = dir_.write("sent.pos", to_pretty_json(sample_document("@cut\n")));
    start({file.string()}, {{"XMODIFIERS", GetParam()}});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    const auto id = testing::run_command({"xdotool", "search", "--name", "kelvanto"}, display_->environment());
    const std::string window = id.out.substr(0, id.out.find('\n'));
    ASSERT_FALSE(window.empty());
    xdo({"windowfocus", window});
    click(400, 400);
    const auto send = [&](const std::vector<std::string>& keys) {
        ASSERT_TRUE(testing::send_keys(display_->name(), std::stoul(window), keys));
    };
    struct Case {
        std::string pressed;             // first, with a server time: a key, or none
        std::vector<std::string> sent;   // then sent to the window
        std::vector<std::string> burst;  // then in a burst with one server time
        std::string line;                // what the line "abcdefgh" then holds
    };
    const std::vector<Case> cases{
        {"", {"BackSpace", "BackSpace", "BackSpace"}, {}, "abcde"},
        {"", {"Left", "Left", "Left", "Left", "Delete"}, {}, "abcdfgh"},
        {"", {"Return", "Return"}, {}, "abcdefgh\n\n"},
        {"BackSpace", {"BackSpace", "BackSpace"}, {}, "abcde"},
        {"", {"BackSpace"}, {"BackSpace", "BackSpace"}, "abcde"},
    };
    std::string expected = "@cut\n";
    for (const Case& c : cases) {
        press("ctrl+End");
        send({"Return"});
        type("abcdefgh");
        if (!c.pressed.empty()) press(c.pressed);
        send(c.sent);
        if (!c.burst.empty()) burst(c.burst);
        expected += "\n" + c.line;
    }
    fs::remove(file);
    press("ctrl+s");
    EXPECT_EQ(saved_body(file), expected) << output();
}

INSTANTIATE_TEST_SUITE_P(InputMethods, SentKeysTest, ::testing::Values("@im=none", "@im=kelvanto-absent"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "InputContext" : "NoInputMethod");
                         });

// The editor's right edge, and whether its panel shows a scroll bar's grab (the
// theme's grey) between the editor and the preview, from a screenshot.
struct EditorEdge {
    int right = 0;
    bool scrollbar = false;
};
std::optional<EditorEdge> editor_edge(const Screenshot& s, int preview_left, int window_height) {
    const auto editors = testing::find_boxes(s, testing::FIELD, 0, TOOLBAR_BOTTOM, preview_left, window_height, 300, 200);
    if (editors.size() != 1) return std::nullopt;
    const int right = editors[0].right;
    const bool grab = !testing::find_boxes(s, testing::Rgb{79, 79, 79}, right + 1, TOOLBAR_BOTTOM, preview_left,
                                          window_height, 4, 60, 2)
                           .empty();
    return EditorEdge{right, grab};
}

// The red line under the toolbar comes while a directive is typed and goes once
// it is whole: the editor keeps its width, and no scroll bar shows beside it,
// also in a larger window.
TEST_F(DesignerWindowTest, TheEditorKeepsItsWidthWhileADirectiveIsTyped) {
    start({});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(400, 400);
    const auto edge = [](const Screenshot& s) { return editor_edge(s, PREVIEW_LEFT, WINDOW_HEIGHT); };
    const auto first = wait_for([&](const Screenshot& s) { return edge(s).has_value(); });
    ASSERT_TRUE(first) << output();
    const EditorEdge before = *edge(*first);
    EXPECT_FALSE(before.scrollbar);

    type("@bar");
    const auto typing = wait_for([&](const Screenshot& s) { return red_line(s) && edge(s).has_value(); });
    ASSERT_TRUE(typing) << "no red line for @bar";
    EXPECT_EQ(edge(*typing)->right, before.right);
    EXPECT_FALSE(edge(*typing)->scrollbar);
    // Every screenshot while the directive is finished, not only the last one.
    type("code CODE128 123");
    const auto done = wait_for([&](const Screenshot& s) {
        const auto now = edge(s);
        EXPECT_TRUE(!now || (now->right == before.right && !now->scrollbar));
        return !red_line(s) && now.has_value();
    });
    ASSERT_TRUE(done) << "the red line stays";
}

class LargeDesignerWindowTest : public DesignerWindowTest {
protected:
    LargeDesignerWindowTest() {
        display_width_ = 1700;
        display_height_ = 1100;
    }
};

TEST_F(LargeDesignerWindowTest, NoScrollBarShowsBesideTheEditorInALargerWindow) {
    start({});
    ASSERT_TRUE(wait_for(paper_shown)) << output();
    const auto id = testing::run_command({"xdotool", "search", "--name", "kelvanto"}, display_->environment());
    xdo({"windowsize", id.out.substr(0, id.out.find('\n')), "1600", "1000"});
    // The preview keeps its width: it starts 380 points from the right.
    const auto edge = [](const Screenshot& s) { return editor_edge(s, 1600 - 380, 1000); };
    const auto shot = wait_for([&](const Screenshot& s) {
        const auto now = edge(s);
        return s.at(1650, 500) == testing::Rgb{0, 0, 0} && now && now->right > 1000;
    });
    ASSERT_TRUE(shot) << output();
    EXPECT_FALSE(edge(*shot)->scrollbar);
}

// After a click on a toolbar button that leaves no window open (a file dialog
// cancelled, Print refused at once, an Insert item), typing goes on at the caret.
TEST_F(DesignerWindowTest, TheKeyboardGoesBackToTheEditorAfterAToolbarClick) {
    const auto file = dir_.write("keys.pos", to_pretty_json(sample_document("Hello\n@nope\n@cut\n")));
    const DialogScript cancelled(dir_.path(), "", 1);
    start({file.string()}, {{"KELVANTO_FILE_DIALOG", cancelled.program.string()}});
    const auto shot = wait_for([](const Screenshot& s) { return red_line(s) && toolbar_buttons(s).size() == 6; });
    ASSERT_TRUE(shot) << output();
    const auto buttons = toolbar_buttons(*shot);  // New, Open, Save, Save As, Print, Insert
    const auto editors = testing::find_boxes(*shot, testing::FIELD, 0, TOOLBAR_BOTTOM, PREVIEW_LEFT, WINDOW_HEIGHT, 300, 200);
    ASSERT_EQ(editors.size(), 1u);
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(editors[0].left + 100, editors[0].top + 10);  // the first line
    press("End");
    // Keys typed while a file dialog is open are the dialog's: typing waits until
    // it has closed.
    const auto dialog_closed = [&](std::size_t calls) {
        for (int i = 0; i < 2400 && cancelled.calls().size() < calls; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
    };

    click(buttons[2]);  // Save: the document has a file
    type("1");
    click(buttons[1]);  // Open, cancelled
    dialog_closed(1);
    type("2");
    click(buttons[3]);  // Save As, cancelled
    dialog_closed(2);
    type("3");
    click(buttons[4]);  // Print, refused: the template has an error
    type("4");
    click(buttons[5]);  // Insert, then its last item, @cut
    std::this_thread::sleep_for(300ms);
    click(buttons[5].left + 30, buttons[5].bottom + 158);
    type("5");
    EXPECT_EQ(title_becomes("* keys.pos \xE2\x80\x94 kelvanto"), "* keys.pos \xE2\x80\x94 kelvanto");
    fs::remove(file);
    press("ctrl+s");
    EXPECT_EQ(saved_body(file), "Hello1234@cut\n5\n@nope\n@cut\n") << output();
    EXPECT_EQ(cancelled.calls().size(), 2u);

    click(buttons[0]);  // New
    EXPECT_EQ(title_becomes("Untitled \xE2\x80\x94 kelvanto"), "Untitled \xE2\x80\x94 kelvanto");
    type("6");
    EXPECT_EQ(title_becomes("* Untitled \xE2\x80\x94 kelvanto"), "* Untitled \xE2\x80\x94 kelvanto");
}

// ---------------------------------------------------------------------------------
// Large local pictures: decoded on the preview's workers, never by the window.

// Three large photographs, as far as their decode goes: progressive JPEGs of
// 16384 x 16384 pixels whose decodes take about 2 s each, one at a time (each
// holds most of the decode budget), while their files are half a megabyte. The
// first line is the one typed on. The window decoded them all before it drew its
// first frame, and decoded a picture's new size at every key typed in its width.
fs::path photographs_document(const TempDir& dir) {
    const std::string slow = testing::refined_progressive_jpeg(16384, 4);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) dir.write(name, slow);
    return dir.write("photos.pos", to_pretty_json(sample_document(
                                       "@image a.jpg width=3\nBefore the photographs\n@image b.jpg\n@image c.jpg\n"
                                       "After the photographs\n@cut\n")));
}

// The paper shows text and, in red, pictures still loading.
bool loading_shown(const Screenshot& s) {
    const auto papers = testing::find_boxes(s, testing::PAPER, PREVIEW_LEFT, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 100, 50);
    if (papers.empty()) return false;
    const Box& paper = papers[0];
    int dark = 0;
    for (int y = paper.top; y <= paper.bottom; ++y)
        for (int x = paper.left; x <= paper.right; ++x) {
            const auto c = s.at(x, y);
            dark += c.r < 80 && c.g < 80 && c.b < 80;
        }
    return dark > 30 && testing::red_pixels(s, paper.left, paper.top, paper.right + 1, paper.bottom + 1) > 20;
}

TEST_F(DesignerWindowTest, LargeLocalPicturesAreDrawnAsLoadingBeforeAnyIsDecoded) {
    start({photographs_document(dir_).string()});
    // The first frame with paper already shows the text around the pictures and
    // their loading lines; the pictures come later.
    const auto first = wait_for(paper_shown);
    ASSERT_TRUE(first) << output();
    EXPECT_TRUE(loading_shown(*first)) << output();
}

// Every key typed in a picture's width applies at once, and a save right after
// them is written while the pictures are still decoding.
TEST_F(DesignerWindowTest, KeysOnAPicturesLineApplyAndASaveAfterThemIsWrittenAtOnce) {
    const fs::path file = photographs_document(dir_);
    start({file.string()});
    ASSERT_TRUE(wait_for(loading_shown)) << output();
    xdo({"search", "--name", "kelvanto", "windowfocus"});
    click(400, 400);  // into the editor, below its text
    press("ctrl+Home");
    press("End");  // the end of the first line
    type("84");
    fs::remove(file);
    press("ctrl+s");
    const auto saved = saved_body(file);
    const auto after = testing::take_screenshot(display_->name());
    ASSERT_TRUE(saved) << output();
    EXPECT_TRUE(saved->starts_with("@image a.jpg width=384\n")) << *saved;
    ASSERT_TRUE(after);
    EXPECT_TRUE(loading_shown(*after)) << "the save waited for the pictures";
}

// Closing the window while its pictures decode ends the process at once: their
// decodes are given up. The window used to end only once the decodes in hand
// had run (about 2 s each here, in a Release build), after it had been black
// for all of them.
TEST_F(DesignerWindowTest, ClosingWhileLargeLocalPicturesDecodeEndsTheProcessAtOnce) {
    start({photographs_document(dir_).string()});
    ASSERT_TRUE(wait_for(loading_shown)) << output();
    ASSERT_TRUE(testing::wait_for_cpu_time(window_->pid(), 1s, testing::LONG_WAIT)) << "nothing was decoded:\n" << output();
    const auto closed = testing::close_and_wait(display_->name(), *window_, testing::LONG_WAIT);
    EXPECT_EQ(closed.status, 0) << output();
    // A tenth of a second in a Release build; the bound is set against the decodes
    // in hand it used to wait for (three of about 2 s each in a Release build,
    // several times that under the sanitizers), not against the machine.
    EXPECT_LT(closed.after, 8s) << "the process ran on for " << closed.seconds() << " s\n" << output();
}

}  // namespace
}  // namespace kelvanto
