// The example documents print in full on real paper. A native barcode or QR code
// wider than the printable width is not shrunk by the printer: it is skipped and
// only paper comes out. Each example's native symbols are measured here with the
// values its end-to-end print test uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "render/escpos.hpp"
#include "render/raster.hpp"
#include "render/render.hpp"
#include "template/document.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

// Printers draw native barcodes at the module width the encoder sends.
constexpr std::uint32_t MODULE_DOTS = 6;
// Wide elements of the two-width symbologies: printers use up to three narrow ones.
constexpr std::uint32_t WIDE = 3;

// Modules of a native Code128 symbol from its data as the printer reads it: "{A",
// "{B", "{C" select a code set (the first one is the start symbol), "{S" and "{1"
// to "{4" are one symbol each, "{{" is the brace itself; in code set C two digits
// make one symbol. Then the check symbol (11 modules) and the stop pattern (13).
std::uint32_t code128_modules(std::string_view data) {
    std::uint32_t symbols = 0;
    bool set_c = false;
    for (std::size_t i = 0; i < data.size();) {
        if (data[i] == '{' && i + 1 < data.size() && data[i + 1] != '{') {
            if (data[i + 1] == 'A' || data[i + 1] == 'B') set_c = false;
            if (data[i + 1] == 'C') set_c = true;
            i += 2;
        } else if (data[i] == '{') {
            i += 2;
        } else {
            i += set_c ? 2 : 1;
        }
        ++symbols;
    }
    return 11 * (symbols + 1) + 13;
}

// Modules of a native barcode, bars only (printers add no quiet zone).
std::uint32_t native_barcode_modules(Symbology s, std::string_view data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    switch (s) {
        case Symbology::Code128: return code128_modules(data);
        case Symbology::Ean13:
        case Symbology::UpcA: return 95;
        case Symbology::Ean8: return 67;
        case Symbology::UpcE: return 51;
        // Nine elements of which three are wide, and a narrow gap; the printer adds "*" at both ends.
        case Symbology::Code39: return (3 * WIDE + 6 + 1) * (n + 2) - 1;
        // A pair of digits: two wide bars and two wide spaces among ten; start 4, stop wide + 2.
        case Symbology::Itf: return (4 * WIDE + 6) * (n / 2) + 4 + WIDE + 2;
        // Seven elements, at most three wide, and a gap; the start and stop letters are in the data.
        case Symbology::Codabar: return (3 * WIDE + 4 + 1) * n;
        case Symbology::Code93:
        case Symbology::Code11: return 0;  // no native form: refused before printing
    }
    return 0;
}

const std::map<std::string, ParamValues> example_values = {
    {"cafe-receipt.pos",
     {{"StoreName", "Harbour Cafe"}, {"ReceiptNo", "A-1042"}, {"Table", "7"}, {"Subtotal", "16.25"}, {"Vat", "2.71"},
      {"Total", "16.25"}, {"PaidByCard", "yes"}, {"Server", "Maya"}}},
    {"delivery-note.pos",
     {{"NoteNo", "DN-20417"}, {"Customer", "Green Street Deli"}, {"DeliveryDate", "16/12/2026"},
      {"DriverChecked", "true"}, {"GoodCondition", "no"}}},
    {"museum-ticket.pos",
     {{"VisitDate", "16 Dec 2026"}, {"Adults", "2"}, {"Children", "1"}, {"Price", "24.00"}, {"TicketNo", "T-88213"}}},
};

TEST(Examples, NativeSymbolsFitTheirPaper) {
    int examples = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(KELVANTO_SOURCE_DIR) / "examples")) {
        if (entry.path().extension() != ".pos") continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++examples;
        const auto values = example_values.find(name);
        ASSERT_NE(values, example_values.end()) << "give the example's values here";
        const auto document = load_pos_file(entry.path());
        ASSERT_TRUE(document) << debug_string(document.error());
        const auto blocks = parse_template(document->body);
        ASSERT_TRUE(blocks) << to_string(blocks.error());
        const std::uint32_t dots = printable_dots(document->metadata);
        for (const auto& block : substitute_parameters(*blocks, values->second)) {
            if (const auto* bc = std::get_if<block::Barcode>(&block); bc && !bc->raster) {
                EXPECT_LE(native_barcode_modules(bc->symbology, bc->data) * MODULE_DOTS, dots)
                    << symbology_display_name(bc->symbology) << " " << bc->data;
            }
            if (const auto* qr = std::get_if<block::Qr>(&block); qr && !qr->raster) {
                // The printer picks the smallest version that holds the data, as the encoder does.
                const auto symbol = render_qr_bitmap(qr->data, std::nullopt, qr->ecc, 1);
                ASSERT_TRUE(symbol.has_value());
                EXPECT_LE(symbol->width * qr->size, dots) << qr->data;
            }
        }
        // Every parameter has its value, so the whole example prints.
        EXPECT_TRUE(render_document(*document, entry.path().parent_path(), values->second).has_value());
    }
    EXPECT_EQ(examples, static_cast<int>(example_values.size()));
}

// The measure itself, against the delivery note's earlier native code: 123
// modules, 738 dots against the 576 of 80 mm paper.
TEST(Examples, Code128MeasureCountsCodeSetsAndDigitPairs) {
    EXPECT_EQ(code128_modules("{BDN-20417"), 123u);
    EXPECT_EQ(code128_modules("{C123456"), 11u * 5 + 13);
    EXPECT_EQ(code128_modules("{B12{C3456"), 11u * 7 + 13);
    EXPECT_EQ(code128_modules("{B{{x"), 11u * 4 + 13);
}

}  // namespace
}  // namespace kelvanto
