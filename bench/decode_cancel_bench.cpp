// How long a decode goes on once its caller gives it up, for a large picture
// of each kind: the decode runs on a thread of its own, is given up 20 ms after
// it took its share of the budget, and the time from then to its end is
// measured (DecodeGivenUp/…); beside it the whole decode of the same picture
// (DecodeWhole/…), the cost of not stopping. The pictures are made here, each
// near the largest its format decodes cheaply per byte.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>
#include <webp/encode.h>

#include "image/image_decode.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/picture_fixture.hpp"

namespace {

namespace fs = std::filesystem;

using kelvanto::testing::be32;

// One deflated strip of grey: libtiff decodes it in one call.
std::string one_strip_tiff(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    return kelvanto::testing::tiff_written(
        path, w, h,
        {.compression = COMPRESSION_ADOBE_DEFLATE,
         .rows_per_strip = h,
         .sample = [](std::uint32_t x, std::uint32_t y, unsigned) { return static_cast<std::uint8_t>(x + y); }});
}

// A WebP of one colour: its data is nearly all the modes of its blocks.
std::string flat_webp(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0x80);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &encoded);
    std::string out(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

// A QOI of runs of 62 pixels, a byte each.
std::string runs_qoi(std::uint32_t w, std::uint32_t h) {
    std::string out = "qoif" + be32(w) + be32(h) + std::string("\x04\x00", 2);
    out.append((std::uint64_t{w} * h + 61) / 62, '\xFD');
    return out + std::string("\0\0\0\0\0\0\0\x01", 8);
}

std::string pgm(std::uint32_t w, std::uint32_t h) {
    std::string out = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out += static_cast<char>(kelvanto::testing::noise(i));
    return out;
}

struct Picture {
    const char* name;
    std::function<std::string(const fs::path&)> make;
};

const Picture pictures[] = {
    {"JPEG_8000x6000", [](const fs::path&) { return kelvanto::testing::photo_jpeg(8000, 6000); }},
    {"PNG_8000x8000", [](const fs::path&) { return kelvanto::testing::noise_png(8000, 8000); }},
    {"TIFF_one_strip_8000x8000", [](const fs::path& dir) { return one_strip_tiff(dir / "strip.tif", 8000, 8000); }},
    {"OpenEXR_4000x4000", [](const fs::path& dir) { return kelvanto::testing::noise_exr(dir / "zip.exr", 4000, 4000); }},
    {"WebP_flat_8000x8000", [](const fs::path&) { return flat_webp(8000, 8000); }},
    {"GIF_8000x8000", [](const fs::path&) { return kelvanto::testing::gif_screen(8000, 8000); }},
    {"PGM_8000x8000", [](const fs::path&) { return pgm(8000, 8000); }},
    {"TGA_11585x11585", [](const fs::path&) { return kelvanto::testing::tga_runs(11585, 11585); }},
    {"HDR_8192x5461", [](const fs::path&) { return kelvanto::testing::radiance_runs(8192, 5461); }},
    {"QOI_11585x11585", [](const fs::path&) { return runs_qoi(11585, 11585); }},
};

// Every picture, made once.
const std::vector<std::string>& bytes_of_pictures() {
    static const std::vector<std::string> all = [] {
        // The libraries that write files are given a folder of their own, removed once they are read.
        std::string folder = (fs::temp_directory_path() / "kelvanto-cancel-bench-XXXXXX").string();
        std::vector<std::string> out;
        if (mkdtemp(folder.data()) == nullptr) return out;
        for (const Picture& p : pictures) out.push_back(p.make(folder));
        std::error_code ec;
        fs::remove_all(folder, ec);
        return out;
    }();
    return all;
}

kelvanto::ImageBytes bytes_of(std::size_t picture) {
    if (bytes_of_pictures().size() <= picture) return {};
    const std::string& b = bytes_of_pictures()[picture];
    return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

void decode_whole(benchmark::State& state, std::size_t picture) {
    const kelvanto::ImageBytes bytes = bytes_of(picture);  // made before the clock runs
    for (auto _ : state) {
        const auto image = kelvanto::decode_image_by_signature(bytes);
        if (!image) return state.SkipWithError(image.error().c_str());
    }
}

void decode_given_up(benchmark::State& state, std::size_t picture) {
    using Clock = std::chrono::steady_clock;
    const kelvanto::ImageBytes bytes = bytes_of(picture);
    double longest = 0;
    for (auto _ : state) {
        std::atomic<bool> given_up = false;
        kelvanto::DecodeControl control;
        control.cancelled = [&] { return given_up.load(); };
        std::string error;
        std::thread decode([&] {
            const auto image = kelvanto::decode_image_by_signature(bytes, control);
            error = image ? "" : image.error();
        });
        while (kelvanto::decode_budget().held() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto at = Clock::now();
        given_up = true;
        decode.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - at).count();
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds);
        state.counters["cancelled"] = error == kelvanto::DECODE_CANCELLED ? 1 : 0;
    }
    state.counters["longest_ms"] = longest * 1000;
}

// Four large pictures decoding at once, as a window's preview workers would,
// given up together (those that wait for room in the budget, too): the time
// until the last has ended.
void four_given_up(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::size_t four[] = {0, 1, 3, 4};  // JPEG, PNG, OpenEXR, WebP
    for (const std::size_t p : four) (void)bytes_of(p);
    int cancelled = 0;
    for (auto _ : state) {
        std::atomic<bool> given_up = false;
        kelvanto::DecodeControl control;
        control.cancelled = [&] { return given_up.load(); };
        control.background = true;
        std::atomic<int> stopped = 0;
        std::vector<std::thread> decodes;
        for (const std::size_t p : four)
            decodes.emplace_back([&, p] {
                const auto image = kelvanto::decode_image_by_signature(bytes_of(p), control);
                if (!image && image.error() == kelvanto::DECODE_CANCELLED) ++stopped;
            });
        while (kelvanto::decode_budget().held() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto at = Clock::now();
        given_up = true;
        for (auto& d : decodes) d.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - at).count());
        cancelled += stopped;
    }
    state.counters["cancelled"] = benchmark::Counter(cancelled, benchmark::Counter::kAvgIterations);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("DecodeGivenUp/FourAtOnce", four_given_up)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
    for (std::size_t i = 0; i < std::size(pictures); ++i) {
        benchmark::RegisterBenchmark((std::string("DecodeWhole/") + pictures[i].name).c_str(), decode_whole, i)
            ->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark((std::string("DecodeGivenUp/") + pictures[i].name).c_str(), decode_given_up, i)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
    }
    return true;
}();

}  // namespace
