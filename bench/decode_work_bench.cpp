// What our decode of a file costs beside a straight decode of the same kind,
// for files whose checks or libraries once made the decode cost many times
// more than the file: each kind of picture has a section of its own.
// WebP: DecodeWork/<file>/ours decodes as the program does
// (decode_image_by_signature), DecodeWork/<file>/library calls libwebp once on
// the whole file. TIFF: strips that all point at one run of fill bytes, beside
// an ordinary TIFF of the same size. Each reports the CPU time of one decode.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <webp/decode.h>
#include <webp/encode.h>
#include <tiffio.h>

#include "image/codec_tiff.hpp"
#include "image/image_decode.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/picture_fixture.hpp"
#include "support/webp_fixture.hpp"

namespace {

kelvanto::ImageBytes bytes_of(const std::string& file) {
    return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

void decode_ours(benchmark::State& state, const std::string& file) {
    for (auto _ : state) {
        const auto image = kelvanto::decode_image_by_signature(bytes_of(file));
        if (!image) return state.SkipWithError(image.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// ---------------------------------------------------------------- WebP
// A 5 MB lossless WebP of 300 x 300 pixels that is nearly all header: 9,400
// groups of long prefix codes, which libwebp's incremental decoder once parsed
// again for every 256 KiB it was handed (2.3 to 3.7 s a decode). Beside it, a
// lossless and a lossy photograph of 2000 x 2000 pixels, as libwebp encodes them.

namespace webp {

const std::string& header_of_5_mb() {
    static const std::string file = kelvanto::testing::webp_of_groups(
        {.width = 300, .height = 300, .groups = 9400, .cache_bits = 0, .codes = kelvanto::testing::GroupCodes::Long});
    return file;
}

std::string photograph(bool lossless) {
    const int w = 2000, h = 2000;
    // Smooth light, hard edges and a fine grain.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::uint32_t grain = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                grain = grain * 1664525u + 1013904223u;
                const bool block = ((x / 300) + (y / 200)) % 3 == 0;
                const int light = block ? 60 * c + 40 : x * (c + 1) / 16 + y / 9;
                rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<std::uint8_t>((light + (grain >> 28)) & 255);
            }
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out)
                                      : WebPEncodeRGB(rgb.data(), w, h, w * 3, 85, &out);
    std::string file(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return file;
}

const std::string& lossless_photograph() {
    static const std::string file = photograph(true);
    return file;
}

const std::string& lossy_photograph() {
    static const std::string file = photograph(false);
    return file;
}

void decode_library(benchmark::State& state, const std::string& file) {
    for (auto _ : state) {
        int w = 0, h = 0;
        std::uint8_t* pixels = WebPDecodeRGB(bytes_of(file).data(), file.size(), &w, &h);
        if (pixels == nullptr) return state.SkipWithError("WebPDecode failed");
        WebPFree(pixels);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

const bool registered = [] {
    const struct {
        const char* name;
        const std::string& (*file)();
    } files[] = {
        {"WebP_header_of_5_MB", header_of_5_mb},
        {"WebP_lossless_photograph_2000x2000", lossless_photograph},
        {"WebP_lossy_photograph_2000x2000", lossy_photograph},
    };
    for (const auto& f : files) {
        const auto file = f.file;
        benchmark::RegisterBenchmark((std::string("DecodeWork/") + f.name + "/ours").c_str(),
                                     [file](benchmark::State& state) { decode_ours(state, file()); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("DecodeWork/") + f.name + "/library").c_str(),
                                     [file](benchmark::State& state) { decode_library(state, file()); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace webp


// ---------------------------------------------------------------- TIFF

// 8000 JPEG strips of one row that all point at one run of 262,000 fill bytes
// before a frame header: the markers of every strip were walked from its own
// offset, 15 to 22 s of CPU before libjpeg found no scan. The decode now
// refuses strips that share more bytes than their pixels need before it walks
// them; the walk alone is measured too.
std::string tiff_of_strips_sharing_fill_bytes() {
    const std::string run = std::string("\xFF\xD8", 2) + std::string(262000, '\xFF') +
                            std::string("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x40\x01\x01\x11\x00", 13);
    kelvanto::testing::JpegStrips layout{.width = 64, .rows_per_strip = 1, .height = 0, .samples = 1,
                                         .photometric = PHOTOMETRIC_MINISBLACK, .planar = PLANARCONFIG_CONTIG,
                                         .old_style = false, .data = run, .strips = {}};
    layout.strips.assign(8000, {0u, static_cast<std::uint32_t>(run.size())});
    return kelvanto::testing::tiff_of_jpeg_data(layout);
}

// A grey TIFF of `bytes` bytes or a little more: uncompressed square strips of
// noise, whose decode reads every byte.
std::string plain_tiff_of_size(std::size_t bytes) {
    std::uint32_t side = 1;
    while (std::size_t{side} * side < bytes) ++side;
    std::string pixels(std::size_t{side} * side, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(kelvanto::testing::noise(i));
    using namespace kelvanto::testing;
    return tiff_of_entries(pixels, {tiff_long(256, side), tiff_long(257, side), tiff_short(258, 8),
                                    tiff_short(259, COMPRESSION_NONE), tiff_short(262, PHOTOMETRIC_MINISBLACK),
                                    tiff_long(273, 8), tiff_short(277, 1), tiff_long(278, side),
                                    tiff_long(279, side * side)});
}

void decode_each_time(benchmark::State& state, const std::string& bytes) {
    const kelvanto::ImageBytes image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        auto decoded = kelvanto::decode_image_by_signature(image);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void TiffStripsSharingFillBytes(benchmark::State& state) {
    static const std::string bytes = tiff_of_strips_sharing_fill_bytes();
    decode_each_time(state, bytes);
}

void TiffWalkOfStripsSharingFillBytes(benchmark::State& state) {
    static const std::string bytes = tiff_of_strips_sharing_fill_bytes();
    const kelvanto::ImageBytes image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        auto walked = kelvanto::walk_tiff_jpeg(image);
        if (!walked) state.SkipWithError(walked.error().c_str());
        benchmark::DoNotOptimize(walked);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void TiffPlainOfTheSameSize(benchmark::State& state) {
    static const std::string bytes = plain_tiff_of_size(tiff_of_strips_sharing_fill_bytes().size());
    decode_each_time(state, bytes);
}

BENCHMARK(TiffStripsSharingFillBytes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(TiffWalkOfStripsSharingFillBytes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(TiffPlainOfTheSameSize)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
