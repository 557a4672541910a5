#include <benchmark/benchmark.h>

#include "dsl/parser.hpp"
#include "escpos.hpp"
#include "raster.hpp"
#include "render.hpp"

namespace {

// A realistic 40-line receipt: headings, rows, a list, parameters; no codes, no image.
const std::string kTextReceipt =
    ":center:\n"
    "# ${StoreName}\n"
    "12 Harbour Street, Portside\n"
    "Tel 0123 456 789\n"
    "@time 24h\n"
    ":left:\n"
    "---\n"
    ":left: Order ${OrderNo} :right: Table ${Table}\n"
    "Served by ${Server}\n"
    "---\n"
    "## Items\n"
    ":left: 2x Flat white :right: 7.00\n"
    ":left: 1x Croissant :right: 3.20\n"
    ":left: 1x Banana bread, toasted :right: 4.50\n"
    ":left: 3x Sparkling water :right: 6.60\n"
    ":left: 1x Soup of the day :right: 5.90\n"
    "- oat milk\n"
    "- extra shot\n"
    "  - decaf\n"
    "---\n"
    ":left: Subtotal :right: ${Subtotal}\n"
    ":left: VAT 9% :right: ${Vat}\n"
    ":left: Tip :right: ${Tip}\n"
    ":left: # Total :right: ${Total}\n"
    "\n"
    "$[Paid] Paid by card\n"
    "[ ] Receipt emailed\n"
    "Thank you for visiting! Please keep this receipt for your records,\n"
    "returns are accepted within 14 days with the receipt.\n"
    "Wi-Fi: CornerCafe / password on the board\n"
    "\n"
    ":center:\n"
    "Follow us @cornercafe\n"
    "Loyalty card: ${Card}\n"
    "Points earned today: ${Points}\n"
    ":left: VAT no. NL001234567B01 :right: #${OrderNo}\n"
    ":left: Opening hours :right: 7-18\n"
    "See you soon!\n"
    "@feed 3\n"
    "@cut\n";

const std::string kCodes =
    "@barcode EAN13 ${Ean} height=80\n"
    "@qr RASTER https://cafe.example/feedback?order=${OrderNo}&table=${Table}&source=rcpt ecc=M\n";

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

void BM_RenderTextReceipt(benchmark::State& state) {
    const auto doc = document(kTextReceipt);
    for (auto _ : state) {
        auto bytes = kelvanto::render_document(doc, std::nullopt, kValues);
        if (!bytes) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderTextReceipt)->Unit(benchmark::kMicrosecond);

void BM_EncodeTextReceipt(benchmark::State& state) {
    const auto blocks = kelvanto::substitute_parameters(kelvanto::parse_template(kTextReceipt).value(), kValues);
    kelvanto::EscPosEncoder encoder;
    encoder.metadata.page_width_mm = 80.0f;
    for (auto _ : state) {
        auto bytes = kelvanto::encode_escpos(encoder, blocks);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_EncodeTextReceipt)->Unit(benchmark::kMicrosecond);

void BM_RenderReceiptWithCodes(benchmark::State& state) {
    const auto doc = document(kTextReceipt + kCodes);
    for (auto _ : state) {
        auto bytes = kelvanto::render_document(doc, std::nullopt, kValues);
        if (!bytes) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_RenderReceiptWithCodes)->Unit(benchmark::kMicrosecond);

void BM_RasterQrOfTheReceipt(benchmark::State& state) {
    const std::string url = "https://cafe.example/feedback?order=1042&table=7&source=rcpt";  // 60 characters
    for (auto _ : state) {
        auto bitmap = kelvanto::render_qr_bitmap(url, std::nullopt, kelvanto::QrEcc::M, 4);
        benchmark::DoNotOptimize(bitmap);
    }
}
BENCHMARK(BM_RasterQrOfTheReceipt)->Unit(benchmark::kMicrosecond);

}  // namespace
