// kelvanto-launcher: the delegate's logic through the platform interface with a
// test platform, the Linux URLs of an open event, and the real program: a copy of
// it beside a stand-in kelvanto-bin that records how it was started, and the
// program where it is built, beside the real kelvanto-bin.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app_delegate.hpp"
#include "linux_platform.hpp"
#include "support/hidden_proc.hpp"
#include "support/long_wait.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

extern char** environ;

namespace kelvanto::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A platform that records what the launcher asked of it.
class TestPlatform final : public Platform {
public:
    struct Spawn {
        std::string program;
        std::vector<std::string> args;
        bool operator==(const Spawn&) const = default;
    };

    void set_delegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
    void run() override {
        ++runs;
        if (delegate_ != nullptr) delegate_->application_did_finish_launching();
    }
    void dispatch_after(std::chrono::nanoseconds delay, std::function<void()> block) override {
        delays.push_back(delay);
        blocks.push_back(std::move(block));
    }
    std::expected<std::string, std::string> main_bundle_path() override {
        if (bundle_unknown) return std::unexpected(*bundle_unknown);
        return "/opt/kelvanto";
    }
    std::expected<void, std::error_code> spawn(const std::string& program,
                                               const std::vector<std::string>& args) override {
        spawns.push_back({program, args});
        if (spawn_failure) return std::unexpected(*spawn_failure);
        return {};
    }
    void report_error(const std::string& line) override { errors.push_back(line); }
    void exit_now(int status) override { exits.push_back(status); }

    ApplicationDelegate* delegate() const { return delegate_; }

    int runs = 0;
    std::vector<std::chrono::nanoseconds> delays;
    std::vector<std::function<void()>> blocks;
    std::vector<Spawn> spawns;
    std::vector<std::string> errors;
    std::vector<int> exits;
    std::optional<std::error_code> spawn_failure;  // every start fails with it
    std::optional<std::string> bundle_unknown;     // why the launcher's folder is unknown

private:
    ApplicationDelegate* delegate_ = nullptr;
};

const std::string CHILD = "/opt/kelvanto/kelvanto-bin";

TEST(LauncherLogic, ArgumentsAreForwardedUnchangedToOneChild) {
    TestPlatform platform;
    EXPECT_EQ(launcher_main(platform, {"--print", "a.pos"}), 0);
    EXPECT_EQ(platform.spawns, (std::vector<TestPlatform::Spawn>{{CHILD, {CHILD, "--print", "a.pos"}}}));
    EXPECT_EQ(platform.runs, 0);  // no application object for a forwarded command line
}

TEST(LauncherLogic, EachOpenedUrlStartsItsOwnChildInOrderThenTheProcessEnds) {
    TestPlatform platform;
    AppDelegate delegate(platform);
    delegate.application_open_urls({url_from_argument("file:///tmp/a%20b.pos"),
                                    url_from_argument("kelvanto://print?v=1&d=x"),
                                    url_from_argument("file:///tmp/c.pos")});
    EXPECT_TRUE(delegate.handled_open());
    EXPECT_EQ(platform.spawns, (std::vector<TestPlatform::Spawn>{{CHILD, {CHILD, "/tmp/a b.pos"}},
                                                                 {CHILD, {CHILD, "kelvanto://print?v=1&d=x"}},
                                                                 {CHILD, {CHILD, "/tmp/c.pos"}}}));
    EXPECT_EQ(platform.exits, std::vector<int>{0});

    TestPlatform empty;
    AppDelegate nothing(empty);
    nothing.application_open_urls({});
    EXPECT_TRUE(empty.spawns.empty());
    EXPECT_EQ(empty.exits, std::vector<int>{0});
}

TEST(LauncherLogic, APlainLaunchStartsTheDesignerAfter80MillisecondsUnlessAnEventCame) {
    TestPlatform platform;
    EXPECT_EQ(launcher_main(platform, {}), 0);
    EXPECT_EQ(platform.runs, 1);
    ASSERT_EQ(platform.delays, std::vector<std::chrono::nanoseconds>{80ms});
    EXPECT_TRUE(platform.spawns.empty());  // nothing before the block runs
    // The delegate lived as long as the run; its block stands on its own here.
    TestPlatform later;
    AppDelegate delegate(later);
    delegate.application_did_finish_launching();
    later.blocks.at(0)();
    EXPECT_EQ(later.spawns, (std::vector<TestPlatform::Spawn>{{CHILD, {CHILD}}}));
    EXPECT_EQ(later.exits, std::vector<int>{0});

    TestPlatform opened;
    AppDelegate after_event(opened);
    after_event.application_did_finish_launching();
    after_event.set_handled_open(true);
    opened.blocks.at(0)();
    EXPECT_TRUE(opened.spawns.empty());
    EXPECT_EQ(opened.exits, std::vector<int>{0});
}

// A kelvanto-bin that cannot be started, or not even found (the launcher's own
// folder unknown), is one line and status 1, whichever way the launcher was
// started; an open event stops at the first failed start.
TEST(LauncherLogic, AFailedStartIsOneLineAndStatus1) {
    const std::error_code missing(ENOENT, std::system_category());
    struct Case {
        std::optional<std::error_code> spawn_failure;
        std::optional<std::string> bundle_unknown;
        std::string line;
        std::size_t spawns;  // attempted by an open event of two documents
    };
    const Case cases[] = {
        {missing, std::nullopt, "kelvanto-launcher: cannot start " + CHILD + ": " + missing.message(), 1},
        {std::nullopt, "no folder", "kelvanto-launcher: cannot find kelvanto-bin: no folder", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto fail = [&](TestPlatform& platform) {
            platform.spawn_failure = c.spawn_failure;
            platform.bundle_unknown = c.bundle_unknown;
        };
        TestPlatform forwarded;
        fail(forwarded);
        EXPECT_EQ(launcher_main(forwarded, {"--print", "a.pos"}), 1);
        EXPECT_EQ(forwarded.errors, std::vector<std::string>{c.line});

        TestPlatform opened;
        fail(opened);
        AppDelegate delegate(opened);
        delegate.application_open_urls({url_from_argument("file:///tmp/a.pos"), url_from_argument("file:///tmp/b.pos")});
        EXPECT_EQ(opened.spawns.size(), c.spawns);
        EXPECT_EQ(opened.errors, std::vector<std::string>{c.line});
        EXPECT_EQ(opened.exits, std::vector<int>{1});

        TestPlatform plain;
        fail(plain);
        AppDelegate launched(plain);
        launched.application_did_finish_launching();
        plain.blocks.at(0)();
        EXPECT_EQ(plain.errors, std::vector<std::string>{c.line});
        EXPECT_EQ(plain.exits, std::vector<int>{1});
    }
}

TEST(LauncherUrls, FileUrlsGiveTheirDecodedPathsEverythingElseItsText) {
    struct Case {
        std::string argument;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.pos", "/tmp/a b.pos"},
        {"FILE://localhost/srv/caf%C3%A9.pos", "/srv/caf\xC3\xA9.pos"},
        {"file:///tmp/100%zz.pos", "/tmp/100%zz.pos"},  // no escape: kept as written
        {"file://other-host/tmp/a.pos", std::nullopt},    // not on this machine
        {"FILE://LOCALHOST/y.pos", "/y.pos"},              // scheme and host in any case
        {"file://LocalHost/y.pos", "/y.pos"},
        {"file:///tmp/a.pos?x=1&y=%00#frag", "/tmp/a.pos"},  // the query and fragment are no part of the file
        {"file:///tmp/b.pos#top", "/tmp/b.pos"},
        {"file:///tmp/what%3F.pos", "/tmp/what?.pos"},       // an escaped "?" is part of the name
        {"file:///x.pos%00.txt", std::nullopt},             // a NUL would cut the path to /x.pos
        {"file://localhost?/x.pos", std::nullopt},          // no path before the query
        {"kelvanto://print?v=1&d=abc%20", std::nullopt},  // a link keeps its escapes
        {"/tmp/plain.pos", std::nullopt},
    };
    for (const auto& c : cases) {
        const Url url = url_from_argument(c.argument);
        EXPECT_EQ(url.absolute_string(), c.argument);
        EXPECT_EQ(url.file_path, c.path) << c.argument;
    }
}

// ---------------------------------------------------------------------------------
// The program itself

class LauncherProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(KELVANTO_LAUNCHER, launcher_);
        fs::create_directory(records_);
    }

    // The stand-ins outlive the launcher, and end with the test.
    void TearDown() override {
        for (const pid_t pid : children_) ::kill(pid, SIGTERM);
    }

    // A kelvanto-bin that records its arguments (one file per start, named by its
    // process id, the start time first) and then stays alive for 30 s: a launcher
    // that waited for it would return only then.
    void install_stand_in(const fs::path& folder) {
        std::ofstream script(folder / "kelvanto-bin");
        script << "#!/bin/sh\n"
                  "{ date +%s%N; printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \""
               << records_.string() << "/$$.tmp\"\n"
               << "mv \"" << records_.string() << "/$$.tmp\" \"" << records_.string() << "/$$.args\"\n"
               << "exec sleep 30\n";
        script.close();
        fs::permissions(folder / "kelvanto-bin", fs::perms::owner_all);
    }
    void install_stand_in() { install_stand_in(dir_.path()); }

    struct Run {
        int exit_code = -1;
        std::chrono::milliseconds took{};
        std::string output;
    };

    // Runs the launcher copy with `args` to its end; `wrapped` turns its command line
    // into the one that runs it, in the working folder `cwd`.
    Run launch(const std::vector<std::string>& args,
               const std::function<std::vector<std::string>(const std::vector<std::string>&)>& wrapped = {},
               const fs::path& cwd = {}) {
        std::vector<std::string> all{launcher_.string()};
        all.insert(all.end(), args.begin(), args.end());
        if (wrapped) all = wrapped(all);
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_.path() / "launcher.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        started_ = std::chrono::system_clock::now();
        const auto begun = std::chrono::steady_clock::now();
        pid_t pid = 0;
        Run run;
        if (posix_spawn(&pid, all.front().c_str(), &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        run.output = testing::file_text(out);
        return run;
    }

    struct Start {
        std::chrono::system_clock::time_point at;
        std::vector<std::string> args;  // each in brackets
        bool running = false;           // when the records were read
    };

    // The children's records once `count` have arrived (or after a long wait).
    std::vector<Start> children(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        std::vector<fs::path> files;
        while (std::chrono::steady_clock::now() < end) {
            files.clear();
            for (const auto& entry : fs::directory_iterator(records_))
                if (entry.path().extension() == ".args") files.push_back(entry.path());
            if (files.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        std::vector<Start> starts;
        for (const auto& file : files) {
            std::ifstream in(file);
            long long nanoseconds = 0;
            std::size_t n = 0;
            in >> nanoseconds >> n;
            std::string line;
            std::getline(in, line);
            Start start{std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanoseconds)), {}};
            while (std::getline(in, line)) start.args.push_back(line);
            EXPECT_EQ(start.args.size(), n);
            const pid_t pid = std::stoi(file.stem().string());
            start.running = ::kill(pid, 0) == 0;
            children_.push_back(pid);
            starts.push_back(start);
        }
        return starts;
    }

    testing::TempDir dir_;
    fs::path launcher_ = dir_.path() / "kelvanto-launcher";
    fs::path records_ = dir_.path() / "records";
    std::chrono::system_clock::time_point started_;
    std::vector<pid_t> children_;
};

TEST_F(LauncherProgram, AForwardedCommandLineStartsOneChildAndReturnsAtOnce) {
    install_stand_in();
    const Run run = launch({"--print", "a.pos"});
    EXPECT_EQ(run.exit_code, 0);
    const auto starts = children(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].running) << "the launcher waited for its child";
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"[--print]", "[a.pos]"}));
    EXPECT_EQ(run.output, "");
}

TEST_F(LauncherProgram, AnOpenEventStartsOneChildPerDocumentOrLink) {
    install_stand_in();
    const Run run = launch({"--open-event", "file:///tmp/a%20b.pos", "kelvanto://print?d=x"});
    EXPECT_EQ(run.exit_code, 0);
    auto starts = children(2);
    ASSERT_EQ(starts.size(), 2u);
    std::vector<std::vector<std::string>> args;
    for (const auto& s : starts) {
        EXPECT_TRUE(s.running) << "the launcher waited for its child";
        args.push_back(s.args);
    }
    std::ranges::sort(args);  // the order of starts is checked through the test platform
    EXPECT_EQ(args, (std::vector<std::vector<std::string>>{{"[/tmp/a b.pos]"}, {"[kelvanto://print?d=x]"}}));
}

TEST_F(LauncherProgram, APlainLaunchStartsTheDesignerAfterAbout80Milliseconds) {
    install_stand_in();
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--open-event"}}) {
        for (const auto& entry : fs::directory_iterator(records_)) fs::remove(entry.path());
        const Run run = launch(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_GE(run.took, 75ms);
        const auto starts = children(1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_TRUE(starts[0].running) << "the launcher waited for its child";
        EXPECT_TRUE(starts[0].args.empty());
        EXPECT_GE(starts[0].at - started_, 75ms);
    }
}

// Missing, or there but not executable: one line naming the path tried, status 1.
TEST_F(LauncherProgram, AProgramThatCannotStartIsOneLineAndStatus1) {
    const std::string child = (dir_.path() / "kelvanto-bin").string();
    for (const bool present : {false, true}) {
        if (present) std::ofstream(child) << "#!/bin/sh\n";  // created without the execute bits
        const std::string reason = present ? "Permission denied" : "No such file or directory";
        for (const auto& args : {std::vector<std::string>{"--print", "a.pos"}, std::vector<std::string>{},
                                 std::vector<std::string>{"--open-event", "file:///tmp/a.pos"}}) {
            const Run run = launch(args);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.output, "kelvanto-launcher: cannot start " + child + ": " + reason + "\n");
        }
    }
}

// Without /proc the launcher cannot know its own folder: one line saying so and
// status 1, however it was started, and no kelvanto-bin from the working folder,
// where one stands (a download folder, say). What the sanitizers add about the
// missing /proc is left out; the exit code is no proof of its own (the leak
// checker, failing, ends with 1 too): the line is.
TEST_F(LauncherProgram, WithoutProcItStartsNothingAndSaysWhyInOneLine) {
    if (!testing::can_run_without_proc()) GTEST_SKIP() << "no private user and mount namespace here";
    const fs::path working = dir_.path() / "working";
    fs::create_directory(working);
    install_stand_in(working);
    for (const auto& args : {std::vector<std::string>{"--print", "a.pos"}, std::vector<std::string>{},
                             std::vector<std::string>{"--open-event", "file:///tmp/a.pos"}}) {
        const Run run = launch(args, testing::without_proc, working);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(testing::without_sanitizer_proc_notes(run.output),
                  "kelvanto-launcher: cannot find kelvanto-bin: /proc/self/exe cannot be read (No such file or "
                  "directory)\n");
    }
}

// Where the build puts it, the launcher finds the real kelvanto-bin beside itself:
// a forwarded command prints what kelvanto-bin prints itself.
TEST(LauncherBuilt, StartsTheKelvantoBinBesideIt) {
    const std::string document = std::string(KELVANTO_SOURCE_DIR) + "/examples/cafe-receipt.pos";
    const auto direct = testing::run_command({KELVANTO_BIN, "link", document}, {});
    const auto launched = testing::run_command({KELVANTO_LAUNCHER, "link", document}, {});
    ASSERT_TRUE(direct.finished && launched.finished);
    EXPECT_EQ(launched.exit_code, 0);
    EXPECT_TRUE(direct.out.starts_with("kelvanto://print?v=1&d=")) << direct.out;
    EXPECT_EQ(launched.out, direct.out);
}

TEST(LauncherDesktopEntry, PassesTheDesktopFileValidator) {
    const fs::path entry = fs::path(KELVANTO_SOURCE_DIR) / "packaging" / "linux" / "kelvanto.desktop";
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "");
    const std::string text = testing::file_text(entry);
    EXPECT_TRUE(text.contains("\nExec=kelvanto-launcher --open-event %U\n"));
    EXPECT_TRUE(text.contains("\nMimeType=application/x-kelvanto-pos;x-scheme-handler/kelvanto;\n"));
}

}  // namespace
}  // namespace kelvanto::launcher
