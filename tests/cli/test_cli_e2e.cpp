// kelvanto-bin run as a user runs it: the built program is started with a command
// line, its standard streams and exit status are read, and a pseudo-terminal stands
// in for a serial printer (the test reads the printer's bytes on the main side).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/env_guard.hpp"
#include "support/escpos_reader.hpp"
#include "support/hidden_proc.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/zxing_decode.hpp"
#include "template/document.hpp"
#include "template/help_text.hpp"
#include "template/link.hpp"

extern char** environ;

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

// ---- Running the program ----

enum class StdoutMode { Capture, Closed, BrokenPipe, Full };

struct RunResult {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
    std::string printer;  // what arrived on the pseudo-terminal
};

using testing::Pty;

// Reads whatever `fd` holds now; false at end of file (or on an error other than EAGAIN).
bool read_some(int fd, std::string& into) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

struct Invocation {
    std::vector<std::string> args;
    std::optional<fs::path> cwd;
    StdoutMode stdout_mode = StdoutMode::Capture;
    const Pty* printer = nullptr;     // read while the program runs
    bool read_printer = true;         // false: leave the printer's bytes unread
    fs::path program = KELVANTO_BIN;
};

Invocation command(std::vector<std::string> args) {
    Invocation r;
    r.args = std::move(args);
    return r;
}

RunResult start(const Invocation& r) {
    RunResult result;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (r.stdout_mode) {
        case StdoutMode::Capture: posix_spawn_file_actions_adddup2(&actions, out[1], 1); break;
        case StdoutMode::Closed: posix_spawn_file_actions_addclose(&actions, 1); break;
        case StdoutMode::Full: posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0); break;
        case StdoutMode::BrokenPipe:
            ::close(out[0]);  // nobody will ever read this pipe
            out[0] = -1;
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            break;
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (r.cwd) posix_spawn_file_actions_addchdir_np(&actions, r.cwd->c_str());

    std::vector<std::string> argv_text{r.program.string()};
    argv_text.insert(argv_text.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        if (out[0] >= 0) ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    const int printer_fd = r.printer != nullptr && r.read_printer ? r.printer->main_fd : -1;
    bool out_open = out[0] >= 0;
    bool err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                         {printer_fd, POLLIN, 0}};
        if (::poll(fds, 3, 100) < 0 && errno != EINTR) break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) out_open = read_some(out[0], result.out);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) err_open = read_some(err[0], result.err);
        if (printer_fd >= 0 && (fds[2].revents & POLLIN) != 0) read_some(printer_fd, result.printer);
    }
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);

    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

    // Bytes the program wrote before it ended are already in the terminal's buffer.
    if (printer_fd >= 0) {
        pollfd p{printer_fd, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0 && read_some(printer_fd, result.printer)) {
        }
    }
    return result;
}

std::string describe(const Invocation& r) {
    std::string s = "kelvanto-bin";
    for (const auto& a : r.args) s += " '" + a + "'";
    return s;
}

// ---- Files ----

class CliE2e : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelvanto-cli-e2e-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // A .pos document with the given body (the compact form is also what a link carries).
    fs::path write_doc(const std::string& name, const std::string& body, float width = 58.0f) const {
        PosFile doc;
        doc.metadata.page_width_mm = width;
        doc.body = body;
        return write(name, to_compact_json(doc));
    }

    fs::path dir_;
};

fs::path example(const std::string& name) { return fs::path(KELVANTO_SOURCE_DIR) / "examples" / name; }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// ---- print ----

// The job written out by hand: 58 mm paper gives 32 columns.
//   ## Bill ${A}                  -> ESC a 0, ESC E 1, "Bill 1", LF, ESC E 0
//   :left: Tea :right: 1.50       -> one padded row line, left aligned
//   ---                           -> 32 dashes
//   @cut                          -> GS V 66 0
TEST_F(CliE2e, PrintWritesTheExactBytesToTheSerialPrinter) {
    const fs::path file = write_doc("receipt.pos", "## Bill ${A}\n:left: Tea :right: 1.50\n---\n@cut\n");
    std::string expected = "\x1b@\x1bt";
    expected += '\0';
    expected += std::string("\x1b" "a") + '\0' + "\x1b" "E\x01" "Bill 1\n\x1b" "E" + '\0';
    expected += std::string("\x1b" "a") + '\0' + "Tea" + std::string(25, ' ') + "1.50\n";
    expected += std::string(32, '-') + "\n";
    expected += std::string("\x1dVB") + '\0';

    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const Invocation r{{"print", file.string(), "-p", pty.path, "--set", "A=1"}, {}, StdoutMode::Capture, &pty};
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, "");  // a successful print is silent
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.printer, expected);
}

TEST_F(CliE2e, PrintFailuresAreOneLineOnStandardErrorWithExitCode1) {
    write("not-json.pos", "receipt");
    write("v2.pos", R"({"version":2,"metadata":{"page_width_mm":58},"body":""})");
    write_doc("params.pos", "Total ${Total}\nPaid $[Paid]\nFor ${Name}\n");
    write_doc("bad-template.pos", "### x\n");
    write_doc("ean.pos", "@barcode EAN13 12345678901\n");
    write_doc("ok.pos", "Hello\n");
    // More than 10 m of paper, each from one kind of item.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "x\n";
    write_doc("lines.pos", lines);
    std::string feeds;
    for (int i = 0; i < 11; ++i) feeds += "@feed 255\n";
    write_doc("feeds.pos", feeds);
    write("tall.pgm", testing::make_pgm(8, 85000, std::vector<std::uint8_t>(8 * 85000, 0)));
    write_doc("picture.pos", "@image tall.pgm\n");
    write_doc("qr.pos", "@qr " + std::string(420, 'x') + " size=16\n", 80.0f);
    write_doc("code39.pos", "@barcode CODE39 ${Code}\n");
    const std::string paper = R"(Limit("print job needs more than 10 m of paper"))";
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const std::string ok = (dir_ / "ok.pos").string();
    const std::string params = (dir_ / "params.pos").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        // The --set values are checked first; the file is not even read.
        {{"print", "missing.pos", "-p", pty.path, "--set", "Bad", "--set", "=x"},
         "invalid parameter 'Bad', expected NAME=VALUE"},
        {{"print", "missing.pos", "-p", pty.path, "--set", "=x"}, "parameter name cannot be empty"},
        {{"print", (dir_ / "missing.pos").string(), "-p", pty.path},
         R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {{"print", (dir_ / "not-json.pos").string(), "-p", pty.path},
         R"(Json(Error("expected value", line: 1, column: 1)))"},
        {{"print", (dir_ / "v2.pos").string(), "-p", pty.path}, "UnsupportedVersion(2)"},
        {{"print", params, "-p", pty.path, "--set", "Paid=maybe"}, "missing parameters: Name, Total"},
        {{"print", params, "-p", pty.path, "--set", "Total=1", "--set", "Name=", "--set", "Paid=1"},
         "missing parameters: Name"},
        {{"print", params, "-p", pty.path, "--set", "Total=1", "--set", "Name=A", "--set", "Paid=maybe"},
         "invalid boolean for Paid: use true/false (or 1/0, yes/no)"},
        {{"print", (dir_ / "bad-template.pos").string(), "-p", pty.path},
         "line 1, column 1: heading must use # or ##"},
        {{"print", (dir_ / "ean.pos").string(), "-p", pty.path}, R"(Barcode("EAN13 requires 12-13 digits"))"},
        {{"print", (dir_ / "lines.pos").string(), "-p", pty.path}, paper},
        {{"print", (dir_ / "feeds.pos").string(), "-p", pty.path}, paper},
        {{"print", (dir_ / "picture.pos").string(), "-p", pty.path}, paper},
        {{"print", (dir_ / "qr.pos").string(), "-p", pty.path},
         R"(Barcode("QR code is 1296 dots wide (version 16 at 16 dots per module); the paper holds 576. )"
         R"(Use a smaller size, RASTER or shorter data"))"},
        // A value that trims to nothing leaves no data.
        {{"print", (dir_ / "code39.pos").string(), "-p", pty.path, "--set", "Code= "},
         R"(Barcode("CODE39 data is empty"))"},
        {{"print", ok, "-p", (dir_ / "no-such-tty").string()},
         "Open(\"could not open serial port '" + (dir_ / "no-such-tty").string() + "'\")"},
        {{"print", ok, "-p", "  "}, "NotFound"},
    };
    for (const auto& c : cases) {
        const Invocation r{c.args, {}, StdoutMode::Capture, &pty};
        const RunResult got = start(r);
        EXPECT_EQ(got.exit_code, 1) << describe(r);
        EXPECT_EQ(got.err, c.message + "\n") << describe(r);
        EXPECT_EQ(got.out, "") << describe(r);
        EXPECT_EQ(got.printer, "") << describe(r);
    }
}

// A day report of 600 rows is far within the job's paper, and a receipt number
// too wide for 6-dot modules prints with narrower ones.
TEST_F(CliE2e, PrintsALongReportAndALongNumberAsANativeBarcode) {
    std::string body = "# Day report\n";
    for (int i = 0; i < 600; ++i) body += "Sale " + std::to_string(i) + " :right: " + std::to_string(i) + ".00\n";
    body += "@barcode CODE128 {B${DocumentNumber}\n@cut\n";
    const fs::path file = write_doc("day.pos", body, 80.0f);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const Invocation r{{"print", file.string(), "-p", pty.path, "--set", "DocumentNumber=2026-000123"},
                       {}, StdoutMode::Capture, &pty};
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    const auto printed = testing::read_escpos(bytes_of(got.printer));
    ASSERT_TRUE(printed.has_value()) << printed.error();
    EXPECT_EQ(printed->text_lines().size(), 601u);  // the heading and 600 rows
    const testing::PrintedBarcode* barcode = nullptr;
    for (const auto& item : printed->items) {
        if (const auto* b = std::get_if<testing::PrintedBarcode>(&item)) barcode = b;
    }
    ASSERT_NE(barcode, nullptr);
    EXPECT_EQ(barcode->data, "{B2026-000123");
    EXPECT_EQ(barcode->module_width, 3);  // 156 modules: 468 of the 576 dots
}

TEST_F(CliE2e, PrintReportsAPrinterThatStopsTakingBytes) {
    // Far more than a terminal buffers (4 MB of raster barcodes across the widest
    // paper); the test never reads it, so the port stops accepting data and the
    // write times out.
    PosFile doc;
    doc.metadata.chars_per_line = 5461;
    doc.body = "@barcode RASTER CODE128 A height=255\n@barcode RASTER CODE128 B height=255\n";
    const fs::path file = write("long.pos", to_compact_json(doc));
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    Invocation r{{"print", file.string(), "-p", pty.path}, {}, StdoutMode::Capture, &pty};
    r.read_printer = false;
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "Write(\"Operation timed out\")\n");
}

TEST_F(CliE2e, PrintResolvesImagesAgainstTheFolderOfTheFileAsWritten) {
    std::ifstream png_in(example("museum-logo.png"), std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(png_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(png.empty());
    write_doc("ticket.pos", "@image logo.png\n");
    write("logo.png", png);
    write_doc("sub/ticket.pos", "@image logo.png\n");
    write("sub/logo.png", png);
    write_doc("other/ticket.pos", "@image logo.png\n");  // no image beside it
    Pty pty;
    ASSERT_FALSE(pty.path.empty());

    // A bare file name: images resolve against the working directory.
    // "sub/ticket.pos": against "sub", also when the working directory has one too.
    for (const std::string& file :
         std::vector<std::string>{"ticket.pos", "sub/ticket.pos", (dir_ / "sub" / "ticket.pos").string()}) {
        const Invocation r{{"print", file, "-p", pty.path}, dir_, StdoutMode::Capture, &pty};
        const RunResult got = start(r);
        EXPECT_EQ(got.exit_code, 0) << describe(r) << got.err;
        const auto printed = testing::read_escpos(bytes_of(got.printer));
        ASSERT_TRUE(printed) << printed.error();
        ASSERT_EQ(printed->items.size(), 1u);
        const auto* raster = std::get_if<testing::PrintedRaster>(&printed->items[0]);
        ASSERT_NE(raster, nullptr);
        EXPECT_EQ(raster->bitmap.width, 192u);
        EXPECT_EQ(raster->bitmap.height, 64u);
    }
    // The working directory's logo.png is not used for a file in another folder.
    const Invocation r{{"print", "other/ticket.pos", "-p", pty.path}, dir_, StdoutMode::Capture, &pty};
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_TRUE(got.err.starts_with("Image(")) << got.err;
    EXPECT_EQ(got.printer, "");
}

// ---- The examples ----

std::vector<std::string> lines_of(const testing::PrintedReceipt& r) { return r.text_lines(); }

bool has_line(const testing::PrintedReceipt& r, const std::string& line) {
    for (const auto& l : lines_of(r))
        if (l == line) return true;
    return false;
}

testing::PrintedReceipt print_example(const std::string& name, const std::vector<std::string>& sets) {
    Pty pty;
    EXPECT_FALSE(pty.path.empty());
    std::vector<std::string> args{"print", example(name).string(), "--printer", pty.path};
    for (const auto& s : sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    const Invocation r{args, {}, StdoutMode::Capture, &pty};
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 0) << describe(r);
    EXPECT_EQ(got.err, "") << describe(r);
    EXPECT_EQ(got.out, "") << describe(r);
    const auto printed = testing::read_escpos(bytes_of(got.printer));
    EXPECT_TRUE(printed) << name << ": " << printed.error();
    if (!printed) return {};
    EXPECT_TRUE(printed->initialised);
    EXPECT_EQ(printed->code_table, 0);
    EXPECT_FALSE(printed->items.empty());
    if (!printed->items.empty()) {
        EXPECT_TRUE(std::holds_alternative<testing::PrintedCut>(printed->items.back()));
    }
    return *printed;
}

TEST_F(CliE2e, CafeReceiptExamplePrintsWithItsParametersRowsAndQrLink) {
    const auto r = print_example("cafe-receipt.pos", {"StoreName=Harbour Cafe", "ReceiptNo=A-1042", "Table=7",
                                                      "Subtotal=16.25", "Vat=2.71", "Total=16.25",
                                                      "PaidByCard=yes", "Server=Maya"});
    EXPECT_TRUE(has_line(r, "Harbour Cafe"));
    EXPECT_TRUE(has_line(r, "Receipt A-1042" + std::string(48 - 14 - 7, ' ') + "Table 7"));
    EXPECT_TRUE(has_line(r, "2 x Flat white" + std::string(48 - 14 - 4, ' ') + "6.40"));
    EXPECT_TRUE(has_line(r, "TOTAL" + std::string(48 - 5 - 5, ' ') + "16.25"));
    EXPECT_TRUE(has_line(r, "Paid by card [x]"));
    EXPECT_TRUE(has_line(r, "Served by Maya"));
    std::vector<testing::PrintedQr> qrs;
    for (const auto& item : r.items)
        if (const auto* q = std::get_if<testing::PrintedQr>(&item)) qrs.push_back(*q);
    ASSERT_EQ(qrs.size(), 1u);
    EXPECT_EQ(qrs[0].data, "https://example.com/feedback?receipt=A-1042");
    EXPECT_EQ(qrs[0].module_size, 6);
    EXPECT_EQ(qrs[0].align, 1);
}

TEST_F(CliE2e, DeliveryNoteExamplePrintsCheckboxesAndARasterBarcode) {
    const auto r = print_example("delivery-note.pos", {"NoteNo=DN-20417", "Customer=Green Street Deli",
                                                       "DeliveryDate=16/12/2026", "DriverChecked=true",
                                                       "GoodCondition=no"});
    EXPECT_TRUE(has_line(r, "* [x] 12 x Paper towels, 2-ply"));
    EXPECT_TRUE(has_line(r, "* [ ] 4 x Floor cleaner, 5 l (back order)"));
    EXPECT_TRUE(has_line(r, "All items checked by driver [x]"));
    EXPECT_TRUE(has_line(r, "Received in good condition [ ]"));
    EXPECT_TRUE(has_line(r, "Customer" + std::string(48 - 8 - 17, ' ') + "Green Street Deli"));
    EXPECT_TRUE(has_line(r, "DN-20417"));
    // The note number is too long for a native code on 80 mm paper; drawn by the
    // program, it spans the printable width and scans.
    std::vector<testing::PrintedRaster> rasters;
    for (const auto& item : r.items)
        if (const auto* g = std::get_if<testing::PrintedRaster>(&item)) rasters.push_back(*g);
    ASSERT_EQ(rasters.size(), 1u);
    EXPECT_EQ(rasters[0].bitmap.width, 576u);
    EXPECT_EQ(rasters[0].bitmap.height, 80u);
    EXPECT_EQ(rasters[0].align, 1);
    const auto scanned = testing::decode_symbol(rasters[0].bitmap);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->format, "Code128");
    EXPECT_EQ(scanned->text, "DN-20417");
}

TEST_F(CliE2e, MuseumTicketExamplePrintsItsImageOn58mmPaper) {
    const auto r = print_example("museum-ticket.pos", {"VisitDate=16 Dec 2026", "Adults=2", "Children=1",
                                                       "Price=24.00", "TicketNo=T-88213"});
    std::vector<testing::PrintedRaster> rasters;
    for (const auto& item : r.items)
        if (const auto* g = std::get_if<testing::PrintedRaster>(&item)) rasters.push_back(*g);
    ASSERT_EQ(rasters.size(), 2u);
    // The logo at its own size (never enlarged), centred; the barcode across all 384 dots.
    EXPECT_EQ(rasters[0].bitmap.width, 192u);
    EXPECT_EQ(rasters[0].align, 1);
    EXPECT_EQ(rasters[1].bitmap.width, 384u);
    EXPECT_EQ(rasters[1].bitmap.height, 60u);
    // Stretched across the paper, the ticket number still scans.
    const auto scanned = testing::decode_symbol(rasters[1].bitmap);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->format, "Code128");
    EXPECT_EQ(scanned->text, "T-88213");
    EXPECT_TRUE(has_line(r, "CITY MUSEUM"));
    EXPECT_TRUE(has_line(r, "Adults" + std::string(32 - 6 - 1, ' ') + "2"));
    EXPECT_TRUE(has_line(r, "Ticket T-88213"));
}

// ---- list ----

TEST_F(CliE2e, ListPrintsPrintersOrSaysThereAreNone) {
    const Invocation r = command({"list"});
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.err, "");
    ASSERT_FALSE(got.out.empty());
    if (got.out != "No printers found.\n") {
        // "{id}\t{label}" lines, USB printers first.
        std::size_t at = 0;
        bool serial_seen = false;
        while (at < got.out.size()) {
            const auto end = got.out.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = got.out.substr(at, end - at);
            const auto tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            EXPECT_GT(line.size(), tab + 1) << line;
            const bool usb = line.starts_with("usb:");
            EXPECT_TRUE(usb || line.starts_with("serial:")) << line;
            if (usb) {
                EXPECT_FALSE(serial_seen) << line;
            }
            serial_seen = serial_seen || !usb;
            at = end + 1;
        }
    }
}

TEST_F(CliE2e, AClosedStandardOutputEndsWithExitCode1AndNoCrash) {
    const fs::path file = write_doc("r.pos", "Hello\n");
    struct Case {
        std::vector<std::string> args;
        StdoutMode mode;
    };
    const Case cases[] = {
        {{"list"}, StdoutMode::BrokenPipe},  // kelvanto-bin list | true
        {{"link", file.string()}, StdoutMode::Closed},  // kelvanto-bin link f.pos >&-
        {{"link", file.string()}, StdoutMode::BrokenPipe},
        {{"cli-help"}, StdoutMode::BrokenPipe},
        {{"cli-help"}, StdoutMode::Closed},
        {{"cli-help"}, StdoutMode::Full},  // kelvanto-bin cli-help > /dev/full
        {{"link", file.string()}, StdoutMode::Full},
        {{"--help"}, StdoutMode::Full},
        {{"--help"}, StdoutMode::Closed},
        {{"help", "print"}, StdoutMode::BrokenPipe},
    };
    for (const auto& c : cases) {
        const Invocation r{c.args, {}, c.mode};
        const RunResult got = start(r);
        EXPECT_TRUE(got.exited) << describe(r) << " signal " << got.signal;
        EXPECT_EQ(got.exit_code, 1) << describe(r);
    }
}

// ---- link ----

// Independent of the program's own decoder: base64url without padding, then raw inflate.
std::string base64url_to_bytes(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string::npos) return "<bad symbol>";
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string raw_inflate(const std::string& in) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return "<inflateInit2>";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<inflate " + std::to_string(rc) + ">";
}

TEST_F(CliE2e, LinkPrintsALinkThatDecodesBackToTheDocument) {
    const fs::path file = write("doc.pos",
                                "\xEF\xBB\xBF{\n  \"version\": 1,\n  \"metadata\": {\n    \"title\": \"Caf\xC3\xA9\",\n"
                                "    \"page_width_mm\": 57.5,\n    \"chars_per_line\": 30,\n    \"codepage\": \"CP437\"\n"
                                "  },\n  \"extra\": [1, 2],\n  \"body\": \"# Hi ${Name}\\n@cut\\n\"\n}");
    const Invocation r = command({"link", file.string()});
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const std::string prefix = "kelvanto://print?v=1&d=";
    ASSERT_TRUE(got.out.starts_with(prefix)) << got.out;
    ASSERT_TRUE(got.out.ends_with("\n"));
    const std::string link = got.out.substr(0, got.out.size() - 1);
    EXPECT_EQ(link.find('\n'), std::string::npos);

    const std::string json = raw_inflate(base64url_to_bytes(link.substr(prefix.size())));
    EXPECT_EQ(json,
              "{\"version\":1,\"metadata\":{\"title\":\"Caf\xC3\xA9\",\"page_width_mm\":57.5,\"chars_per_line\":30,"
              "\"codepage\":\"CP437\"},\"body\":\"# Hi ${Name}\\n@cut\\n\"}");

    const auto decoded = decode_document_link(link);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->document, *load_pos_file(file));
    EXPECT_FALSE(decoded->no_confirm);
}

// A document whose link has exactly `length` characters (random text barely compresses).
std::optional<PosFile> document_with_link_length(std::size_t length) {
    for (unsigned seed = 1; seed < 50; ++seed) {
        std::mt19937 rng(seed);
        std::string body;
        PosFile doc;
        doc.metadata.page_width_mm = 80.0f;
        while (body.size() < 9000) {
            body.push_back(static_cast<char>(' ' + rng() % 95));
            doc.body = body;
            const auto link = encode_document_link(doc);
            if (!link) return std::nullopt;
            if (link->size() == length) return doc;
            if (link->size() > length) break;
        }
    }
    return std::nullopt;
}

TEST_F(CliE2e, LinkWarnsAboutLinksLongerThan7000Characters) {
    // A link is 23 characters and base64 of no padding, which never has a length of
    // 4k + 1: 7000 cannot occur, so 6999 and 7001 are the neighbours of the limit.
    for (const std::size_t length : {std::size_t{6999}, std::size_t{7001}}) {
        const auto doc = document_with_link_length(length);
        ASSERT_TRUE(doc) << length;
        const fs::path file = write("long-" + std::to_string(length) + ".pos", to_compact_json(*doc));
        const RunResult got = start(command({"link", file.string()}));
        EXPECT_EQ(got.exit_code, 0);
        EXPECT_EQ(got.out.size(), length + 1);
        EXPECT_EQ(got.err, length > 7000 ? "warning: URL is 7001 characters (soft limit ~7000). Windows may truncate "
                                           "protocol URLs near 8KB total command line.\n"
                                         : "");
        const auto decoded = decode_document_link(got.out.substr(0, length));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->document, *doc);
    }
}

TEST_F(CliE2e, LinkOfAFileThatDoesNotLoad) {
    write("broken.pos", "{\"version\":1}");
    // A FIFO nobody writes to would hold open() for ever, an endless device would
    // fill memory, and a file over 16 MiB is refused before it is read (sparse:
    // it takes no room on the disk).
    ASSERT_EQ(::mkfifo((dir_ / "fifo.pos").c_str(), 0600), 0);
    const fs::path huge = write("huge.pos", "");
    fs::resize_file(huge, POS_FILE_BYTE_LIMIT + 1);
    const auto not_a_file = [](const std::string& path) {
        return R"(load failed: Io(Custom { kind: InvalidInput, error: ")" + path + R"( is not a regular file" }))";
    };
    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {(dir_ / "missing.pos").string(),
         R"(load failed: Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {(dir_ / "broken.pos").string(), R"(load failed: Json(Error("missing field `metadata`", line: 1, column: 13)))"},
        {(dir_ / "fifo.pos").string(), not_a_file((dir_ / "fifo.pos").string())},
        {"/dev/zero", not_a_file("/dev/zero")},
        {huge.string(), R"(load failed: Io(Custom { kind: FileTooLarge, error: ")" + huge.string() +
                            R"( is larger than 16777216 bytes" }))"},
    };
    for (const auto& c : cases) {
        const RunResult got = start(command({"link", c.file}));
        EXPECT_EQ(got.exit_code, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, c.message + "\n");
    }
}

// ---- cli-help, help and usage errors ----

TEST_F(CliE2e, CliHelpPrintsTheTextAndAnEmptyLine) {
    const RunResult got = start(command({"cli-help"}));
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, std::string(CLI_HELP_TEXT) + "\n");
    EXPECT_TRUE(got.out.ends_with("\n\n"));
}

TEST_F(CliE2e, HelpAndUsageErrors) {
    const RunResult help = start(command({"--help"}));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    std::size_t at = 0;
    for (const char* sub : {"\n  cli-help  ", "\n  list  ", "\n  print  ", "\n  link  "}) {
        const auto found = help.out.find(sub, at);
        EXPECT_NE(found, std::string::npos) << sub;
        at = found;
    }
    EXPECT_TRUE(help.out.starts_with("POS print document designer\n\nUsage: kelvanto-bin [OPTIONS] [FILE] [COMMAND]\n"));

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"list", "extra"},
         "error: unexpected argument 'extra' found\n\nUsage: kelvanto-bin list\n\nFor more information, try "
         "'--help'.\n"},
        {{"--version"},
         "error: unexpected argument '--version' found\n\nUsage: kelvanto-bin [OPTIONS] [FILE] [COMMAND]\n\nFor more "
         "information, try '--help'.\n"},
        {{"print", "receipt.pos"},
         "error: the following required arguments were not provided:\n  --printer <PRINTER>\n\nUsage: kelvanto-bin "
         "print [OPTIONS] --printer <PRINTER> <FILE>\n\nFor more information, try '--help'.\n"},
        // Not valid UTF-8: no link, and the parser refuses it.
        {{"\xff\xfe"},
         "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: kelvanto-bin [OPTIONS] [FILE] "
         "[COMMAND]\n\nFor more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        const Invocation r = command(c.args);
        const RunResult got = start(r);
        EXPECT_EQ(got.exit_code, 2) << describe(r);
        EXPECT_EQ(got.out, "") << describe(r);
        EXPECT_EQ(got.err, c.err) << describe(r);
    }
}

// ---- Start-up: links and windows ----

// Without a display a window face cannot open: one line, exit code 1. Which face
// was chosen shows in what it says; the windows themselves are tested under Xvfb.
TEST_F(CliE2e, StartUpChoosesTheFaceFromTheCommandLine) {
    const testing::EnvGuard no_display{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}};
    const std::string window = "Error: Init(";  // either window, which needs a display
    const fs::path file = write_doc("r.pos", "Hello\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;  // exact, or the start of the window error
        int exit_code;
    };
    const Case cases[] = {
        {{}, "", window, 1},  // the designer
        {{file.string()}, "", window, 1},
        {{"bogus"}, "", window, 1},
        {{"--print"}, "", "--print requires a .pos file path\n", 1},
        {{"--print", file.string()}, "", window, 1},
        {{"--print", "missing.pos"}, "", window, 1},
        // Not the first argument: no link; it names the file.
        {{"--print", "kelvanto://print?v=1&d=x"}, "", window, 1},
        {{" KELVANTO:garbage"}, "", window, 1},
        // After a link the parser does not run.
        {{"kelvanto://x", "--help"}, "", window, 1},
        {{"kelvanto:", "list"}, "", window, 1},
        // A subcommand wins over the top-level values.
        {{"--print", file.string(), "cli-help"}, std::string(CLI_HELP_TEXT) + "\n", "", 0},
    };
    for (const auto& c : cases) {
        const Invocation r = command(c.args);
        const RunResult got = start(r);
        EXPECT_EQ(got.exit_code, c.exit_code) << describe(r);
        EXPECT_EQ(got.out, c.out) << describe(r);
        if (c.err == window) {
            EXPECT_TRUE(got.err.starts_with(window) && got.err.ends_with(")\n") &&
                        got.err.find('\n') == got.err.size() - 1)
                << describe(r) << ": " << got.err;
            // The window module was loaded: the toolkit itself found no display.
            EXPECT_EQ(got.err.find("window module"), std::string::npos) << got.err;
        } else {
            EXPECT_EQ(got.err, c.err) << describe(r);
        }
    }
}

// The libraries the dynamic loader mapped into a run, as LD_DEBUG=files reports them on standard error.
TEST_F(CliE2e, CommandsStartWithoutTheHttpClientOrTheWindowLibraries) {
    write("logo.pgm", testing::make_pgm(2, 1, {0, 255}));
    const fs::path local = write_doc("local.pos", "@image logo.pgm\nHello\n");
    // A port of this machine that nothing listens on: the download fails, after loading the client.
    const fs::path remote = write_doc("remote.pos", "@image http://127.0.0.1:9/logo.png\n");
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const testing::EnvGuard trace{{"LD_DEBUG", "files"}};
    const std::string http = "libcurl.so", windows[] = {"kelvanto-windows.so", "libGL", "libglfw", "libX11"};
    for (const Invocation& r : {command({"link", local.string()}), command({"cli-help"}), command({"list"}),
                                Invocation{{"print", local.string(), "-p", pty.path}, {}, StdoutMode::Capture, &pty}}) {
        const RunResult got = start(r);
        EXPECT_EQ(got.exit_code, 0) << describe(r);
        ASSERT_NE(got.err.find("file=libz.so.1"), std::string::npos) << "no trace of the loader: " << got.err;
        EXPECT_EQ(got.err.find(http), std::string::npos) << describe(r);
        for (const auto& w : windows) EXPECT_EQ(got.err.find(w), std::string::npos) << describe(r) << ": " << w;
    }
    const RunResult download = start(Invocation{{"print", remote.string(), "-p", pty.path}, {}, StdoutMode::Capture, &pty});
    EXPECT_EQ(download.exit_code, 1);
    EXPECT_NE(download.err.find("file=" + http), std::string::npos) << download.err;
    EXPECT_NE(download.err.find("download http://127.0.0.1:9/logo.png: "), std::string::npos) << download.err;
}

TEST_F(CliE2e, AWindowWithoutItsModuleIsOneErrorLine) {
    const fs::path alone = dir_ / "alone";
    fs::create_directories(alone);
    fs::copy_file(KELVANTO_BIN, alone / "kelvanto-bin");
    Invocation r = command({});
    r.program = alone / "kelvanto-bin";
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, "Error: Init(\"the window module could not be loaded: " + (alone / "kelvanto-windows.so").string() +
                           ": cannot open shared object file: No such file or directory\")\n");
    // The command line needs no module.
    r.args = {"cli-help"};
    EXPECT_EQ(start(r).exit_code, 0);
}

// Without /proc the program cannot know its own folder: a window then fails with one
// line naming why, and nothing is loaded from the working folder, where a file of
// the module's name stands (a download folder, say). The sanitizers cannot read
// their options or list threads without /proc; what they add about that is left
// out, and the exit code is no proof of its own: the leak checker, failing, ends
// with 1 too.
TEST_F(CliE2e, AWindowWithoutProcIsOneErrorLineAndLoadsNothingFromTheWorkingFolder) {
    if (!testing::can_run_without_proc()) GTEST_SKIP() << "no private user and mount namespace here";
    write("kelvanto-windows.so", "not a module");
    const auto line = testing::without_proc({KELVANTO_BIN});
    Invocation r = command({line.begin() + 1, line.end()});
    r.program = line.front();
    r.cwd = dir_;
    const RunResult got = start(r);
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(testing::without_sanitizer_proc_notes(got.err),
              "Error: Init(\"the window module could not be found: /proc/self/exe cannot be read (No such file or "
              "directory)\")\n");
}

}  // namespace
}  // namespace kelvanto
