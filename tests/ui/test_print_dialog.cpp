// The Print dialog's state without a window: opening it for a template, background
// discovery taken in frame by frame, restoring the remembered printer, and the print
// action end to end to a pseudo-terminal standing in for a serial printer. The
// settings file lives in a temporary folder named by XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "support/env_guard.hpp"
#include "support/escpos_reader.hpp"
#include "support/long_wait.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "ui/config.hpp"
#include "ui/print_dialog.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::Pty;
using testing::TempDir;

// usb_printer_id derives the key from the device. The restore cases below expect "usb:04b8:0202"
// to pick the entry made from 0x04b8 and 0x0202, so the key carries both ids.
PrinterEntry usb_printer(std::uint16_t vid, std::uint16_t pid, std::string label) {
    const printer_target::UsbDevice device{1, 4, vid, pid};
    return {usb_printer_id(device), std::move(label), device};
}

// The key "serial:" + path is the same form that print stores and that restoring the remembered
// printer matches against.
PrinterEntry serial_printer(const std::string& path) {
    return {"serial:" + path, path + std::string(LABEL_DASH) + "USB device", printer_target::SerialDevice{path}};
}

// The order matters: the tests below refer to index 0 (POS-80), index 1 (TM-T20, key
// usb:04b8:0202) and index 2 (/dev/ttyUSB0).
const std::vector<PrinterEntry> kThree = {usb_printer(0x0416, 0x5011, "POS-80"), usb_printer(0x04b8, 0x0202, "TM-T20"),
                                          serial_printer("/dev/ttyUSB0")};

// The result is captured by copy, so every discovery run returns the same value.
DiscoveryFunction returning(DiscoveryResult result) {
    return [result] { return result; };
}

// A discovery that waits until the test lets it finish.
struct Gate {
    // The count is 1, so the worker blocks in wait() until the test calls count_down() once.
    // finished is atomic because the worker sets it and the test thread reads it.
    std::latch open{1};
    std::atomic<bool> finished = false;
};

// The gate is held by a shared_ptr copied into the lambda, so it outlives a dialog destroyed while
// its worker still waits.
DiscoveryFunction waiting(const std::shared_ptr<Gate>& gate, DiscoveryResult result) {
    return [gate, result] {
        gate->open.wait();
        // This is set after the latch and before the result is returned, so true does not yet mean
        // the dialog has the result. That is why callers sleep briefly after wait_until.
        gate->finished = true;
        return result;
    };
}

// Polls every 200 µs and gives up silently at LONG_WAIT, so the caller must check the condition
// again itself.
void wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200us);
}

// Runs frames until the dialog stops searching (at most the long wait); the number
// of frames that asked for another one.
int frames_until_idle(PrintDialog& dialog) {
    // Each loop pass is one frame with a fresh UiContext, as the window would poll. At the
    // deadline it returns even if the dialog is still searching, so callers check searching
    // themselves.
    int repaints = 0;
    const auto until = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (dialog.searching && std::chrono::steady_clock::now() < until) {
        UiContext ui;
        dialog.poll(ui);
        repaints += ui.repaint_requested() ? 1 : 0;
        if (dialog.searching) std::this_thread::sleep_for(200us);
    }
    return repaints;
}

// A single frame. True when poll asked to be drawn again.
bool frame_asks_for_another(PrintDialog& dialog) {
    UiContext ui;
    dialog.poll(ui);
    return ui.repaint_requested();
}

// Each test gets its own temporary folder as XDG_CONFIG_HOME, so load_config and print read and
// write settings only there. dir is declared first because env and settings are built from its
// path.
class PrintDialogTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env{{"XDG_CONFIG_HOME", dir.path().c_str()}};
    fs::path settings = dir.path() / "kelvanto" / "config.json";

    // Writes the text as given, even if it is not valid JSON, at the path load_config reads.
    void store_settings(std::string_view json) const { dir.write("kelvanto/config.json", json); }
    // Empty both when no key is stored and when the settings cannot be read, as the
    // unwritable-folder test relies on.
    std::optional<std::string> stored_key() const { return load_config().last_printer_key; }

    // A dialog opened for `text` whose discovery found `found`.
    PrintDialog opened(std::string_view text, std::vector<PrinterEntry> found = kThree) const {
        // The discovery returns at once. Running frames until idle fills printers and applies the
        // remembered-printer rules before the dialog is returned.
        PrintDialog dialog;
        dialog.discover = returning(std::move(found));
        EXPECT_TRUE(dialog.open(text));
        frames_until_idle(dialog);
        EXPECT_FALSE(dialog.searching);
        return dialog;
    }
};

// ---------------------------------------------------------------------------------
// open

TEST_F(PrintDialogTest, OpenCollectsParametersAndSeedsValuesFromTheCommittedOnes) {
    // committed holds what the dialog kept from earlier prints. values is what open should seed
    // the fields with.
    struct Case {
        const char* what;
        ParamValues committed;
        ParamValues values;
    };
    // Paid is a boolean parameter and Total a text one. A committed boolean that is no boolean
    // word falls back to "false". Committed names the template lacks are dropped.
    const std::vector<Case> cases = {
        {"first opening", {}, {{"Paid", "false"}, {"Total", ""}}},
        {"after a print", {{"Paid", "true"}, {"Total", "9.50"}}, {{"Paid", "true"}, {"Total", "9.50"}}},
        {"a committed boolean word is kept as written", {{"Paid", "yes"}}, {{"Paid", "yes"}, {"Total", ""}}},
        {"an empty checkbox text counts as false", {{"Paid", ""}}, {{"Paid", ""}, {"Total", ""}}},
        {"no boolean word", {{"Paid", "maybe"}, {"Total", ""}}, {{"Paid", "false"}, {"Total", ""}}},
        {"renamed parameters start afresh", {{"Sum", "3"}, {"Payed", "true"}}, {{"Paid", "false"}, {"Total", ""}}},
    };
    for (const auto& c : cases) {
        PrintDialog dialog;
        dialog.discover = returning(std::vector<PrinterEntry>{});
        dialog.committed_values = c.committed;
        // Stale values and an old status are set first, to show that open replaces the values
        // entirely and clears the status.
        dialog.values = {{"Stale", "x"}};
        dialog.status = "an old error";
        ASSERT_TRUE(dialog.open("Total: ${Total}\n$[Paid] paid")) << c.what;
        // Parameters come out in name order: Paid before Total, although Total comes first in the
        // text.
        EXPECT_EQ(dialog.params, (std::vector<TemplateParameter>{{"Paid", true}, {"Total", false}})) << c.what;
        EXPECT_EQ(dialog.values, c.values) << c.what;
        EXPECT_EQ(dialog.committed_values, c.committed) << c.what;
        EXPECT_EQ(dialog.status, std::nullopt) << c.what;
        // open starts discovery at once. Draining it here keeps a worker from outliving its case.
        EXPECT_TRUE(dialog.searching) << c.what;
        frames_until_idle(dialog);
    }
}

// A failed open keeps the previous params and values and starts no discovery. Only the status is
// cleared.
TEST_F(PrintDialogTest, AParseErrorIsReturnedAndNothingElseChanges) {
    PrintDialog dialog = opened("Total: ${Total}");
    dialog.values["Total"] = "5";
    dialog.status = "an old error";
    const auto result = dialog.open("ok\n@barcode NOPE 1");
    ASSERT_FALSE(result);
    // The location points at the second line, where the unknown barcode kind is.
    EXPECT_TRUE(result.error().starts_with("line 2, column ")) << result.error();
    EXPECT_EQ(dialog.params, (std::vector<TemplateParameter>{{"Total", false}}));
    EXPECT_EQ(dialog.values, (ParamValues{{"Total", "5"}}));
    EXPECT_EQ(dialog.status, std::nullopt);  // cleared before parsing
    EXPECT_FALSE(dialog.searching);
    EXPECT_FALSE(dialog.receiver.has_value());
}

// With no remembered key, the first of the found printers is selected.
TEST_F(PrintDialogTest, ATemplateWithoutParametersStillListsPrinters) {
    const PrintDialog dialog = opened("# Thanks");
    EXPECT_TRUE(dialog.params.empty());
    EXPECT_TRUE(dialog.values.empty());
    EXPECT_EQ(dialog.printers, kThree);
    EXPECT_EQ(dialog.selected, 0u);
}

// ---------------------------------------------------------------------------------
// Discovery

TEST_F(PrintDialogTest, FramesKeepComingUntilTheResultIsTakenIn) {
    // While the gate is closed, every frame must ask for another so the window keeps polling, and
    // no rows appear.
    const auto gate = std::make_shared<Gate>();
    PrintDialog dialog;
    dialog.discover = waiting(gate, kThree);
    ASSERT_TRUE(dialog.open("x"));
    for (int frame = 0; frame < 10; ++frame) {
        EXPECT_TRUE(frame_asks_for_another(dialog));
        EXPECT_TRUE(dialog.searching);
        EXPECT_TRUE(dialog.printers.empty());
    }
    // From here the worker returns and the loop counts how many frames it takes to receive the
    // result.
    gate->open.count_down();
    int frames = 0;
    int repaints = 0;
    const auto until = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (dialog.searching && std::chrono::steady_clock::now() < until) {
        ++frames;
        repaints += frame_asks_for_another(dialog) ? 1 : 0;
        std::this_thread::sleep_for(100us);
    }
    // Every frame asked for the next one but the frame that took the result in.
    EXPECT_EQ(repaints, frames - 1);
    EXPECT_FALSE(dialog.searching);
    EXPECT_FALSE(dialog.receiver.has_value());
    EXPECT_EQ(dialog.printers, kThree);
    EXPECT_EQ(dialog.selected, 0u);
    // The idle frame asks for no repaint, so the window can sleep.
    EXPECT_FALSE(frame_asks_for_another(dialog));  // idle costs nothing
}

// pthread_getattr_np, a glibc call, reads the worker's own stack size and detach state. 2 MiB is 2
// × 1024 × 1024 = 2097152 bytes.
TEST_F(PrintDialogTest, EachDiscoveryRunsOnADetachedThreadWithA2MiBStack) {
    // The defaults make each expectation fail if the worker never ran or the attribute query
    // failed.
    struct Seen {
        bool main_thread = true;
        std::size_t stack = 0;
        int detach_state = -1;
    };
    const auto seen = std::make_shared<Seen>();
    const auto main_thread = std::this_thread::get_id();
    PrintDialog dialog;
    dialog.discover = [seen, main_thread]() -> DiscoveryResult {
        seen->main_thread = std::this_thread::get_id() == main_thread;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &seen->stack);
            pthread_attr_getdetachstate(&attributes, &seen->detach_state);
            pthread_attr_destroy(&attributes);
        }
        return std::vector<PrinterEntry>{};
    };
    ASSERT_TRUE(dialog.open("x"));
    frames_until_idle(dialog);
    EXPECT_FALSE(seen->main_thread);
    EXPECT_EQ(seen->stack, 2u * 1024 * 1024);
    EXPECT_EQ(seen->detach_state, PTHREAD_CREATE_DETACHED);
}

// The error text is the debug form of the PrintError. The earlier rows and selected index 2 stay
// in place.
TEST_F(PrintDialogTest, AFailedDiscoveryShowsItsErrorAndKeepsTheOldList) {
    PrintDialog dialog = opened("x");
    dialog.selected = 2;
    // std::unexpected builds the error side of DiscoveryResult.
    dialog.discover = returning(std::unexpected(PrintError{print_error::Serial{{SerialErrorKind::Unknown, "no ports"}}}));
    dialog.start_discovery();
    frames_until_idle(dialog);
    EXPECT_EQ(dialog.status, "Serial(Error { kind: Unknown, description: \"no ports\" })");
    EXPECT_EQ(dialog.printers, kThree);
    EXPECT_EQ(dialog.selected, 2u);
}

// A discovery that throws ends its worker with no result. The dialog stops searching with no
// status and keeps its rows.
TEST_F(PrintDialogTest, AWorkerThatEndsWithoutAResultEndsTheSearchSilently) {
    PrintDialog dialog = opened("x");
    dialog.discover = []() -> DiscoveryResult { throw std::runtime_error("enumeration broke"); };
    dialog.start_discovery();
    frames_until_idle(dialog);
    EXPECT_FALSE(dialog.searching);
    EXPECT_FALSE(dialog.receiver.has_value());
    EXPECT_EQ(dialog.status, std::nullopt);
    EXPECT_EQ(dialog.printers, kThree);
    EXPECT_EQ(dialog.selected, 0u);
}

// start_discovery clears the status at once but keeps the old rows on show until the new list
// arrives.
TEST_F(PrintDialogTest, RefreshClearsTheStatusAndShowsTheOldRowsUntilTheNewListArrives) {
    PrintDialog dialog = opened("x");
    dialog.selected = 1;
    dialog.status = "Select a printer";
    const auto gate = std::make_shared<Gate>();
    const std::vector<PrinterEntry> other = {serial_printer("/dev/rfcomm0"), serial_printer("/dev/ttyUSB1")};
    dialog.discover = waiting(gate, other);
    dialog.start_discovery();
    EXPECT_TRUE(dialog.searching);
    EXPECT_EQ(dialog.status, std::nullopt);
    EXPECT_TRUE(frame_asks_for_another(dialog));
    EXPECT_EQ(dialog.printers, kThree);
    gate->open.count_down();
    frames_until_idle(dialog);
    EXPECT_EQ(dialog.printers, other);
    // Index 1 stays even though it now names /dev/ttyUSB1 rather than TM-T20.
    EXPECT_EQ(dialog.selected, 1u);  // the index stays, whatever printer now stands there
}

// Opening again starts a newer discovery. The older one, released later, must change nothing and
// must not even ask for a frame.
TEST_F(PrintDialogTest, OnlyTheNewestDiscoveryReachesTheDialog) {
    const auto first = std::make_shared<Gate>();
    PrintDialog dialog;
    dialog.discover = waiting(first, std::vector<PrinterEntry>{serial_printer("/dev/old")});
    ASSERT_TRUE(dialog.open("x"));
    EXPECT_TRUE(frame_asks_for_another(dialog));

    dialog.discover = returning(kThree);
    ASSERT_TRUE(dialog.open("y"));  // opened again before the first discovery ended
    frames_until_idle(dialog);
    EXPECT_EQ(dialog.printers, kThree);

    first->open.count_down();
    wait_until([&] { return first->finished.load(); });
    // finished is set before the old worker sends its result, so this pause gives the stale result
    // time to arrive if it were going to.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(frame_asks_for_another(dialog));
    EXPECT_EQ(dialog.printers, kThree);
    EXPECT_FALSE(dialog.searching);

    // Also when the newer one is the slower: the older result never arrives.
    const auto slow = std::make_shared<Gate>();
    // This fast discovery returns before the slow newer one is even started, yet its result must
    // be discarded because a newer search replaced it.
    dialog.discover = returning(std::vector<PrinterEntry>{serial_printer("/dev/older")});
    dialog.start_discovery();
    dialog.discover = waiting(slow, std::vector<PrinterEntry>{serial_printer("/dev/newer")});
    dialog.start_discovery();
    // By now the older result has surely been produced. The frame still asks for more because the
    // newer search is pending, and the rows are unchanged.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(frame_asks_for_another(dialog));
    EXPECT_EQ(dialog.printers, kThree);
    slow->open.count_down();
    frames_until_idle(dialog);
    EXPECT_EQ(dialog.printers, std::vector<PrinterEntry>{serial_printer("/dev/newer")});
}

// The dialog is destroyed while its worker is still blocked. The worker must still finish, and it
// reaches only the shared gate.
TEST_F(PrintDialogTest, ReleasingTheDialogWhileSearchingLetsTheWorkerFinish) {
    const auto gate = std::make_shared<Gate>();
    {
        PrintDialog dialog;
        dialog.discover = waiting(gate, kThree);
        ASSERT_TRUE(dialog.open("x"));
    }
    gate->open.count_down();
    wait_until([&] { return gate->finished.load(); });
    EXPECT_TRUE(gate->finished);
    std::this_thread::sleep_for(5ms);  // its send fails quietly; the leak checker sees the rest
}

TEST_F(PrintDialogTest, TheRememberedPrinterIsRestoredAfterEachDiscovery) {
    // selected_before and manual_before are the state before the result arrives. selected, manual
    // and manual_target are the state after it.
    struct Case {
        const char* what;
        std::optional<std::string> settings;  // the file's text; none: no file
        std::vector<PrinterEntry> found;
        std::optional<std::size_t> selected_before;
        bool manual_before;
        std::optional<std::size_t> selected;
        bool manual;
        std::string manual_target;
        bool remembered;  // the choice is the remembered printer
    };
    // Keys are trimmed. A "manual:" key turns manual entry on with the trimmed target and leaves
    // the selection alone. A found key turns manual entry off. An empty manual key, or one that
    // matches nothing, restores nothing: an existing selection stays even past the list's end,
    // otherwise index 0 is selected, or nothing if the list is empty. A file that load_config
    // cannot use counts as no file.
    const std::vector<Case> cases = {
        {"no settings file", std::nullopt, kThree, std::nullopt, false, 0, false, "", false},
        {"a found key", R"({"last_printer_key": "usb:04b8:0202"})", kThree, std::nullopt, false, 1, false, "", true},
        {"a found key turns manual entry off", R"({"last_printer_key": "serial:/dev/ttyUSB0"})", kThree, 0, true, 2,
         false, "", true},
        {"a found key with white space around it", R"({"last_printer_key": " \tusb:04b8:0202\n"})", kThree, 0, false,
         1, false, "", true},
        {"a manual key", R"({"last_printer_key": "manual:  /dev/cu.usbserial-1410 "})", kThree, std::nullopt, false,
         std::nullopt, true, "/dev/cu.usbserial-1410", true},
        {"a manual key leaves the selection", R"({"last_printer_key": "manual:COM3"})", kThree, 2, false, 2, true,
         "COM3", true},
        {"manual: alone is no key", R"({"last_printer_key": "manual:"})", kThree, std::nullopt, false, 0, false, "",
         false},
        {"manual: and spaces is no key", R"({"last_printer_key": "manual:   "})", kThree, std::nullopt, true, 0, true,
         "", false},
        {"a key that matches nothing keeps a selection", R"({"last_printer_key": "usb:dead:beef"})", kThree, 2, false, 2,
         false, "", false},
        {"a key that matches nothing, nothing selected", R"({"last_printer_key": "usb:dead:beef"})", kThree,
         std::nullopt, false, 0, false, "", false},
        {"a selection past a shorter list stays", std::nullopt, {kThree[0]}, 2, false, 2, false, "", false},
        {"an empty list selects nothing", std::nullopt, {}, std::nullopt, false, std::nullopt, false, "", false},
        {"an unusable settings file", R"({"last_printer_key": "usb:04b8:0202", "version": -1})", kThree, std::nullopt,
         false, 0, false, "", false},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Deleting the file keeps one case's settings from reaching the next.
        fs::remove(settings, ignored);
        if (c.settings) store_settings(*c.settings);
        PrintDialog dialog;
        dialog.selected = c.selected_before;
        dialog.manual = c.manual_before;
        // This is set to the opposite of the expected value, so each case proves the result sets
        // the flag both ways.
        dialog.choice_remembered = !c.remembered;  // whatever an earlier result left
        dialog.discover = returning(c.found);
        ASSERT_TRUE(dialog.open("x")) << c.what;
        frames_until_idle(dialog);
        EXPECT_EQ(dialog.printers, c.found) << c.what;
        EXPECT_EQ(dialog.selected, c.selected) << c.what;
        EXPECT_EQ(dialog.manual, c.manual) << c.what;
        EXPECT_EQ(dialog.manual_target, c.manual_target) << c.what;
        EXPECT_EQ(dialog.choice_remembered, c.remembered) << c.what;
    }
}

// A file written after the first discovery is still honoured by the next one, so the settings are
// not cached at open.
TEST_F(PrintDialogTest, TheSettingsAreReadAfreshForEveryResult) {
    PrintDialog dialog = opened("x");
    EXPECT_EQ(dialog.selected, 0u);
    store_settings(R"({"last_printer_key": "serial:/dev/ttyUSB0"})");
    dialog.start_discovery();
    frames_until_idle(dialog);
    EXPECT_EQ(dialog.selected, 2u);
}

// ---------------------------------------------------------------------------------
// print

PosMetadata paper(float width_mm) {
    PosMetadata metadata;
    metadata.page_width_mm = width_mm;
    return metadata;
}

// A heading, a text parameter, a boolean parameter printed as a check box, and a cut.
constexpr std::string_view kReceipt = "# Receipt\nTotal: ${Total}\n$[Paid] paid\n@cut";

// A decoding failure comes back as a single "unreadable: ..." line, so it shows up in the
// EXPECT_EQ difference rather than stopping the test.
std::vector<std::string> printed_lines(const std::string& bytes) {
    const auto receipt = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (!receipt) return {"unreadable: " + receipt.error()};
    return receipt->text_lines();
}

// A successful print clears the status, commits the values and stores the selected printer's key.
// The 58 mm paper still fits all three lines.
TEST_F(PrintDialogTest, PrintsToTheSelectedPrinterAndRemembersIt) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    PrintDialog dialog = opened(kReceipt, {usb_printer(0x0416, 0x5011, "POS-80"), serial_printer(pty.path)});
    dialog.selected = 1;
    dialog.values = {{"Paid", "true"}, {"Total", "9.50"}};

    EXPECT_TRUE(dialog.print(kReceipt, paper(58.0f), std::nullopt));
    EXPECT_EQ(dialog.status, std::nullopt);
    EXPECT_EQ(printed_lines(pty.drain()), (std::vector<std::string>{"Receipt", "Total: 9.50", "[x] paid"}));
    EXPECT_EQ(dialog.committed_values, dialog.values);
    EXPECT_EQ(stored_key(), "serial:" + pty.path);

    // The next opening starts from what was printed.
    dialog.values.clear();
    // After the values are cleared, opening again seeds them from what was committed by the print.
    ASSERT_TRUE(dialog.open(kReceipt));
    EXPECT_EQ(dialog.values, (ParamValues{{"Paid", "true"}, {"Total", "9.50"}}));
    frames_until_idle(dialog);
}

// The typed target is trimmed for opening the port and for the stored "manual:" key, while the
// field keeps its spaces. "no" counts as false and prints as an empty box.
TEST_F(PrintDialogTest, PrintsToATypedPortAndRemembersItBare) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    PrintDialog dialog = opened(kReceipt, {});
    dialog.manual = true;
    dialog.manual_target = "  " + pty.path + " \t";
    dialog.values = {{"Paid", "no"}, {"Total", "1"}};

    EXPECT_TRUE(dialog.print(kReceipt, paper(80.0f), std::nullopt));
    EXPECT_EQ(dialog.status, std::nullopt);
    EXPECT_EQ(printed_lines(pty.drain()), (std::vector<std::string>{"Receipt", "Total: 1", "[ ] paid"}));
    EXPECT_EQ(stored_key(), "manual:" + pty.path);
    EXPECT_EQ(dialog.manual_target, "  " + pty.path + " \t");  // the field is left as typed
}

// The settings are stored as a JSON array, a form the program never writes, so a byte-for-byte
// equal file proves an unchanged key is not written again.
TEST_F(PrintDialogTest, AnUnchangedKeyIsNotWrittenAgain) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // A form this program never writes, so a rewrite would show.
    const std::string stored = "[1, 72.5, \"serial:" + pty.path + "\"]";
    store_settings(stored);
    PrintDialog dialog = opened(kReceipt, {serial_printer(pty.path)});
    ASSERT_EQ(dialog.selected, 0u);
    dialog.values = {{"Paid", "1"}, {"Total", "2"}};
    EXPECT_TRUE(dialog.print(kReceipt, paper(80.0f), std::nullopt));
    EXPECT_EQ(read_whole_file(settings), stored);

    // A different printer is stored over it, keeping the other settings.
    Pty other;
    // A second printer is added by hand, without any discovery, so the stored key must change.
    dialog.printers.push_back(serial_printer(other.path));
    dialog.selected = 1;
    EXPECT_TRUE(dialog.print(kReceipt, paper(80.0f), std::nullopt));
    // The array's 72.5 must survive the rewrite as default_page_width_mm.
    EXPECT_EQ(load_config().default_page_width_mm, 72.5f);
    EXPECT_EQ(stored_key(), "serial:" + other.path);
}

// XDG_CONFIG_HOME names a regular file, so the settings folder cannot be made. This inner guard
// overrides the fixture's until the test ends. Printing still succeeds with no status, and nothing
// is stored.
TEST_F(PrintDialogTest, AnUnwritableSettingsFolderStillPrints) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const fs::path blocker = dir.write("blocker", "a file where the settings folder would go");
    const EnvGuard unwritable{{"XDG_CONFIG_HOME", blocker.c_str()}};
    PrintDialog dialog = opened(kReceipt, {serial_printer(pty.path)});
    dialog.values = {{"Paid", "false"}, {"Total", "3"}};
    EXPECT_TRUE(dialog.print(kReceipt, paper(80.0f), std::nullopt));
    EXPECT_EQ(dialog.status, std::nullopt);
    EXPECT_EQ(printed_lines(pty.drain()).size(), 3u);
    EXPECT_EQ(stored_key(), std::nullopt);
}

// A relative image path is resolved in the document's folder: docs/receipt.pos leads to
// docs/kelvanto-test-logo.pgm. The picture is 2 × 1, one black pixel and one white.
TEST_F(PrintDialogTest, RelativeImagesResolveBesideTheDocument) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    dir.write("docs/kelvanto-test-logo.pgm", testing::make_pgm(2, 1, {0, 255}));
    constexpr std::string_view text = "@image kelvanto-test-logo.pgm";
    PrintDialog dialog = opened(text, {serial_printer(pty.path)});

    EXPECT_TRUE(dialog.print(text, paper(80.0f), dir.path() / "docs" / "receipt.pos"));
    const std::string bytes = pty.drain();
    const auto receipt = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(receipt->items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<testing::PrintedRaster>(receipt->items[0]));

    // Without a saved document the path is taken as it is, here from the test's
    // working folder, where no such picture exists.
    EXPECT_FALSE(dialog.print(text, paper(80.0f), std::nullopt));
    ASSERT_TRUE(dialog.status);
    // The status names the directive and the path as written.
    EXPECT_TRUE(dialog.status->starts_with("Image(\"image kelvanto-test-logo.pgm: ")) << *dialog.status;
}

TEST_F(PrintDialogTest, FailuresSetTheStatusAndLeaveTheDialogAsItWas) {
    // setup changes the default dialog for one case. status is the exact text expected. commits
    // tells whether committed_values becomes the values at the moment of printing.
    struct Case {
        const char* what;
        std::function<void(PrintDialog&)> setup;
        std::string_view text;
        std::string status;
        bool commits;
    };
    const std::string missing_port = "/dev/kelvanto-no-such-port";
    // Parse and value checks fail before anything is committed. An empty text parameter and every
    // failure to choose or open a target commit the values first. In no case is a settings file
    // created.
    const std::vector<Case> cases = {
        {"a template that does not parse", [](PrintDialog&) {}, "@nonsense", "Template has parse errors", false},
        {"no entries, named in name order", [](PrintDialog& d) { d.values.clear(); }, kReceipt,
         "Missing value for parameter Paid", false},
        {"no boolean word", [](PrintDialog& d) { d.values["Paid"] = "maybe"; }, kReceipt,
         "Invalid boolean for Paid: use true/false", false},
        {"an empty text parameter", [](PrintDialog& d) { d.values["Total"] = ""; }, kReceipt,
         "missing parameters: Total", true},
        {"a blank typed port, a printer selected",
         [](PrintDialog& d) {
             // A blank typed target counts as none, even with a printer selected, once manual
             // entry is on.
             d.manual = true;
             d.manual_target = " \t ";
         },
         kReceipt, "Select a printer or enter a port/queue name", true},
        {"a selection past the end of a shorter list", [](PrintDialog& d) { d.selected = 5; }, kReceipt,
         "Select a printer", true},
        {"nothing selected", [](PrintDialog& d) { d.selected.reset(); }, kReceipt, "Select a printer", true},
        {"a printer that does not open",
         [&](PrintDialog& d) { d.printers = {serial_printer(missing_port)}; }, kReceipt,
         "Open(\"4800 baud: No such file or directory\")", true},
        {"a spooler queue",
         [](PrintDialog& d) { d.printers = {{"q", "Queue", printer_target::Winspool{"Queue"}}}; }, kReceipt,
         "Open(\"Windows spooler printing is only available on Windows\")", true},
        {"a typed port that does not open",
         [&](PrintDialog& d) {
             d.manual = true;
             d.manual_target = missing_port;
         },
         kReceipt, "Open(\"could not open serial port '/dev/kelvanto-no-such-port'\")", true},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh dialog whose discovery found nothing. The single USB row
        // and its selection are then set by hand.
        PrintDialog dialog = opened(kReceipt, {});
        dialog.printers = {usb_printer(0x0416, 0x5011, "POS-80")};
        dialog.selected = 0;
        dialog.values = {{"Paid", "yes"}, {"Total", "4.20"}};
        dialog.committed_values = {{"Total", "earlier"}};
        dialog.status = "an old error";
        c.setup(dialog);
        // Snapshots of the state before printing. A failure must leave all of it as it was, except
        // committed_values when the case commits.
        const ParamValues values = dialog.values;
        const ParamValues committed = dialog.committed_values;
        const std::vector<PrinterEntry> printers = dialog.printers;
        const std::optional<std::size_t> selected = dialog.selected;
        const bool manual = dialog.manual;
        const std::string manual_target = dialog.manual_target;

        EXPECT_FALSE(dialog.print(c.text, paper(80.0f), std::nullopt)) << c.what;
        EXPECT_EQ(dialog.status, c.status) << c.what;
        EXPECT_EQ(dialog.committed_values, c.commits ? values : committed) << c.what;
        EXPECT_EQ(dialog.values, values) << c.what;
        EXPECT_EQ(dialog.printers, printers) << c.what;
        EXPECT_EQ(dialog.selected, selected) << c.what;
        EXPECT_EQ(dialog.manual, manual) << c.what;
        EXPECT_EQ(dialog.manual_target, manual_target) << c.what;
        // The file never exists on a failure, because the key is stored only after a successful
        // print.
        EXPECT_FALSE(fs::exists(settings)) << c.what;
    }
}

// The failed print still committed the empty Total, so the next opening shows it empty again, next
// to Paid's "true".
TEST_F(PrintDialogTest, AnEmptyTextParameterIsEmptyAgainAtTheNextOpening) {
    PrintDialog dialog = opened(kReceipt);
    dialog.values = {{"Paid", "true"}, {"Total", ""}};
    EXPECT_FALSE(dialog.print(kReceipt, paper(80.0f), std::nullopt));
    EXPECT_EQ(dialog.status, "missing parameters: Total");
    ASSERT_TRUE(dialog.open(kReceipt));
    EXPECT_EQ(dialog.values, (ParamValues{{"Paid", "true"}, {"Total", ""}}));
    frames_until_idle(dialog);
}

}  // namespace
}  // namespace kelvanto
