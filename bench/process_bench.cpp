// Whole runs of kelvanto-bin, from its start to its end, where a user waits for
// them: `print` of a 40-line receipt (its small logo, a native QR code and a
// barcode) to a serial printer, `link` of the same document as the floor of any
// start (it reads one file and writes one line), and `print` of a 6000 x 4000
// photograph (a JPEG written here with libjpeg). Each reports its peak memory.
// With KELVANTO_BENCH_BEFORE naming another build's kelvanto-bin, each runs for
// both programs, suffixed "/before"; --benchmark_enable_random_interleaving
// mixes their repetitions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_file.hpp"
#include "process_support.hpp"
#include "receipt_fixture.hpp"
#include "template/document.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanto::bench;

// A photograph-like picture: smooth light, hard edges and fine texture.
bool write_photo_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::uint32_t noise = 12345;
    return write_jpeg_file(path, w, h, 85, [&](std::uint32_t y, JSAMPLE* row) {
        for (std::uint32_t x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>(noise >> 28) - 8;
            const bool block = ((x / 700) + (y / 500)) % 3 == 0;
            auto clamp = [](int v) { return static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v); };
            row[x * 3 + 0] = clamp((block ? 220 : static_cast<int>(x * 255 / w)) + grain);
            row[x * 3 + 1] = clamp(static_cast<int>(y * 255 / h) + grain);
            row[x * 3 + 2] = clamp((block ? 40 : static_cast<int>((x + y) % 256)) + grain);
        }
    });
}

bool write_document(const fs::path& path, const std::string& body) {
    kelvanto::PosFile doc;
    doc.metadata.page_width_mm = 80.0f;
    doc.body = body;
    std::ofstream out(path);
    out << kelvanto::to_compact_json(doc);
    return static_cast<bool>(out);
}

// One --set for each parameter of the template: twelve digits suit every field,
// the EAN-13 barcode included.
std::vector<std::string> sets_for(const std::string& body) {
    std::vector<std::string> sets;
    const auto blocks = kelvanto::parse_template(body);
    if (!blocks) return sets;
    for (const auto& p : kelvanto::collect_parameters(*blocks)) {
        sets.push_back("--set");
        sets.push_back(p.name + "=" + (p.checkbox ? "true" : "400638133393"));
    }
    return sets;
}

struct Fixture {
    Fixture() {
        const fs::path& dir = folder.path();
        std::error_code ec;
        fs::copy_file(fs::path(KELVANTO_SOURCE_DIR) / "examples/museum-logo.png", dir / "logo.png", ec);
        const std::string& receipt = receipt_40_lines();
        receipt_sets = sets_for(receipt);
        ready = !ec && !printer.path().empty() && write_document(dir / "receipt.pos", receipt) &&
                write_document(dir / "photo.pos", ":center:\n@image photo.jpg\n@cut\n") &&
                write_photo_jpeg(dir / "photo.jpg", 6000, 4000);
    }
    TempFolder folder;
    PtyPrinter printer;
    std::vector<std::string> receipt_sets;
    bool ready = false;
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void run_process(benchmark::State& state, std::vector<std::string> args) {
    const Fixture& f = fixture();
    if (!f.ready) return state.SkipWithError("the documents or the printer could not be made");
    const auto env = environment_with({{"XDG_CONFIG_HOME", (f.folder.path() / "config").string()}});
    double rss = 0;
    for (auto _ : state) {
        const RunResult r = run_once(args, env);
        if (!r.ok) return state.SkipWithError("the run failed");
        state.SetIterationTime(r.seconds);
        rss = std::max(rss, r.max_rss_mib);
    }
    state.counters["max_rss_MiB"] = rss;
}

void print_receipt(benchmark::State& state, const std::string& program) {
    const Fixture& f = fixture();
    std::vector<std::string> args{program, "print", (f.folder.path() / "receipt.pos").string(), "-p", f.printer.path()};
    args.insert(args.end(), f.receipt_sets.begin(), f.receipt_sets.end());
    run_process(state, args);
}

void link_receipt(benchmark::State& state, const std::string& program) {
    run_process(state, {program, "link", (fixture().folder.path() / "receipt.pos").string()});
}

void print_photo(benchmark::State& state, const std::string& program) {
    const Fixture& f = fixture();
    run_process(state, {program, "print", (f.folder.path() / "photo.pos").string(), "-p", f.printer.path()});
}

const bool registered = [] {
    for (const auto& [name, program] : programs_under_test()) {
        const std::string suffix = name.empty() ? "" : "/" + name;
        benchmark::RegisterBenchmark(("PrintReceiptProcess" + suffix).c_str(), print_receipt, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("LinkProcess" + suffix).c_str(), link_receipt, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PrintPhoto6000x4000Process" + suffix).c_str(), print_photo, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
    }
    return true;
}();

}  // namespace
