/*
 * Tests render_document, which takes a PosFile (metadata plus template body), an optional image
 * folder, parameter values and options, and returns printer bytes or a RenderError. The bytes are
 * read back with the ESC/POS reader to check text, alignment and styles, and raster barcodes and
 * QR codes are decoded to check their content. The error cases fix the order of checks: parse
 * errors, then missing parameters, then invalid booleans, then encoding errors. image_folder_for
 * is checked separately for how it takes the folder from a file path.
 */
#include <gtest/gtest.h>

#include "render/render.hpp"
#include "support/escpos_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/zxing_decode.hpp"

namespace kelvanto {
namespace {

// Wraps a template body in a document with only the page width set, 80 mm unless given.
PosFile doc(std::string body, float width = 80.0f) {
    PosFile d;
    d.metadata.page_width_mm = width;
    d.body = std::move(body);
    return d;
}

// A fixed clock at 12:00, so @time prints a known value; fields not set stay zero.
RenderOptions at_noon() {
    RenderOptions o;
    std::tm t{};
    t.tm_year = 126;
    t.tm_mday = 15;
    t.tm_hour = 12;
    o.fixed_time = t;
    return o;
}

// Renders with no image folder and reduces the outcome to one string, "<rendered>" on success or
// the error's display text, so each case compares with one EXPECT_EQ.
std::string error_text(const PosFile& d, const ParamValues& values) {
    const auto got = render_document(d, std::nullopt, values, at_noon());
    return got ? std::string("<rendered>") : to_string(got.error());
}

TEST(Render, ChecksInOrderParseMissingBooleanEncoding) {
    struct Case {
        std::string name;
        std::string body;
        ParamValues values;
        std::string expected;
    };
    const Case cases[] = {
        {"no parameters", "Hello", {}, "<rendered>"},
        {"parse error first", "${A} $[B]\n@qr", {}, "line 2, column 1: @qr requires data"},
        {"empty text value is missing", "Hi ${Name}", {{"Name", ""}}, "missing parameters: Name"},
        {"a space is a value", "Hi ${Name}", {{"Name", " "}}, "<rendered>"},
        {"missing sorted, reported once", "${B} ${A} ${B}\n@qr ${A}", {}, "missing parameters: A, B"},
        {"missing before invalid", "${A} $[B]", {{"B", "maybe"}}, "missing parameters: A"},
        {"checkbox without value is missing", "$[Paid]", {}, "missing parameters: Paid"},
        {"invalid boolean", "$[Paid] $[Acked]", {{"Paid", "maybe"}, {"Acked", "nope"}},
         "invalid boolean for Acked, Paid: use true/false (or 1/0, yes/no)"},
        {"empty checkbox value is false", "$[Paid]", {{"Paid", ""}}, "<rendered>"},
        {"date pattern is no parameter", "@date ${When}", {}, "<rendered>"},
        {"encoder error", "@barcode EAN13 ${Code}", {{"Code", "12345678901"}}, "Barcode(\"EAN13 requires 12-13 digits\")"},
        {"raster error", "@barcode RASTER EAN13 ${Code}", {{"Code", "4006381333932"}}, "Raster(Encode(\"Invalid checksum\"))"},
        {"image error escaped", "@image ${P}", {{"P", "  "}}, "Image(\"image path is empty\")"},
    };
    // The parse error wins even though A and B are missing too; missing names are sorted and each
    // is listed once; both invalid booleans are listed, sorted, in one message.
    for (const auto& c : cases) EXPECT_EQ(error_text(doc(c.body), c.values), c.expected) << c.name;

    // A line width beyond any printer loads but does not render.
    PosFile wide = doc("---");
    // 4294967295 is the largest 32-bit unsigned value.
    wide.metadata.chars_per_line = 4294967295u;
    EXPECT_EQ(error_text(wide, {}), "Limit(\"chars_per_line 4294967295 exceeds the limit of 5461 characters\")");
}

TEST(Render, SubstitutesValues) {
    const auto got = render_document(doc("Hi ${Name}! $[Paid] paid\n@qr ${Link}\n@date ${X}"), std::nullopt,
                                     {{"Name", "Ann"}, {"Paid", "yes"}, {"Link", "https://x.test/1"}}, at_noon());
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    const auto read = testing::read_escpos(*got);
    ASSERT_TRUE(read.has_value()) << read.error();
    // "yes" is a true checkbox, printed as [x].
    EXPECT_EQ(read->text_lines().at(0), "Hi Ann! [x] paid");
    // The QR is the second item, after the first text line.
    EXPECT_EQ(std::get<testing::PrintedQr>(read->items.at(1)).data, "https://x.test/1");
    EXPECT_EQ(read->text_lines().at(1), "${X}");  // the pattern is printed, not substituted
}

TEST(Render, RelativeImagesResolveAgainstTheGivenFolder) {
    testing::TempDir dir;
    // A 2 x 1 picture: black, then white.
    dir.write("img/dot.pgm", testing::make_pgm(2, 1, {0, 255}));
    // The path is built from a parameter and resolved against the given folder; the default
    // options are used.
    const auto got = render_document(doc("@image img/${Name}.pgm width=100%"), dir.path(), {{"Name", "dot"}});
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    const auto read = testing::read_escpos(*got);
    ASSERT_TRUE(read.has_value());
    const auto& r = std::get<testing::PrintedRaster>(read->items.at(0));
    // The first two pixels come back black, then white.
    EXPECT_EQ(r.bitmap.pixels.at(0), 0);
    EXPECT_EQ(r.bitmap.pixels.at(1), 255);
}

TEST(Render, DisplayOfEveryCase) {
    EXPECT_EQ(to_string(RenderError{render_error::Load{pos_load_error::UnsupportedVersion{2}}}), "UnsupportedVersion(2)");
    EXPECT_EQ(to_string(RenderError{render_error::Parse{ParseError{"heading text is empty", 3, 1}}}),
              "line 3, column 1: heading text is empty");
    EXPECT_EQ(to_string(RenderError{render_error::Printer{print_error::Open{"no USB OUT endpoint found"}}}),
              "Open(\"no USB OUT endpoint found\")");
    // Quotes inside the message are escaped in the display.
    EXPECT_EQ(to_string(RenderError{render_error::Encoder{encode_error::Barcode{"say \"hi\""}}}),
              "Barcode(\"say \\\"hi\\\"\")");
}

// A realistic receipt read back command by command, with its codes decoded.
TEST(Render, CafeReceiptEndToEnd) {
    const std::string body =
        ":center:\n"
        "# ${Store}\n"
        "12 Harbour Street\n"
        "@time 24h\n"
        ":left:\n"
        "---\n"
        "2x Flat white :right: 7.00\n"
        ":left: 1x Croissant :right: 3.20\n"
        ":left:\n- oat milk\n"
        "## Total :right: ${Total}\n"
        "$[Paid] Paid by card\n"
        ":center:\n"
        "@barcode ITF ${Itf} height=60 show_text=true\n"  // 378 dots: a native symbol that fits 58 mm
        "@barcode RASTER CODE128 ${Order} height=30\n"
        "@qr RASTER https://cafe.example/fb?o=${Order} scale=4 ecc=H\n"
        "@feed 3\n"
        "@cut\n";
    const ParamValues values{{"Store", "Corner Cafe"}, {"Total", "10.20"}, {"Paid", "true"},
                             {"Itf", "400638"}, {"Order", "A-1042"}};
    // A 58 mm page: the 32-character lines and the 384-pixel raster below follow from it.
    const auto got = render_document(doc(body, 58.0f), std::nullopt, values, at_noon());
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    const auto read = testing::read_escpos(*got);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->initialised);
    EXPECT_EQ(read->code_table, 0);

    using testing::PrintedText;
    std::vector<PrintedText> texts;
    for (const auto& item : read->items) {
        if (const auto* t = std::get_if<PrintedText>(&item)) texts.push_back(*t);
    }
    // Texts in printed order; 7 and 8 are the two halves of the Total heading, split at :right:.
    ASSERT_GE(texts.size(), 9u);
    EXPECT_EQ(texts[0].text, "Corner Cafe");
    EXPECT_TRUE(texts[0].double_size);
    EXPECT_EQ(texts[0].align, 1);
    EXPECT_EQ(texts[1].text, "12 Harbour Street");
    EXPECT_FALSE(texts[1].double_size);
    // @time 24h at the fixed clock.
    EXPECT_EQ(texts[2].text, "12:00");
    EXPECT_EQ(texts[3].text, std::string(32, '-'));
    // Left and right parts padded to 32 columns: 13 characters, 15 spaces, then 4.
    EXPECT_EQ(texts[4].text, "2x Flat white               7.00");
    EXPECT_EQ(texts[4].align, 0);
    EXPECT_EQ(texts[5].text, "1x Croissant                3.20");
    // A "- " item prints with "* ".
    EXPECT_EQ(texts[6].text, "* oat milk");
    EXPECT_EQ(texts[7].text, "Total");
    EXPECT_TRUE(texts[7].bold);
    EXPECT_EQ(texts[8].text, "10.20");
    // The right part of a heading is printed right-aligned and not bold.
    EXPECT_EQ(texts[8].align, 2);
    EXPECT_FALSE(texts[8].bold);
    EXPECT_EQ(texts[9].text, "[x] Paid by card");

    const testing::PrintedBarcode* itf = nullptr;
    std::vector<const testing::PrintedRaster*> rasters;
    for (const auto& item : read->items) {
        // Keeps the last native barcode; this receipt has only one.
        if (const auto* b = std::get_if<testing::PrintedBarcode>(&item)) itf = b;
        if (const auto* r = std::get_if<testing::PrintedRaster>(&item)) rasters.push_back(r);
    }
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->type, 0x46);
    EXPECT_EQ(itf->data, "400638");
    EXPECT_EQ(itf->height, 60);
    EXPECT_EQ(itf->hri, 2);
    EXPECT_EQ(itf->align, 1);
    ASSERT_EQ(rasters.size(), 2u);
    // The raster Code128 is 384 pixels wide on this 58 mm page.
    EXPECT_EQ(rasters[0]->bitmap.width, 384u);
    const auto code128 = testing::decode_symbol(rasters[0]->bitmap);
    ASSERT_TRUE(code128.has_value());
    EXPECT_EQ(code128->text, "A-1042");
    const auto qr = testing::decode_symbol(rasters[1]->bitmap);
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(qr->text, "https://cafe.example/fb?o=A-1042");
    EXPECT_EQ(qr->ec_level, "H");
    // The feed and the cut are the last two items, in that order.
    EXPECT_TRUE(std::holds_alternative<testing::PrintedFeed>(read->items[read->items.size() - 2]));
    EXPECT_TRUE(std::holds_alternative<testing::PrintedCut>(read->items.back()));
}

TEST(RenderImageFolder, IsTheParentAsWritten) {
    struct Case {
        std::string file;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"receipt.pos", ""},
        {"/tmp/r/receipt.pos", "/tmp/r"},
        {"r/receipt.pos", "r"},
        {"./receipt.pos", "."},
        {"../x/receipt.pos", "../x"},
        {"/receipt.pos", "/"},
        {"a//b.pos", "a"},
        {"a/b/", "a"},
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = image_folder_for(c.file);
        ASSERT_EQ(got.has_value(), c.folder.has_value()) << c.file;
        if (got) {
            EXPECT_EQ(got->string(), *c.folder) << c.file;
        }
    }
}

}  // namespace
}  // namespace kelvanto
