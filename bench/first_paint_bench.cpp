// The time from starting kelvanto-bin to the first frame its window paints, for
// the designer (empty; and a document of three large local photographs beside the
// same document without them) and for the print-only window (`--print` of a
// 40-line receipt), on
// a virtual X display of its own (Xvfb, software OpenGL), with the program's
// resident memory at that moment. The first paint is the first damage (the X
// DAMAGE extension) to a window the program created: the window system draws
// nothing in it before the program's first frame arrives. With
// KELVANTO_BENCH_BEFORE naming another build's kelvanto-bin, each runs for both.

#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "process_support.hpp"
#include "receipt_fixture.hpp"
#include "support/jpeg_fixture.hpp"
#include "template/document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanto::bench;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may be gone before its damage is made

struct Display_ {
    Display_() {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
        auto argv = c_strings(args);
        const int error = posix_spawn(&xvfb, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (error != 0) {
            xvfb = -1;
            close(fds[0]);
            return;
        }
        std::string number;
        char buf[32];
        for (ssize_t n; number.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0;)
            number.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return;
        number.erase(number.find('\n'));
        name = std::string(":").append(number);
        display = XOpenDisplay(name.c_str());
        int error_base = 0;
        if (display && !XDamageQueryExtension(display, &damage_event, &error_base)) {
            XCloseDisplay(display);
            display = nullptr;
        }
        if (display) XSetErrorHandler(ignore_x_errors);
    }
    ~Display_() {
        if (display) XCloseDisplay(display);
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    pid_t xvfb = -1;
    std::string name;
    Display* display = nullptr;
    int damage_event = 0;
};

// Three photographs as large as their decodes go (progressive JPEGs of 16384 x
// 16384 pixels, about 2 s of decoding each, one at a time), between lines of text;
// or the same text alone.
std::string photographs_body(bool pictures) {
    std::string body = "# Photographs\n";
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        body += std::string("The photograph ") + name + "\n";
        if (pictures) body += std::string("@image ") + name + "\n";
    }
    return body + "@cut\n";
}

struct Fixture {
    Fixture() {
        kelvanto::PosFile doc;
        doc.metadata.page_width_mm = 80.0f;
        doc.body = receipt_40_lines();
        std::error_code ec;
        fs::copy_file(fs::path(KELVANTO_SOURCE_DIR) / "examples/museum-logo.png", folder.path() / "logo.png", ec);
        std::ofstream(folder.path() / "receipt.pos") << kelvanto::to_compact_json(doc);
        const std::string photograph = kelvanto::testing::refined_progressive_jpeg(16384, 4);
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(folder.path() / name, std::ios::binary) << photograph;
        for (const bool pictures : {true, false}) {
            doc.body = photographs_body(pictures);
            std::ofstream(folder.path() / (pictures ? "photographs.pos" : "text.pos")) << kelvanto::to_compact_json(doc);
        }
    }
    TempFolder folder;
    Display_ x;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

struct Paint {
    bool ok = false;
    double seconds = 0;
    double rss_mib = 0;
};

// Starts the program and waits (at most 20 s) for the first damage to a window it made.
Paint first_paint(const std::vector<std::string>& args) {
    Fixture& f = fixture();
    Display* d = f.x.display;
    Paint paint;
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, True);
    const auto env = environment_with({{"DISPLAY", f.x.name}, {"XDG_CONFIG_HOME", (f.folder.path() / "config").string()}});
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, env);
    if (pid < 0) return paint;
    std::set<Damage> damages;
    const auto deadline = start + std::chrono::seconds(20);
    while (!paint.ok && std::chrono::steady_clock::now() < deadline) {
        if (XPending(d) == 0) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            damages.insert(XDamageCreate(d, event.xcreatewindow.window, XDamageReportNonEmpty));
        } else if (event.type == f.x.damage_event + XDamageNotify) {
            paint.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            paint.rss_mib = resident_mib(pid);
            paint.ok = true;
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    for (const Damage damage : damages) XDamageDestroy(d, damage);
    XSelectInput(d, root, NoEventMask);
    XSync(d, True);
    return paint;
}

void measure(benchmark::State& state, const std::vector<std::string>& args) {
    if (!fixture().x.display) return state.SkipWithError("no virtual display with the DAMAGE extension");
    double rss = 0;
    for (auto _ : state) {
        const Paint p = first_paint(args);
        if (!p.ok) return state.SkipWithError("no window was painted within 20 s");
        state.SetIterationTime(p.seconds);
        rss = std::max(rss, p.rss_mib);
    }
    state.counters["rss_at_paint_MiB"] = rss;
}

void designer(benchmark::State& state, const std::string& program) { measure(state, {program}); }

void designer_photographs(benchmark::State& state, const std::string& program) {
    measure(state, {program, (fixture().folder.path() / "photographs.pos").string()});
}

void designer_text(benchmark::State& state, const std::string& program) {
    measure(state, {program, (fixture().folder.path() / "text.pos").string()});
}

void print_only(benchmark::State& state, const std::string& program) {
    measure(state, {program, "--print", (fixture().folder.path() / "receipt.pos").string()});
}

const bool registered = [] {
    for (const auto& [name, program] : programs_under_test()) {
        const std::string suffix = name.empty() ? "" : "/" + name;
        benchmark::RegisterBenchmark(("DesignerFirstPaint" + suffix).c_str(), designer, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
        benchmark::RegisterBenchmark(("PrintOnlyFirstPaint" + suffix).c_str(), print_only, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
        benchmark::RegisterBenchmark(("DesignerFirstPaintThreePhotographs" + suffix).c_str(), designer_photographs, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
        benchmark::RegisterBenchmark(("DesignerFirstPaintTheirTextAlone" + suffix).c_str(), designer_text, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    }
    return true;
}();

}  // namespace
