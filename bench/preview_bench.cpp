// One preview frame of the realistic receipt: parse, build the lines, and prepare
// the textures whose content changed, as the window's texture cache does. The logo
// is a 2000 x 1500 JPEG in a temporary folder (made by the tests' JPEG writer)
// and the QR code is drawn as a raster. Warm: the cache already holds the picture and the
// symbols, as in every frame after the first; cold: a new cache, and the frames
// it takes until the logo, read and decoded on the preview's workers, is shown.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/image_source.hpp"
#include "preview/preview.hpp"
#include "receipt_fixture.hpp"
#include "support/jpeg_fixture.hpp"
#include "template/parser.hpp"

namespace {

namespace fs = std::filesystem;

// A colour picture with smooth gradients and hard edges, like a photographed logo.
bool write_logo_jpeg(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    const kelvanto::testing::JpegOptions options{.quality = 90, .full_chroma = false, .scans = {}};
    const std::string jpeg = kelvanto::testing::jpeg_of_rows(w, h, options, [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool mark = ((x / 125) + (y / 125)) % 2 == 0;
            row[x * 3 + 0] = static_cast<std::uint8_t>(mark ? x * 255 / w : 30);
            row[x * 3 + 1] = static_cast<std::uint8_t>(y * 255 / h);
            row[x * 3 + 2] = static_cast<std::uint8_t>(mark ? 200 : (x + y) % 256);
        }
    });
    std::ofstream out(path, std::ios::binary);
    out << jpeg;
    return static_cast<bool>(out);
}

// The receipt with its logo as the JPEG and its QR code drawn by the program.
std::string preview_receipt() {
    std::string text = kelvanto::bench::receipt_40_lines();
    auto swap = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
    swap("@image logo.png", "@image logo.jpg");
    swap("@qr ", "@qr RASTER ");
    return text;
}

struct Setup {
    Setup() {
        std::string templ = (fs::temp_directory_path() / "kelvanto-preview-bench-XXXXXX").string();
        if (mkdtemp(templ.data())) folder = templ;
        ready = !folder.empty() && write_logo_jpeg(folder / "logo.jpg", 2000, 1500);
        metadata.page_width_mm = 80.0f;
    }
    ~Setup() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
    fs::path folder;
    bool ready = false;
    std::string tmpl = preview_receipt();
    kelvanto::PosMetadata metadata;
    kelvanto::ParamValues values;  // none: every parameter shows its sample, as before a print
};

const Setup& setup() {
    static const Setup s;
    return s;
}

// The window's textures by line position: remade only when the content changed.
struct Textures {
    std::vector<std::uint64_t> keys;
    std::vector<std::vector<std::uint32_t>> pixels;
    int uploads = 0;

    void prepare(const std::vector<kelvanto::PreviewLine>& lines) {
        keys.resize(lines.size(), 0);
        pixels.resize(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto* img = std::get_if<kelvanto::preview_line::Image>(&lines[i]);
            if (!img) continue;
            const auto key = kelvanto::bitmap_content_key(img->bitmap);
            if (key == keys[i] && !pixels[i].empty()) continue;
            keys[i] = key;
            pixels[i] = kelvanto::texture_pixels(img->bitmap);
            ++uploads;
        }
    }
};

// One frame; false when the picture is missing from the lines.
bool frame(kelvanto::PreviewCache& cache, Textures& textures) {
    const auto& s = setup();
    const auto blocks = kelvanto::parse_template(s.tmpl);
    if (!blocks) return false;
    const auto lines = kelvanto::build_preview_lines(*blocks, s.metadata, s.folder, s.values, cache);
    textures.prepare(lines);
    benchmark::DoNotOptimize(lines.data());
    return std::ranges::any_of(lines, [](const kelvanto::PreviewLine& line) {
        const auto* img = std::get_if<kelvanto::preview_line::Image>(&line);
        return img && img->bitmap.width == 288;  // the logo at width=50%
    });
}

// Frames, as a window that is not woken draws them, until the logo shows (at most
// 10 s); false if it never does.
bool frames_until_shown(kelvanto::PreviewCache& cache, Textures& textures) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!frame(cache, textures)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_PreviewFrameWarm(benchmark::State& state) {
    if (!setup().ready) return state.SkipWithError("the logo could not be written");
    kelvanto::PreviewCache cache;
    Textures textures;
    if (!frames_until_shown(cache, textures)) return state.SkipWithError("the logo is not shown");
    const int first = textures.uploads;
    for (auto _ : state) frame(cache, textures);
    state.counters["texture_uploads"] = textures.uploads - first;
}
BENCHMARK(BM_PreviewFrameWarm)->Unit(benchmark::kMicrosecond);

void BM_PreviewFrameCold(benchmark::State& state) {
    if (!setup().ready) return state.SkipWithError("the logo could not be written");
    for (auto _ : state) {
        kelvanto::PreviewCache cache;
        Textures textures;
        if (!frames_until_shown(cache, textures)) return state.SkipWithError("the logo is not shown");
    }
}
BENCHMARK(BM_PreviewFrameCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeLogoToGrey(benchmark::State& state) {
    if (!setup().ready) return state.SkipWithError("the logo could not be written");
    for (auto _ : state) {
        auto image = kelvanto::load_image_source("logo.jpg", setup().folder);
        if (!image) return state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(kelvanto::to_grey_bitmap(*image));
    }
}
BENCHMARK(BM_DecodeLogoToGrey)->Unit(benchmark::kMillisecond);

}  // namespace
