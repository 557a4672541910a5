// The example documents print in full on real paper. A native barcode or QR code
// wider than the printable width is not shrunk by the printer: it is skipped and
// only paper comes out, so the encoder refuses it. Each example's native symbols
// are checked here by the encoder's own rules with the values its end-to-end
// print test uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "render/escpos.hpp"
#include "render/native_barcode.hpp"
#include "render/render.hpp"
#include "template/document.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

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
                const auto native = native_barcode(bc->symbology, bc->data, static_cast<std::uint16_t>(dots));
                EXPECT_TRUE(native.has_value()) << native.error();
            }
            if (const auto* qr = std::get_if<block::Qr>(&block); qr && !qr->raster) {
                const auto native = native_qr(qr->data, qr->ecc, qr->size, static_cast<std::uint16_t>(dots));
                EXPECT_TRUE(native.has_value()) << native.error();
            }
        }
        // Every parameter has its value, so the whole example prints.
        EXPECT_TRUE(render_document(*document, entry.path().parent_path(), values->second).has_value());
    }
    EXPECT_EQ(examples, static_cast<int>(example_values.size()));
}

}  // namespace
}  // namespace kelvanto
