/*
 * Times the receipt pipeline in process, with no program start: whole renders of the text receipt,
 * with and without codes, and encoding alone from blocks already parsed and substituted. It also
 * times a paragraph far longer than the paper allows and the raster QR code of the receipt's
 * feedback link.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "receipt_fixture.hpp"
#include "render/escpos.hpp"
#include "render/raster.hpp"
#include "render/render.hpp"
#include "template/parser.hpp"

namespace {

// Appended to the text receipt, so its `${OrderNo}`, `${Table}` and `${Ean}` come from kValues
// like the receipt's own fields.
const std::string kCodes =
    "@barcode EAN13 ${Ean} height=80\n"
    "@qr RASTER https://cafe.example/feedback?order=${OrderNo}&table=${Table}&source=rcpt ecc=M\n";

// One value for every parameter of both receipts; `Ean` has twelve digits for the EAN-13 barcode.
const kelvanto::ParamValues kValues{
    {"StoreName", "Corner Cafe"}, {"OrderNo", "1042"},  {"Table", "7"},     {"Server", "Mira"},
    {"Subtotal", "27.20"},        {"Vat", "2.45"},      {"Tip", "1.00"},    {"Total", "28.20"},
    {"Paid", "true"},             {"Card", "**** 4411"}, {"Points", "28"},  {"Ean", "400638133393"},
};

kelvanto::PosFile document(const std::string& body) {
    kelvanto::PosFile d;
    d.metadata.page_width_mm = 80.0f;
    d.body = body;
    return d;
}

// Each iteration parses, substitutes and encodes, so parsing is inside the timing.
void BM_RenderTextReceipt(benchmark::State& state) {
    const auto doc = document(kelvanto::bench::text_receipt_40_lines());
    for (auto _ : state) {
        auto bytes = kelvanto::render_document(doc, std::nullopt, kValues);
        if (!bytes) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderTextReceipt)->Unit(benchmark::kMicrosecond);

void BM_EncodeTextReceipt(benchmark::State& state) {
    // Parsing and substitution run once, outside the loop, so only encode_escpos is timed;
    // `.value()` throws if the receipt does not parse.
    const auto blocks = kelvanto::substitute_parameters(kelvanto::parse_template(kelvanto::bench::text_receipt_40_lines()).value(), kValues);
    kelvanto::EscPosEncoder encoder;
    encoder.metadata.page_width_mm = 80.0f;
    for (auto _ : state) {
        auto bytes = kelvanto::encode_escpos(encoder, blocks);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeTextReceipt)->Unit(benchmark::kMicrosecond);

void BM_RenderReceiptWithCodes(benchmark::State& state) {
    const auto doc = document(kelvanto::bench::text_receipt_40_lines() + kCodes);
    for (auto _ : state) {
        auto bytes = kelvanto::render_document(doc, std::nullopt, kValues);
        if (!bytes) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderReceiptWithCodes)->Unit(benchmark::kMicrosecond);

// A paragraph of n MB, far past the 10 m of paper a job may use: the paper
// bound ends the work after the 2,666 lines that fit, so the time should not
// grow with n.
void BM_EncodeParagraphPastThePaper(benchmark::State& state) {
    std::string text;
    // Each `"x\n"` is two bytes and one line, so the argument n gives n × 524,288 lines of n MiB.
    for (std::int64_t i = 0; i < state.range(0) * 1024 * 512; ++i) text += "x\n";
    const kelvanto::Blocks blocks{kelvanto::block::Paragraph{kelvanto::Align::Left, {kelvanto::span::Text{text}}}};
    kelvanto::EscPosEncoder encoder;
    encoder.metadata.page_width_mm = 80.0f;
    for (auto _ : state) {
        auto bytes = kelvanto::encode_escpos(encoder, blocks);
        // A result here means the whole paragraph was encoded, so the failure result is the
        // expected one.
        if (bytes) state.SkipWithError("the paper bound did not end the job");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeParagraphPastThePaper)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_RasterQrOfTheReceipt(benchmark::State& state) {
    const std::string url = "https://cafe.example/feedback?order=1042&table=7&source=rcpt";  // 60 characters
    for (auto _ : state) {
        // One QR bitmap per iteration, at error correction M, from the same link the receipt
        // prints.
        auto bitmap = kelvanto::render_qr_bitmap(url, std::nullopt, kelvanto::QrEcc::M, 4);
        benchmark::DoNotOptimize(bitmap);
    }
}
BENCHMARK(BM_RasterQrOfTheReceipt)->Unit(benchmark::kMicrosecond);

}  // namespace
