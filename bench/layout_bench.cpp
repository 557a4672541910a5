// Layout operations on the print path and in every preview frame: wrapping a
// receipt's text, drawing a raster EAN-13 and a raster QR code.

#include <benchmark/benchmark.h>

#include <qrcodegen/qrcodegen.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "render/raster.hpp"
#include "render/text_wrap.hpp"

namespace {

// 60 characters, a typical receipt link.
const std::string url = "https://shop.example.com/receipts/2026/03/05/order?id=1234567";

std::string receipt_text() {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "Item " + std::to_string(i) + " espresso doppio with oat milk and extra foam, to go\n";
    }
    return text;
}

void BM_WrapReceipt40Lines(benchmark::State& state) {
    const std::string text = receipt_text();
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::wrap_text(text, 32));
}
BENCHMARK(BM_WrapReceipt40Lines);

void BM_RasterEan13(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::render_barcode_bitmap(kelvanto::Symbology::Ean13, "400638133393", 64));
}
BENCHMARK(BM_RasterEan13);

// A Code 128 symbol of n characters: the reported complexity should stay O(N).
void BM_RasterCode128Long(benchmark::State& state) {
    std::string data;
    for (std::int64_t i = 0; i < state.range(0); ++i) data += static_cast<char>('A' + i % 26);
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::render_barcode_bitmap(kelvanto::Symbology::Code128, data, 2));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RasterCode128Long)->RangeMultiplier(4)->Range(6250, 100000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_RasterQrUrlLevelM(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::render_qr_bitmap(url, std::nullopt, kelvanto::QrEcc::M, 4));
}
BENCHMARK(BM_RasterQrUrlLevelM);

// The same symbol from qrcodegen (byte segment, level kept, smallest version),
// drawn the same way: the figure the choice of QR encoder was made against.
void BM_QrcodegenUrlLevelM(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes(url.begin(), url.end());
    for (auto _ : state) {
        const auto code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                                            qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        const int n = code.getSize();
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n * 4) * static_cast<std::size_t>(n * 4), 255);
        for (int y = 0; y < n * 4; ++y)
            for (int x = 0; x < n * 4; ++x)
                if (code.getModule(x / 4, y / 4)) pixels[static_cast<std::size_t>(y * n * 4 + x)] = 0;
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_QrcodegenUrlLevelM);

}  // namespace
