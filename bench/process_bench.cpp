// Whole runs of kelvanto-bin, from its start to its end, where a user waits for
// them: `print` of a 40-line receipt (its small logo, a native QR code and a
// barcode) to a serial printer, `link` of the same document as the floor of any
// start (it reads one file and writes one line), `print` of a 6000 x 4000
// photograph (a JPEG made by the tests' JPEG writer) and of a 6000 x 4000 grey PNG
// of noise (about 23 MiB), and `print` of pictures made to cost far more than
// their bytes: three 12000 x 12000 progressive JPEGs of scans alone (refinements
// of bands never sent; the same bands again and again; a valid progression of
// 500 scans of one coefficient each), an 8192 x 5461 Radiance
// HDR and an 11585 x 11585 RLE TGA; headers made to get past the decode
// bounds: OpenEXR attributes hidden inside a channel list (a preview of 23170 x
// 23170 pixels, a string of 2^31 - 1 bytes) and a TIFF of 16 progressive JPEG
// strips of 99 scans each; and one black PNG of 512 Mi pixels asked for at five
// widths, and under three names. Each reports its CPU time and peak memory;
// those that are refused count as runs all the same.
// With KELVANTO_BENCH_BEFORE naming another build's kelvanto-bin, each runs for
// both programs, suffixed "/before"; --benchmark_enable_random_interleaving
// mixes their repetitions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

#include "process_support.hpp"
#include "receipt_fixture.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/picture_fixture.hpp"
#include "template/document.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanto::bench;

bool write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// A photograph-like picture: smooth light, hard edges and fine texture.
bool write_photo_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::uint32_t noise = 12345;
    const kelvanto::testing::JpegOptions options{.quality = 85, .full_chroma = false, .scans = {}};
    return write_bytes(path, kelvanto::testing::jpeg_of_rows(w, h, options, [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>(noise >> 28) - 8;
            const bool block = ((x / 700) + (y / 500)) % 3 == 0;
            auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
            row[x * 3 + 0] = clamp((block ? 220 : static_cast<int>(x * 255 / w)) + grain);
            row[x * 3 + 1] = clamp(static_cast<int>(y * 255 / h) + grain);
            row[x * 3 + 2] = clamp((block ? 40 : static_cast<int>((x + y) % 256)) + grain);
        }
    }));
}

// A grey PNG of noise, which deflate cannot shrink: the file is about as large
// as its pixels.
bool write_noise_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> pixels(std::size_t{w} * h);
    std::uint32_t noise = 12345;
    for (auto& p : pixels) {
        noise = noise * 1664525u + 1013904223u;
        p = static_cast<std::uint8_t>(noise >> 24);
    }
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!ctx || !file) return false;
    spng_set_png_file(ctx.get(), file.get());
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx.get(), &ihdr);
    return spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
}

// The pictures that cost far more than their bytes, each printed by a document of its own.
constexpr const char* costly_pictures[] = {"refinements.jpg",   "repeats.jpg",       "narrow-scans.jpg",
                                           "runs.hdr",          "runs.tga",          "hidden-preview.exr",
                                           "hidden-string.exr", "progressive-strips.tif"};

bool write_costly_pictures(const fs::path& dir) {
    using kelvanto::testing::ProgressiveScan;
    const std::vector<ProgressiveScan> refinements(500, ProgressiveScan{1, 63, 1, 0});
    std::vector<ProgressiveScan> repeats{{0, 0, 0, 0}};
    for (int i = 0; i < 499; ++i) {  // each band coded, refined bit by bit, and coded again
        const int k = i % 14;
        repeats.push_back(k == 0 ? ProgressiveScan{1, 63, 0, 13} : ProgressiveScan{1, 63, 14 - k, 13 - k});
    }
    // The DC coefficients, each AC coefficient in a scan of its own, then each
    // refined a bit at a time, one coefficient a scan: every scan valid.
    std::vector<ProgressiveScan> narrow{{0, 0, 0, 0}};
    for (int k = 1; k <= 63; ++k) narrow.push_back({k, k, 0, 13});
    for (int al = 12; al >= 0 && narrow.size() < 500; --al)
        for (int k = 1; k <= 63 && narrow.size() < 500; ++k) narrow.push_back({k, k, al + 1, al});
    const std::string side = std::string("\x82\x5a\0\0", 4);  // 23170, little-endian
    const std::string preview =
        kelvanto::testing::exr_attribute("preview", "preview", 8 + 23170u * 23170u * 4, side + side);
    const std::string text = kelvanto::testing::exr_attribute("comments", "string", 0x7FFFFFFF, "");
    return write_bytes(dir / "refinements.jpg", kelvanto::testing::progressive_runs_jpeg(12000, 12000, refinements)) &&
           write_bytes(dir / "repeats.jpg", kelvanto::testing::progressive_runs_jpeg(12000, 12000, repeats)) &&
           write_bytes(dir / "narrow-scans.jpg", kelvanto::testing::progressive_runs_jpeg(12000, 12000, narrow)) &&
           write_bytes(dir / "runs.hdr", kelvanto::testing::radiance_runs(8192, 5461)) &&
           write_bytes(dir / "runs.tga", kelvanto::testing::tga_runs(11585, 11585)) &&
           write_bytes(dir / "hidden-preview.exr", kelvanto::testing::exr_hiding_in_channel_list(preview)) &&
           write_bytes(dir / "hidden-string.exr", kelvanto::testing::exr_hiding_in_channel_list(text)) &&
           write_bytes(dir / "progressive-strips.tif", kelvanto::testing::tiff_of_progressive_strips());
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
                write_photo_jpeg(dir / "photo.jpg", 6000, 4000) &&
                write_document(dir / "noise.pos", ":center:\n@image noise.png\n@cut\n") &&
                write_noise_png(dir / "noise.png", 6000, 4000) && write_costly_pictures(dir);
        for (const char* name : costly_pictures)
            ready = ready && write_document(dir / (std::string(name) + ".pos"), std::string("@image ") + name + "\n");
        // One picture of 512 Mi pixels, asked for at five widths, and under three names.
        ready = ready && write_bytes(dir / "wide.png", kelvanto::testing::black_png(16384, 32768)) &&
                write_document(dir / "widths.pos", "@image wide.png width=1\n@image wide.png width=2\n"
                                                   "@image wide.png width=3\n@image wide.png width=4\n"
                                                   "@image wide.png width=5\n") &&
                write_document(dir / "names.pos", "@image wide.png width=1\n@image ./wide.png width=1\n"
                                                  "@image ././wide.png width=1\n");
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

// `refused`: the run is expected to end in the picture's error (exit code 1).
void run_process(benchmark::State& state, std::vector<std::string> args, bool refused = false) {
    const Fixture& f = fixture();
    if (!f.ready) return state.SkipWithError("the documents or the printer could not be made");
    const auto env = environment_with({{"XDG_CONFIG_HOME", (f.folder.path() / "config").string()}});
    double rss = 0, cpu = 0;
    for (auto _ : state) {
        const RunResult r = run_once(args, env);
        if (!r.ok && !(refused && r.exit_code == 1)) return state.SkipWithError("the run failed");
        state.SetIterationTime(r.seconds);
        rss = std::max(rss, r.max_rss_mib);
        cpu += r.cpu_seconds;
    }
    state.counters["max_rss_MiB"] = rss;
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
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

void print_noise_png(benchmark::State& state, const std::string& program) {
    const Fixture& f = fixture();
    run_process(state, {program, "print", (f.folder.path() / "noise.pos").string(), "-p", f.printer.path()});
}

// A costly picture's document; `refused` when the program refuses it (the
// scan JPEGs now; the program before may print them).
void print_costly(benchmark::State& state, const std::string& program, const std::string& picture) {
    const Fixture& f = fixture();
    run_process(state, {program, "print", (f.folder.path() / (picture + ".pos")).string(), "-p", f.printer.path()}, true);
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
        benchmark::RegisterBenchmark(("PrintGreyPng6000x4000Process" + suffix).c_str(), print_noise_png, program)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
        // A few runs each: the program before takes about a minute for a scan JPEG.
        std::vector<std::string> costly(std::begin(costly_pictures), std::end(costly_pictures));
        costly.insert(costly.end(), {"widths", "names"});
        for (const std::string& picture : costly)
            benchmark::RegisterBenchmark(("PrintCostly/" + picture + suffix).c_str(), print_costly, program, picture)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    }
    return true;
}();

}  // namespace
