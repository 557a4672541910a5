// Decodes whose work a hostile file could once make grow faster than the file,
// each beside an ordinary file of the same size and kind: the two should cost
// about the same. Each kind of picture has a section of its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image/codec_tiff.hpp"
#include "image/image_decode.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/picture_fixture.hpp"

namespace {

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
