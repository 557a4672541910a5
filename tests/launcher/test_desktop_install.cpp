// Installing kelvanto on a Linux desktop the way the README tells a user to: the
// build installed with `cmake --install`, the desktop's databases updated, kelvanto
// made the handler of its links and documents; then the desktop's own opener
// (xdg-open) hands it a link and a document, on a virtual display of the test's own,
// in a home of the test's own. PATH is left as it is, without the prefix's bin/,
// as in a desktop session that does not know ~/.local/bin.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/escpos_reader.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Environment;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Width and height from a PNG file's header, or 0 × 0 when it is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
    const std::string bytes = testing::file_text(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

class DesktopInstall : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<testing::VirtualDisplay>(1024, 700);
        if (!display_->running()) GTEST_SKIP() << "no virtual X display (" << display_->error() << ")";
    }

    void TearDown() override {
        // A window still open (a failed check) goes before the display does.
        if (display_ && display_->running()) close_windows();
    }

    // Each case of a test gets a home of its own: `root_` holds it.
    fs::path home() const { return root_ / "home"; }
    fs::path data_home() const { return home() / ".local" / "share"; }
    fs::path config_home() const { return home() / ".config"; }

    // The session: the display, the private home and its XDG folders, `data_dirs`
    // (where an install outside the home is found) and the desktop xdg-open asks
    // to open things ("": none, so that xdg-open searches the entries itself).
    Environment session(const std::string& desktop) const {
        Environment env = testing::window_program_environment(*display_, config_home());
        env.emplace_back("HOME", home().string());
        env.emplace_back("XDG_DATA_HOME", data_home().string());
        env.emplace_back("XDG_DATA_DIRS", data_dirs_);
        env.emplace_back("XDG_CURRENT_DESKTOP", desktop);
        return env;
    }

    // Runs a command of the installation to its end; its standard output.
    std::string run(const std::vector<std::string>& args, const std::string& desktop = "") {
        const auto result = testing::run_command(args, session(desktop), testing::LONG_WAIT);
        EXPECT_TRUE(result.finished && result.exit_code == 0)
            << args.front() << " " << (args.size() > 1 ? args[1] : "") << " failed (" << result.exit_code
            << "):\n"
            << result.out;
        return result.out;
    }

    // The README's steps: install into `prefix`, update the databases of the
    // prefix's share/ folder, make kelvanto the handler of its link scheme and its
    // document type. A prefix outside the home stands for /usr/local: its share/
    // is then one of the session's data folders.
    void install_and_register(const fs::path& prefix) {
        fs::create_directories(home());
        const fs::path share = prefix / "share";
        data_dirs_ = share == data_home() ? "/usr/share" : share.string() + ":/usr/share";
        run({KELVANTO_CMAKE, "--install", KELVANTO_BUILD_DIR, "--prefix", prefix.string()});
        run({"update-desktop-database", (share / "applications").string()});
        run({"update-mime-database", (share / "mime").string()});
        run({"xdg-mime", "default", "kelvanto.desktop", "x-scheme-handler/kelvanto", "application/x-kelvanto-pos"});
    }

    // Settings in the private home that remember `key` as the last printer, written
    // as the settings file holds it.
    void remember(const std::string& key) {
        fs::create_directories(config_home() / "kelvanto");
        std::ofstream(config_home() / "kelvanto" / "config.json") << "{\"last_printer_key\": \"" << key << "\"}";
    }

    // xdg-open with `target`, run to its end; its exit code.
    int xdg_open(const std::string& target, const std::string& desktop) {
        // Its output goes to a file: the programs it starts inherit it and live on.
        testing::ChildProcess opener("xdg-open", {target}, session(desktop), dir_.path() / "xdg-open.log");
        const auto code = opener.wait(testing::LONG_WAIT);
        EXPECT_TRUE(code.has_value()) << "xdg-open did not end";
        return code.value_or(-1);
    }

    // The titles of the windows shown on the display.
    std::vector<std::string> window_titles() const {
        return lines_of(testing::run_command(
                            {"xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"},
                            display_->environment())
                            .out);
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::seconds within) const {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    // Ends the programs behind the shown windows (they were started through the
    // desktop, so only their windows name them) and waits until no window is left.
    void close_windows() {
        const auto pids = lines_of(testing::run_command(
                                       {"xdotool", "search", "--onlyvisible", "--name", ".", "getwindowpid", "%@"},
                                       display_->environment())
                                       .out);
        for (const auto& pid : pids) ::kill(std::stoi(pid), SIGTERM);
        EXPECT_TRUE(wait_until([&] { return window_titles().empty(); }, testing::LONG_WAIT));
    }

    std::string log() const { return testing::file_text(dir_.path() / "xdg-open.log"); }

    testing::TempDir dir_;
    fs::path root_ = dir_.path();
    std::unique_ptr<testing::VirtualDisplay> display_;
    std::string data_dirs_ = "/usr/share";
};

// What lands under the prefix: the launcher and a link to kelvanto-bin side by side
// in bin/, kelvanto-bin itself beside its window module in a folder of its own, the
// desktop entry whose command names the installed launcher by its full path (quoted
// where the path needs it), the document type and the icon at each size; and after
// registering, .pos files have the type, and the entry handles the link scheme and
// the type.
TEST_F(DesktopInstall, InstallsTheProgramsTheEntryTheTypeAndTheIcon) {
    struct Case {
        fs::path root;
        fs::path prefix;
        std::string exec;  // the entry's command
    };
    const fs::path user = dir_.path() / "user";
    const fs::path system = dir_.path() / "system";
    const Case cases[] = {
        {user, user / "home/.local", "Exec=" + user.string() + "/home/.local/bin/kelvanto-launcher --open-event %U"},
        {system, system / "usr local $HOME",
         "Exec=\"" + system.string() + "/usr local \\\\$HOME/bin/kelvanto-launcher\" --open-event %U"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        root_ = c.root;
        install_and_register(c.prefix);
        const fs::path bin = c.prefix / "bin";
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(bin)) names.push_back(file.path().filename());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"kelvanto", "kelvanto-bin", "kelvanto-launcher"}));
        EXPECT_EQ(::access((bin / "kelvanto-launcher").c_str(), X_OK), 0);
        const fs::path program = fs::weakly_canonical(bin / "kelvanto-bin");
        EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
        EXPECT_TRUE(fs::is_regular_file(program.parent_path() / "kelvanto-windows.so")) << program;
        // Both names lead to the one program, by relative links the tree can be moved with.
        for (const char* name : {"kelvanto-bin", "kelvanto"}) {
            EXPECT_TRUE(fs::is_symlink(bin / name) && fs::read_symlink(bin / name).is_relative()) << name;
            EXPECT_EQ(fs::weakly_canonical(bin / name), program) << name;
        }
        // The command the help texts name, found on PATH, calls itself by that name.
        const std::string help = run({"env", "PATH=" + bin.string() + ":/usr/bin:/bin", "kelvanto", "--help"});
        EXPECT_TRUE(help.starts_with("POS print document designer\n\nUsage: kelvanto [OPTIONS] [FILE] [COMMAND]\n"))
            << help;
        const fs::path entry = c.prefix / "share/applications/kelvanto.desktop";
        const auto entry_lines = lines_of(testing::file_text(entry));
        EXPECT_EQ(std::ranges::count(entry_lines, c.exec), 1) << testing::file_text(entry);
        EXPECT_EQ(run({"desktop-file-validate", entry.string()}), "");
        EXPECT_TRUE(fs::is_regular_file(c.prefix / "share/mime/packages/kelvanto-mime.xml"));
        for (const std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
            const std::string folder = std::to_string(size) + "x" + std::to_string(size);
            EXPECT_EQ(png_size(c.prefix / "share/icons/hicolor" / folder / "apps/kelvanto.png"), std::pair(size, size))
                << folder;
        }
        for (const char* type : {"x-scheme-handler/kelvanto", "application/x-kelvanto-pos"}) {
            // The desktop's registry (GLib's, which GNOME and others read) ...
            const auto answer = lines_of(run({"gio", "mime", type}));
            EXPECT_TRUE(!answer.empty() && answer.front().ends_with(": kelvanto.desktop")) << type;
            // ... and xdg-mime's, which takes the command's first word as it stands,
            // quotes and all, and passes over an entry whose program it cannot find:
            // it names the handler when the launcher's path needs no quoting.
            if (!c.exec.starts_with("Exec=\"")) {
                EXPECT_EQ(run({"xdg-mime", "query", "default", type}), "kelvanto.desktop\n");
            }
        }
        const fs::path document = root_ / "any.pos";
        std::ofstream(document) << "{}";
        EXPECT_EQ(run({"xdg-mime", "query", "filetype", document.string()}, "GNOME"), "application/x-kelvanto-pos\n");
    }
}

// The README's way back: every file the install manifest lists removed, the folder
// of the program, then the two databases updated. Nothing under the prefix names
// kelvanto any more, neither a file nor the databases' caches, a .pos file is no
// longer of kelvanto's type, and no handler of kelvanto: links is left.
TEST_F(DesktopInstall, UninstallingWithTheManifestLeavesNothingOfKelvanto) {
    const fs::path prefix = home() / ".local";
    install_and_register(prefix);
    const fs::path share = prefix / "share";
    const fs::path document = root_ / "any.pos";
    std::ofstream(document) << "{}";
    ASSERT_EQ(run({"xdg-mime", "query", "filetype", document.string()}, "GNOME"), "application/x-kelvanto-pos\n");

    const std::string manifest = std::string(KELVANTO_BUILD_DIR) + "/install_manifest.txt";
    run({"sh", "-c", "xargs -d '\\n' rm -f -- < \"$0\"", manifest});
    run({"rmdir", (prefix / "lib/kelvanto").string()});
    run({"update-desktop-database", (share / "applications").string()});
    run({"update-mime-database", (share / "mime").string()});

    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        EXPECT_EQ(entry.path().filename().string().find("kelvanto"), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(testing::file_text(entry.path()).find("kelvanto"), std::string::npos) << entry.path();
        }
    }
    EXPECT_NE(run({"xdg-mime", "query", "filetype", document.string()}, "GNOME"), "application/x-kelvanto-pos\n");
    // The choice made with xdg-mime stays in the home's settings, naming an entry
    // that is gone: both registries pass over it.
    EXPECT_NE(testing::file_text(config_home() / "mimeapps.list").find("=kelvanto.desktop"), std::string::npos);
    EXPECT_EQ(run({"gio", "mime", "x-scheme-handler/kelvanto"}).find("kelvanto.desktop"), std::string::npos);
    EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/kelvanto"}), "");
}

// Nothing but the desktop entry names the prefix: moved elsewhere, the launcher
// still starts kelvanto-bin through its link, and kelvanto-bin still loads its
// window module (without a display, the toolkit is what fails).
TEST_F(DesktopInstall, TheInstalledProgramsRunWhereverTheTreeIsMoved) {
    install_and_register(home() / "installed");
    fs::rename(home() / "installed", home() / "moved");
    const fs::path bin = home() / "moved" / "bin";
    const std::string document = std::string(KELVANTO_SOURCE_DIR) + "/examples/cafe-receipt.pos";
    const std::string link = run({(bin / "kelvanto-bin").string(), "link", document});
    EXPECT_TRUE(link.starts_with("kelvanto://print?v=1&d=")) << link;
    EXPECT_EQ(run({(bin / "kelvanto-launcher").string(), "link", document}), link);

    const Environment no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    testing::ChildProcess designer((bin / "kelvanto-bin").string(), {}, no_display, dir_.path() / "designer.log");
    EXPECT_EQ(designer.wait(testing::LONG_WAIT), 1);
    const std::string output = testing::file_text(dir_.path() / "designer.log");
    EXPECT_TRUE(output.starts_with("Error: ")) << output;
    EXPECT_EQ(output.find("window module"), std::string::npos) << output;
}

// A link that asks to print without confirmation, opened through the desktop,
// reaches the printer remembered in the settings (a pseudo-terminal typed in as a
// manual port); the print-only window then closes by itself. Once in a home
// install opened by xdg-open's own search, once in an install outside the home
// (a path the entry quotes) opened through the desktop's opener.
TEST_F(DesktopInstall, ANoConfirmLinkOpenedThroughTheDesktopPrintsToTheRememberedPrinter) {
    struct Case {
        fs::path root;
        fs::path prefix;
        std::string desktop;
    };
    const fs::path user = dir_.path() / "user";
    const fs::path system = dir_.path() / "system";
    const Case cases[] = {{user, user / "home/.local", ""}, {system, system / "usr local $HOME", "GNOME"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.string() + ", desktop \"" + c.desktop + "\"");
        root_ = c.root;
        install_and_register(c.prefix);
        const fs::path document = root_ / "lunch.pos";
        std::ofstream(document) << R"({"version": 1, "metadata": {"page_width_mm": 80}, "body": "Thank you!\n@cut"})";
        std::string link = run({(c.prefix / "bin/kelvanto-bin").string(), "link", document.string()});
        ASSERT_TRUE(link.starts_with("kelvanto://print?") && link.ends_with("\n")) << link;
        link.pop_back();

        const testing::Pty printer;
        ASSERT_FALSE(printer.path.empty());
        remember("manual:" + printer.path);
        EXPECT_EQ(xdg_open(link + "&noconfirm=1", c.desktop), 0) << log();
        std::string bytes = printer.received(10, testing::LONG_WAIT);
        ASSERT_FALSE(bytes.empty()) << "nothing reached the printer:\n" << log();
        EXPECT_TRUE(wait_until([&] { return window_titles().empty(); }, testing::LONG_WAIT)) << "the window stayed open";
        bytes += printer.drain();
        const auto receipt = testing::read_escpos(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        ASSERT_TRUE(receipt) << receipt.error();
        EXPECT_EQ(receipt->text_lines(), std::vector<std::string>{"Thank you!"});
    }
}

// A document opened through the desktop (as a file manager does) opens in the
// designer: its name, with spaces and a letter outside ASCII, in the window title.
TEST_F(DesktopInstall, ADocumentOpenedThroughTheDesktopOpensInTheDesigner) {
    install_and_register(home() / ".local");
    fs::create_directories(home() / "my receipts");
    const fs::path document = home() / "my receipts" / "caf\xC3\xA9 order 2.pos";
    std::ofstream(document) << R"({"version": 1, "metadata": {"page_width_mm": 80}, "body": "Order 2\n@cut"})";
    EXPECT_EQ(xdg_open(document.string(), "GNOME"), 0) << log();
    const std::string title = "caf\xC3\xA9 order 2.pos \xE2\x80\x94 kelvanto";
    std::vector<std::string> titles;
    EXPECT_TRUE(wait_until(
        [&] {
            titles = window_titles();
            return titles == std::vector<std::string>{title};
        },
        testing::LONG_WAIT))
        << (titles.empty() ? "no window" : titles.front()) << "\n"
        << log();
    close_windows();
}

}  // namespace
}  // namespace kelvanto
