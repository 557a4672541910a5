/*
 * Tests encode_escpos, which turns parsed template blocks into one ESC/POS print job, by comparing
 * exact bytes or reading the output back with read_escpos. The encode helper fixes paper, image
 * folder and clock on an EscPosEncoder so dates and times repeat, and every job begins with the
 * five-byte kPrologue, which is why several checks skip the first five bytes. Besides text,
 * barcodes, QR codes and pictures, the tests hold the encoder to its bounds on paper length, job
 * size, downloads, line width and memory. They also check that a failed job leaves enc.out empty.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "render/escpos.hpp"
#include "support/alloc_count.hpp"
#include "support/escpos_reader.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/local_time.hpp"
#include "support/paper_cases.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"
#include "support/zxing_decode.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::read_escpos;

// Narrows each int to a byte so tables can be written as plain literals; a value above 255 would
// wrap.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Takes the left side by value and appends to that copy, so chains like a + b + c build expected
// output without changing any operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every encoded job starts with these five bytes; checks on a block's own bytes start at begin() +
// 5.
const Bytes kPrologue = bytes_of({0x1B, 0x40, 0x1B, 0x74, 0x00});

// Only the width and the column count are set; an absent count leaves the column count to the
// encoder.
PosMetadata paper(float mm, std::optional<std::uint32_t> cpl = std::nullopt) {
    PosMetadata m;
    m.page_width_mm = mm;
    m.chars_per_line = cpl;
    return m;
}

std::tm fixed_tm() { return testing::local_time_at(2026, 1, 15, 13, 5); }

// A fresh encoder per call with fixed_time set, so @time and @date render the same moment on every
// run; tests that inspect out build their own encoder.
std::expected<Bytes, EncodeError> encode(const Blocks& blocks, const PosMetadata& meta = paper(80),
                                         std::optional<std::filesystem::path> base = std::nullopt) {
    EscPosEncoder enc;
    enc.metadata = meta;
    enc.image_base_dir = std::move(base);
    enc.fixed_time = fixed_tm();
    return encode_escpos(enc, blocks);
}

// A parse failure is recorded as a test failure and yields no blocks, so the test goes on and
// reports its own mismatch too.
Blocks parse(const std::string& text) {
    auto got = parse_template(text);
    EXPECT_TRUE(got.has_value()) << text;
    return got ? *got : Blocks{};
}

TEST(EscPos, EmptyDocumentIsJustTheInitialisation) {
    // With no blocks the job is only the prologue: no trailing feed or cut is added.
    EXPECT_EQ(encode({}).value(), kPrologue);
}

TEST(EscPos, TextBlocksBytes) {
    struct Case {
        std::string name;
        std::string template_text;
        PosMetadata meta;
        Bytes expected;
    };
    // Each non-ASCII character and each control prints as one '?', whatever its byte count. A rule
    // is as long as the column count and at zero columns is only a line feed. @feed 0 writes
    // nothing, a blank line between paragraphs feeds one line, and a row that cannot share a line
    // falls back to one aligned line per part.
    const Case cases[] = {
        {"non-ASCII and controls print as ?", "Caf\xC3\xA9 a\tb\xFF", paper(80),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("Caf? a?b?\n")},
        {"paragraph wraps", ":center:\nabc def", paper(58, 5), bytes_of({0x1B, 0x61, 1}) + text_bytes("abc\ndef\n")},
        {"heading 1", "# Grand total here!", paper(58),
         bytes_of({0x1B, 0x61, 0, 0x1D, 0x21, 0x11}) + text_bytes("Grand total\nhere!\n") + bytes_of({0x1D, 0x21, 0x00})},
        {"heading 1 at one column", "# ab", paper(58, 1),
         bytes_of({0x1B, 0x61, 0, 0x1D, 0x21, 0x11}) + text_bytes("a\nb\n") + bytes_of({0x1D, 0x21, 0x00})},
        {"heading 2", ":right: ## Sub", paper(80),
         bytes_of({0x1B, 0x61, 2, 0x1B, 0x45, 0x01}) + text_bytes("Sub\n") + bytes_of({0x1B, 0x45, 0x00})},
        {"rule", "---", paper(58, 5), text_bytes("-----\n")},
        {"rule at zero columns", "---", paper(58, 0), text_bytes("\n")},
        {"feeds and cut", "@feed 0\n@feed 3\n@cut", paper(80), bytes_of({0x1B, 0x64, 3, 0x1D, 0x56, 0x42, 0x00})},
        {"blank line feeds one", "a\n\nb", paper(80),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("a\n") + bytes_of({0x1B, 0x64, 1, 0x1B, 0x61, 0}) + text_bytes("b\n")},
        {"row on one line", "Total :right: 9.99", paper(58, 12),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("Total   9.99\n")},
        {"row falls back", "AB :center: C", paper(58, 4),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("AB\n") + bytes_of({0x1B, 0x61, 1}) + text_bytes("C\n")},
        // More bytes than four a column: each part wrapped on its own, straight from its spans.
        {"row of long parts", "[x] abcde :right: y :center: z", paper(58, 2),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("[x\n]\nab\ncd\ne\n") + bytes_of({0x1B, 0x61, 1}) + text_bytes("z\n") +
             bytes_of({0x1B, 0x61, 2}) + text_bytes("y\n")},
        {"list", "- alpha beta\n  - alpha", paper(58, 8),
         bytes_of({0x1B, 0x61, 0}) + text_bytes("* alpha\n  beta\n  - alph\n    a\n")},
        {"checkboxes", "[x] done [ ] open", paper(80), bytes_of({0x1B, 0x61, 0}) + text_bytes("[x] done [ ] open\n")},
        {"time", ":center:\n@time 12h", paper(80), bytes_of({0x1B, 0x61, 1}) + text_bytes("01:05 PM\n")},
        {"date pattern", "@date DD/MM/YYYY", paper(80), bytes_of({0x1B, 0x61, 0}) + text_bytes("15/01/2026\n")},
    };
    for (const auto& c : cases) {
        // Every case goes through the parser, so these also check that template syntax reaches the
        // encoder as the intended blocks.
        const auto got = encode(parse(c.template_text), c.meta);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, kPrologue + c.expected) << c.name;
    }
}

TEST(EscPos, NativeBarcodeBytes) {
    // The byte before the data is its length, 12 here, and the digits end with a line feed; no
    // check digit is added to the 12 sent.
    const auto got = encode(parse("@barcode EAN13 400638133393"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kPrologue + bytes_of({0x1B, 0x61, 0x00, 0x1D, 0x68, 0x40, 0x1D, 0x48, 0x00, 0x1D, 0x77, 0x06, 0x1D,
                                          0x6B, 0x43, 0x0C}) +
                        text_bytes("400638133393\n"));
    // height=0 reaches the bytes as a zero and show_text=true changes one byte from 0 to 2, so
    // neither is clamped or dropped.
    const auto shown = encode(parse("@barcode CODE39 AB height=0 show_text=true align=right")).value();
    EXPECT_EQ(Bytes(shown.begin() + 5, shown.end()),
              bytes_of({0x1B, 0x61, 2, 0x1D, 0x68, 0, 0x1D, 0x48, 2, 0x1D, 0x77, 6, 0x1D, 0x6B, 0x45, 2}) +
                  text_bytes("AB\n"));
}

TEST(EscPos, NativeBarcodeRefusals) {
    struct Case {
        Block block;
        std::optional<std::string> error;
    };
    // Height 64, left-aligned, both flags false: native output, as the raster tests set the first
    // flag to true.
    auto bc = [](Symbology s, std::string data) { return block::Barcode{64, s, Align::Left, false, false, std::move(data)}; };
    // Native checks refuse bad lengths, a wrong check digit, bytes a symbology cannot hold, data
    // over 255 bytes and symbols wider than the paper. For example, "{B" plus 24 letters needs 598
    // dots at 2 dots a module against 576. An empty ITF passes while an empty CODE39 does not.
    const Case cases[] = {
        {bc(Symbology::Ean13, "40063813339"), "EAN13 requires 12-13 digits"},
        {bc(Symbology::Ean13, "4006381333931"), std::nullopt},
        {bc(Symbology::Ean8, "123456"), "EAN8 requires 7-8 digits"},
        {bc(Symbology::UpcA, "1234567890123"), "UPC-A requires 11-12 digits"},
        {bc(Symbology::UpcE, "12345"), "UPC-E requires 6-8 digits"},
        {bc(Symbology::UpcE, "123456"), std::nullopt},
        {bc(Symbology::Itf, "123"), "ITF requires even digit count"},
        {bc(Symbology::Itf, ""), std::nullopt},
        {bc(Symbology::Code93, "ABC"), "CODE93 requires RASTER mode"},
        {bc(Symbology::Code11, "123"), "CODE11 requires RASTER mode"},
        {bc(Symbology::Code128, "{BA-1"), std::nullopt},
        {bc(Symbology::Code128, "A-1"), "CODE128 data must start with its code set: {A, {B or {C"},
        {bc(Symbology::Code128, "{B" + std::string(254, 'A')), "CODE128 data exceeds 255 bytes"},
        // Wider than the paper even at 2 dots a module: the printer would skip it and only feed.
        {bc(Symbology::Code128, "{B" + std::string(24, 'A')),
         "CODE128 is 598 dots wide at 2 dots per module; the paper holds 576. Use RASTER or shorter data"},
        {bc(Symbology::Code39, ""), "CODE39 data is empty"},
        {bc(Symbology::Ean13, "4006381333932"), "EAN13 check digit should be 1, not 2"},
        {bc(Symbology::Code39, "A\x1bp"), "CODE39 cannot encode U+001B (character 2)"},
        {bc(Symbology::Codabar, std::string(300, '1')), "CODABAR data exceeds 255 bytes"},
    };
    // A case with an error must fail with exactly that Barcode error; one without must succeed.
    for (const auto& c : cases) {
        const auto got = encode({c.block});
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << *c.error;
            EXPECT_EQ(got.error(), EncodeError(encode_error::Barcode{*c.error}));
        } else {
            EXPECT_TRUE(got.has_value()) << std::get<block::Barcode>(c.block).data;
        }
    }
}

// Data the symbology cannot encode would end the barcode early on the printer and
// the rest would run as commands: here ESC p 0 25 250, the cash-drawer pulse.
TEST(EscPos, CommandsHiddenInBarcodeDataNeverReachThePrinter) {
    // Built with an explicit length because the bytes include a NUL, which would end a plain
    // literal early.
    const std::string pulse("\x1bp\x00\x19\xfa", 5);
    // Each directive is valid up to the appended bytes, so the refusal can only come from the
    // escape byte, named as U+001B.
    for (const std::string directive : {"@barcode CODE39 A", "@barcode CODE128 {BA", "@barcode CODE128 {C", "@barcode ITF 123"}) {
        const auto got = encode(parse(directive + pulse));
        ASSERT_FALSE(got.has_value()) << directive;
        const auto* refused = std::get_if<encode_error::Barcode>(&got.error());
        ASSERT_NE(refused, nullptr) << directive;
        EXPECT_NE(refused->text.find(" cannot encode U+001B "), std::string::npos) << refused->text;
    }
    // Code set A holds the control characters as data: framed by the length byte.
    const auto framed = encode(parse("@barcode CODE128 {A\x1b\x10"));
    ASSERT_TRUE(framed.has_value());
    // Reading back confirms the control bytes stayed inside one barcode item instead of being
    // taken as commands.
    const auto read = read_escpos(*framed);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->items.size(), 1u);
    EXPECT_EQ(std::get<testing::PrintedBarcode>(read->items[0]).data, "{A\x1b\x10");
}

// A barcode too wide at 6 dots a module goes out at the widest module width that
// fits; one that fits at 6 keeps it.
TEST(EscPos, NativeBarcodeModuleWidthComesBeforeTheBarcode) {
    // The module width is the widest that keeps the symbol within 576 dots: one more character
    // drops "{B12345" from 6 to 5, and longer data falls to 4 and then 2.
    const struct {
        std::string data;
        std::uint8_t module;
    } cases[] = {{"{B12345", 6}, {"{B123456", 5}, {"{B12345678", 4}, {"{B12345678901234567", 2}};
    for (const auto& c : cases) {
        const auto got = encode(parse("@barcode CODE128 " + c.data + " height=50"));
        ASSERT_TRUE(got.has_value()) << c.data << ": " << debug_string(got.error());
        // 50 is the template height and the last header byte is the data length, taken from the
        // case so the check follows any data.
        EXPECT_EQ(Bytes(got->begin() + 5, got->end()),
                  bytes_of({0x1B, 0x61, 0, 0x1D, 0x68, 50, 0x1D, 0x48, 0, 0x1D, 0x77, c.module, 0x1D, 0x6B, 0x49,
                            static_cast<int>(c.data.size())}) +
                      text_bytes(c.data + "\n"))
            << c.data;
    }
}

// The paper a job takes is counted as it is laid out; one item past 10 m and the
// job fails with no bytes.
TEST(EscPos, PaperIsBoundedFromEveryKindOfItem) {
    testing::TempDir dir;
    // Each paper case supplies a body builder and the largest count that fits; one more must fail
    // with exactly this Limit error.
    const EncodeError too_long = encode_error::Limit{"print job needs more than 10 m of paper"};
    for (const auto& c : testing::paper_cases(dir)) {
        SCOPED_TRACE(c.name);
        const auto fits = encode(parse(c.body(c.fits)), paper(80), dir.path());
        EXPECT_TRUE(fits.has_value()) << debug_string(fits.error());
        // A named encoder is used for the failing run so its out buffer can be checked: it ends
        // empty, not holding the items that did fit.
        EscPosEncoder enc;
        enc.metadata = paper(80);
        enc.image_base_dir = dir.path();
        const auto over = encode_escpos(enc, parse(c.body(c.fits + 1)));
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), too_long);
        EXPECT_TRUE(enc.out.empty());
    }
}

// A day report of 600 rows is far from the bound.
TEST(EscPos, LongReceiptsStillPrint) {
    // The 602 expected text lines are the heading, the 600 rows and the rule; the barcode and QR
    // items add none.
    std::string body = "# Day report\n";
    for (int i = 0; i < 600; ++i) body += "Item " + std::to_string(i) + " :right: " + std::to_string(i) + ".00\n";
    body += "\n---\n@barcode CODE128 {BZ-2026-0115 show_text=true\n@qr https://shop.example/z/2026-0115\n@feed 4\n@cut\n";
    const auto got = encode(parse(body));
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    EXPECT_EQ(read_escpos(*got).value().text_lines().size(), 602u);
}

// A stranger's document of megabytes of text ends with the paper's error after
// the lines that fit, whatever block holds the text: the rest is neither copied
// nor laid out. Counted as the bytes the job allocates: the printed lines and
// the output, against the 4 MB that a copy of the text takes.
TEST(EscPos, PaperBoundEndsWorkOnHugeTextEarly) {
    // About 4 MB of each shape: two million short lines, 800,000 words and one 4-million-character
    // word, so copying any of them would break the allocation bound below.
    std::string lines;
    for (int i = 0; i < 2'000'000; ++i) lines += "x\n";
    std::string words;
    for (int i = 0; i < 800'000; ++i) words += "word ";
    const std::string word(4'000'000, 'w');
    const auto text = [](const std::string& t) { return Spans{span::Text{t}}; };
    // A word after a checkbox: its first line is made of two spans.
    const auto boxed = [&] { return Spans{span::Checkbox{true}, span::Text{word}}; };
    const struct {
        const char* name;
        std::function<Block()> make;
    } cases[] = {
        {"paragraph of lines", [&] { return block::Paragraph{Align::Left, text(lines)}; }},
        {"paragraph of words", [&] { return block::Paragraph{Align::Left, text(words)}; }},
        {"paragraph of one word", [&] { return block::Paragraph{Align::Left, boxed()}; }},
        {"heading", [&] { return block::Heading{1, Align::Center, text(words)}; }},
        {"list item", [&] { return block::BulletList{Align::Left, {ListItem{boxed(), 1}}}; }},
        {"row", [&] {
             return block::AlignedRow{{RowSegment{Align::Left, text(words)}, RowSegment{Align::Right, text(lines)}}};
         }},
    };
    // Each block kind goes through its own layout path, and each must stop at the paper limit
    // rather than lay out the whole text.
    for (const auto& c : cases) {
        const Blocks blocks{c.make()};
        std::optional<EncodeError> error;
        // Only allocations inside the lambda are counted; the encoder is built inside it, so its
        // buffer growth counts while building the inputs does not.
        const auto allocated = testing::bytes_allocated_by([&] {
            EscPosEncoder enc;
            enc.metadata = paper(80);
            error = encode_escpos(enc, blocks).error();
        });
        EXPECT_EQ(error, EncodeError(encode_error::Limit{"print job needs more than 10 m of paper"})) << c.name;
        // 2,666 lines of at most 48 characters, and the output buffer as it grows.
        EXPECT_LT(allocated, 512u * 1024) << c.name;
    }
}

// A picture named on many lines is read and decoded once per job and size, and
// prints the same on every line.
TEST(EscPos, PictureIsDecodedOncePerJobAndSize) {
    testing::TempDir dir;
    // Values i * 7 wrap modulo 256, giving a varied picture in which a wrong scale or a wrong
    // cached copy would show.
    std::vector<std::uint8_t> pixels(400 * 300);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    const auto file = dir.write("logo.pgm", testing::make_pgm(400, 300, pixels));
    const auto file_size = std::filesystem::file_size(file);
    const auto once = encode(parse(":center:\n@image logo.pgm width=50%"), paper(80), dir.path()).value();
    std::optional<Bytes> ten;
    // Ten placements must read under twice the file size, so the file is read once; the double
    // space before the name still counts as the same source.
    const auto read = testing::bytes_read_by([&] {
        std::string body;
        for (int i = 0; i < 10; ++i) body += ":center:\n@image  logo.pgm width=50%\n";
        ten = encode(parse(body), paper(80), dir.path()).value();
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_LT(*read, 2 * file_size);
    Bytes expected = kPrologue;
    // Each placement must repeat the single-image job's bytes after its prologue exactly.
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), once.begin() + 5, once.end());
    EXPECT_EQ(ten, expected);

    // Another width is another picture: decoded at its own size.
    const auto both = encode(parse("@image logo.pgm width=50%\n@image logo.pgm\n@image logo.pgm width=50%"), paper(80),
                             dir.path()).value();
    const auto printed = read_escpos(both).value();
    ASSERT_EQ(printed.items.size(), 3u);
    // At 50% of the 576 printable dots of 80 mm paper the picture is 288 wide; without a width it
    // keeps its own 400 dots, and the third matches the first.
    EXPECT_EQ(std::get<testing::PrintedRaster>(printed.items[0]).bitmap.width, 288u);
    EXPECT_EQ(std::get<testing::PrintedRaster>(printed.items[1]).bitmap.width, 400u);
    EXPECT_EQ(std::get<testing::PrintedRaster>(printed.items[2]).bitmap, std::get<testing::PrintedRaster>(printed.items[0]).bitmap);
}

TEST(EscPos, ImageUrlsPerDocumentAreBoundedBeforeAnyDownload) {
    // Unreachable addresses: the limit is judged before anything is fetched.
    std::string tmpl;
    // The addresses are unreachable, so the count is judged before fetching. Sixteen distinct URLs
    // reach the limit, while a repeat with spaces and a local file do not count. The upper-case
    // scheme on the seventeenth counts as a new download.
    for (int i = 0; i < 16; ++i) tmpl += "@image http://127.0.0.1:9/" + std::to_string(i) + ".png\n";
    tmpl += "@image  http://127.0.0.1:9/0.png \n";  // the same source again: not another
    tmpl += "@image logo.png\n";                     // a file: not a download
    const auto seventeen = tmpl + "@image HTTP://127.0.0.1:9/0.png\n";
    EXPECT_EQ(encode(parse(seventeen)).error(),
              EncodeError(encode_error::Limit{"download HTTP://127.0.0.1:9/0.png: a document may download at most 16 images"}));
    // Sixteen pass this test and fail on their first download instead.
    EXPECT_TRUE(std::holds_alternative<encode_error::Image>(encode(parse(tmpl)).error()));
}

TEST(EscPos, NativeQrBytes) {
    const auto got = encode(parse("@qr 0123456789 ecc=Q size=6")).value();
    // size=6 appears as its own byte, and the store header's length bytes give 13: the 10 data
    // bytes plus the 3 bytes that follow the length.
    const Bytes expected = kPrologue + bytes_of({0x1B, 0x61, 0,
                                                 0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00,
                                                 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06,
                                                 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x32,
                                                 0x1D, 0x28, 0x6B, 0x0D, 0x00, 0x31, 0x50, 0x30}) +
                           text_bytes("0123456789") +
                           bytes_of({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30, 0x0A});
    EXPECT_EQ(got, expected);

    // The largest symbol, version 40 at level L, fits 80 mm paper at 3 dots a module.
    block::Qr big{3, QrEcc::L, Align::Left, false, std::nullopt, std::string(2953, 'x')};
    const auto fits = encode({big});
    ASSERT_TRUE(fits.has_value()) << debug_string(fits.error());
    const auto read = read_escpos(*fits);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(std::get<testing::PrintedQr>(read->items.at(0)).data.size(), 2953u);
    big.size = 4;
    EXPECT_EQ(encode({big}).error(), EncodeError(encode_error::Barcode{
                                         "QR code is 708 dots wide (version 40 at 4 dots per module); the paper holds "
                                         "576. Use a smaller size, RASTER or shorter data"}));
    // One byte over the level-L capacity is refused for size, not width, even though size 4 is
    // still set.
    big.data.push_back('x');
    EXPECT_EQ(encode({big}).error(),
              EncodeError(encode_error::Barcode{"QR data of 2954 bytes exceeds the 2953 bytes a QR code holds at level L"}));
}

// The product is taken in size_t so width times height cannot overflow 32 bits.
GreyBitmap solid(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return GreyBitmap{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, value)};
}

TEST(EscPos, RasterPacksDotsDarkerThan128) {
    // 10 x 2: row 0 alternates 127 (prints) and 128 (does not); row 1 all black.
    GreyBitmap bmp{10, 2, {}};
    for (int x = 0; x < 10; ++x) bmp.pixels.push_back(x % 2 == 0 ? 127 : 128);
    for (int x = 0; x < 10; ++x) bmp.pixels.push_back(0);
    Bytes out;
    write_raster_image(out, paper(80), bmp, image_width::Natural{});
    // Each row's 10 dots pack into 2 bytes from the high bit down, leaving the low 6 bits of the
    // second byte clear; the header gives 2 bytes a row and 2 rows.
    EXPECT_EQ(out, bytes_of({0x1D, 0x76, 0x30, 0x00, 2, 0, 2, 0, 0xAA, 0x80, 0xFF, 0xC0, 0x0A}));
}

TEST(EscPos, RasterScalingRule) {
    struct Case {
        std::string name;
        std::uint32_t w, h;
        ImageWidth width;
        PosMetadata meta;
        std::uint32_t out_w, out_h;
    };
    // Natural width shrinks to the paper keeping shape, 600 x 300 to 384 x 192 on 58 mm, and
    // percent is of the printable width. Neither percent nor dots enlarges: 1000 dots on an
    // 800-wide picture keeps 800, beyond the paper. Zero still gives 1 x 1, and height truncates:
    // 5 * 2 / 3 gives 3.
    const Case cases[] = {
        {"natural shrinks to the paper", 600, 300, image_width::Natural{}, paper(58), 384, 192},
        {"percent never enlarges", 100, 300, image_width::Percent{50}, paper(58), 100, 300},
        {"percent of the printable width", 600, 300, image_width::Percent{50}, paper(58), 192, 96},
        {"percent zero", 50, 50, image_width::Percent{0}, paper(58), 1, 1},
        {"dots zero", 50, 80, image_width::Dots{0}, paper(58), 1, 1},
        {"dots wider than the paper", 800, 10, image_width::Dots{1000}, paper(58), 800, 10},
        {"dots narrower", 800, 10, image_width::Dots{400}, paper(58), 400, 5},
        {"height truncates", 3, 5, image_width::Dots{2}, paper(58), 2, 3},
        {"zero columns", 100, 100, image_width::Natural{}, paper(58, 0), 12, 12},
    };
    for (const auto& c : cases) {
        const auto size = raster_output_size(c.meta, c.w, c.h, c.width);
        EXPECT_EQ(size.width, c.out_w) << c.name;
        EXPECT_EQ(size.height, c.out_h) << c.name;
        Bytes out;
        write_raster_image(out, c.meta, solid(c.w, c.h, 0), c.width);
        const auto read = read_escpos(kPrologue + out);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        const auto& r = std::get<testing::PrintedRaster>(read->items.at(0));
        // Bytes per row round the width up to whole bytes, e.g. 192 dots take 24 bytes and 1 dot
        // takes 1.
        EXPECT_EQ(r.bytes_per_row, (c.out_w + 7) / 8) << c.name;
        EXPECT_EQ(r.bitmap.height, c.out_h) << c.name;
    }
}

TEST(EscPos, RasterEdgesDecidedHere) {
    Bytes out;
    // Zero width or zero height writes nothing, not even a header or a line feed.
    write_raster_image(out, paper(80), GreyBitmap{0, 5, {}}, image_width::Natural{});
    write_raster_image(out, paper(80), GreyBitmap{5, 0, {}}, image_width::Natural{});
    EXPECT_TRUE(out.empty()) << "a bitmap without pixels prints nothing";

    // A raster taller than one header can describe goes out as several images.
    write_raster_image(out, paper(80), solid(1, 70000, 0), image_width::Natural{});
    const auto read = read_escpos(kPrologue + out);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->items.size(), 2u);
    // The first image takes 65535 rows, the most one header holds, and the second the remaining
    // 4465.
    EXPECT_EQ(std::get<testing::PrintedRaster>(read->items[0]).bitmap.height, 65535u);
    EXPECT_EQ(std::get<testing::PrintedRaster>(read->items[1]).bitmap.height, 70000u - 65535u);
}

TEST(EscPos, ImagesFromFiles) {
    testing::TempDir dir;
    std::vector<std::uint8_t> pixels(600 * 300, 255);
    // Every seventh pixel is black on white, so the picture has dots to print.
    for (std::size_t i = 0; i < pixels.size(); i += 7) pixels[i] = 0;
    dir.write("logo.pgm", testing::make_pgm(600, 300, pixels));
    const auto got = encode(parse(":center:\n@image logo.pgm"), paper(58), dir.path());
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    // 600 x 300 shrinks to 384 x 192 on 58 mm paper: 48 bytes a row (0x30) and 192 rows (0xC0),
    // then 48 * 192 = 9216 bytes of dots and one line feed.
    const Bytes header = bytes_of({0x1B, 0x61, 1, 0x1D, 0x76, 0x30, 0x00, 0x30, 0x00, 0xC0, 0x00});
    ASSERT_EQ(got->size(), kPrologue.size() + header.size() + 9216 + 1);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), got->begin() + 5));

    const auto missing = encode(parse("@image nope.png"), paper(58), dir.path());
    ASSERT_FALSE(missing.has_value());
    const auto& text = std::get<encode_error::Image>(missing.error()).text;
    // A missing file fails with an Image error whose text begins with the source, so the message
    // names which picture failed.
    EXPECT_TRUE(text.starts_with("image nope.png: ")) << text;
}

// Declared ahead of its definition so the memory tests above it can call it.
long peak_rss_kib();

// What printing a picture gave before pictures were decoded straight to their
// printed size: the whole picture decoded, made grey, then scaled.
Bytes full_size_raster(const std::filesystem::path& file, const PosMetadata& meta, const ImageWidth& width) {
    // A failed load is recorded as a test failure and leaves the bytes empty, so the caller's
    // comparison fails as well.
    const auto image = load_image_source(file.string(), std::nullopt);
    EXPECT_TRUE(image.has_value()) << file;
    Bytes out;
    if (image) write_raster_image(out, meta, to_grey_bitmap(*image), width);
    return out;
}

TEST(EscPos, PicturesPrintAsTheirFullSizeGreyExceptLargeJpegs) {
    testing::TempDir dir;
    dir.write("small.jpg", testing::photo_jpeg(300, 200));
    dir.write("narrower.jpg", testing::photo_jpeg(700, 400));  // half of it is narrower than 576 dots
    std::ifstream png(std::filesystem::path(KELVANTO_SOURCE_DIR) / "examples/museum-logo.png", std::ios::binary);
    dir.write("logo.png", std::string(std::istreambuf_iterator<char>(png), {}));
    std::vector<std::uint8_t> ramp(1500 * 40);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 3);
    dir.write("wide.pgm", testing::make_pgm(1500, 40, ramp));
    const struct {
        const char* source;
        PosMetadata meta;
        ImageWidth width;
    } cases[] = {
        {"small.jpg", paper(80), image_width::Natural{}},
        {"narrower.jpg", paper(80), image_width::Natural{}},
        {"logo.png", paper(80), image_width::Natural{}},
        {"logo.png", paper(58), image_width::Percent{30}},  // a PNG made smaller, row by row
        {"wide.pgm", paper(58), image_width::Dots{1000}},
    };
    // For these sources the encoder's output must equal the whole-picture path byte for byte, so
    // decoding at printed size may not change a single dot.
    for (const auto& c : cases) {
        block::Image img{Align::Left, c.width, c.source};
        const auto got = encode(Blocks{img}, c.meta, dir.path());
        ASSERT_TRUE(got.has_value()) << c.source << ": " << debug_string(got.error());
        EXPECT_EQ(*got, kPrologue + bytes_of({0x1B, 0x61, 0}) + full_size_raster(dir.path() / c.source, c.meta, c.width))
            << c.source;
    }
}

TEST(EscPos, LargeJpegPrintsLikeItsFullSizePictureBarTheScalingFilter) {
    testing::TempDir dir;
    const auto file = dir.write("photo.jpg", testing::photo_jpeg(2400, 1800));
    const auto got = encode(parse("@image photo.jpg"), paper(80), dir.path());
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    const auto printed = read_escpos(*got).value();
    const auto expected = read_escpos(kPrologue + full_size_raster(file, paper(80), image_width::Natural{})).value();
    const auto& a = std::get<testing::PrintedRaster>(printed.items.at(0)).bitmap;
    const auto& b = std::get<testing::PrintedRaster>(expected.items.at(0)).bitmap;
    // 2400 x 1800 on 80 mm paper shrinks to 576 x 432, keeping the 4:3 shape; the two paths may
    // disagree on under 1% of dots.
    ASSERT_EQ(a.width, 576u);
    ASSERT_EQ(a.height, 432u);
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) differing += a.pixels[i] != b.pixels[i];
    // Dots on the edge between black and white may fall either way.
    EXPECT_LT(static_cast<double>(differing) / static_cast<double>(a.pixels.size()), 0.01) << differing;
}

TEST(EscPos, LargePhotographIsNeverHeldWhole) {
    // 4000 x 3000 pixels: 36 MB in colour, 12 MB in grey.
    testing::TempDir dir;
    dir.write("photo.jpg", testing::photo_jpeg(4000, 3000, 80));
    // ru_maxrss is a high-water mark in KiB, so growth of 12 MiB or more would mean a picture as
    // large as the whole grey image was held.
    const long before = peak_rss_kib();
    const auto got = encode(parse("@image photo.jpg"), paper(80), dir.path());
    const long grown_mib = (peak_rss_kib() - before) / 1024;
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    EXPECT_LT(grown_mib, 12);
    const auto read = read_escpos(*got).value();
    EXPECT_EQ(std::get<testing::PrintedRaster>(read.items.at(0)).bitmap.width, 576u);
}

TEST(EscPos, RasterSymbolsReadBack) {
    // A raster EAN-13 is stretched to the full printable width, keeping its height.
    const auto got = encode(parse("@barcode RASTER EAN13 400638133393 height=40\n@qr RASTER https://cafe.example/r?id=7 scale=3 ecc=Q"),
                            paper(80));
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    const auto read = read_escpos(*got);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->items.size(), 2u);
    const auto& bars = std::get<testing::PrintedRaster>(read->items[0]);
    EXPECT_EQ(bars.bitmap.width, 576u);
    EXPECT_EQ(bars.bitmap.height, 40u);
    const auto ean = testing::decode_symbol(bars.bitmap);
    ASSERT_TRUE(ean.has_value());
    EXPECT_EQ(ean->text, "4006381333931");
    const auto& qr = std::get<testing::PrintedRaster>(read->items[1]);
    const auto decoded = testing::decode_symbol(qr.bitmap);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->text, "https://cafe.example/r?id=7");
    EXPECT_EQ(decoded->ec_level, "Q");
}

// Peak resident set of the process, in kilobytes on Linux; it never falls, so callers compare it
// around one encode.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(EscPos, LongRasterBarcodeNeedsNoFullSizeBitmap) {
    // 200,000 characters are 2.2 million modules: at 255 rows a full bitmap at the
    // symbol's own width would take 561 MB before being squeezed to 576 dots.
    block::Barcode bc{255, Symbology::Code128, Align::Left, true, false, std::string(200000, 'A')};
    const long before = peak_rss_kib();
    const auto got = encode({bc}, paper(80));
    const long grown_mib = (peak_rss_kib() - before) / 1024;
    ASSERT_TRUE(got.has_value()) << debug_string(got.error());
    EXPECT_LT(grown_mib, 100);
    const auto read = read_escpos(*got);
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto& r = std::get<testing::PrintedRaster>(read->items.at(0));
    ASSERT_EQ(r.bitmap.width, 576u);
    ASSERT_EQ(r.bitmap.height, 255u);
    const std::vector<std::uint8_t> first_row(r.bitmap.pixels.begin(), r.bitmap.pixels.begin() + 576);
    EXPECT_EQ(first_row.front(), 0) << "the start pattern begins with a bar";
    for (std::uint32_t y = 1; y < 255; ++y) {
        ASSERT_TRUE(std::equal(first_row.begin(), first_row.end(), r.bitmap.pixels.begin() + y * 576)) << y;
    }
}

TEST(EscPos, RasterQrIsNeverEnlargedButShrinksToThePaper) {
    const auto small = encode(parse("@qr RASTER hi scale=2"), paper(80)).value();
    const auto small_read = read_escpos(small).value();
    const auto& r = std::get<testing::PrintedRaster>(small_read.items.at(0));
    EXPECT_EQ(r.bitmap.height, 42u);  // version 1: 21 modules of 2 pixels
    const auto big = encode(parse("@qr RASTER hi scale=16 version=10"), paper(58, 10)).value();
    const auto big_read = read_escpos(big).value();
    const auto& b = std::get<testing::PrintedRaster>(big_read.items.at(0));
    EXPECT_EQ(b.bitmap.height, 120u);  // 57 x 16 = 912 pixels shrunk to the 120 printable dots
}

// A stranger's document can ask for four billion columns: refused before any
// line is laid out, so neither time nor memory grows with the width.
TEST(EscPos, LineWidthBeyondAnyPrinterIsRefused) {
    // 5461 is the largest accepted column count; the largest uint32 must fail with the same Limit
    // for every block kind while memory grows under 10 MiB.
    const std::string refusal = "chars_per_line 4294967295 exceeds the limit of 5461 characters";
    for (const char* body : {"---", "Left :: right", "Total ::: 12.00", "Hello", "# Big"}) {
        SCOPED_TRACE(body);
        const long before = peak_rss_kib();
        const auto got = encode(parse(body), paper(80, 4294967295u));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), EncodeError{encode_error::Limit{refusal}});
        EXPECT_LT(peak_rss_kib() - before, 10 * 1024);
    }
    EXPECT_EQ(debug_string(encode(parse("---"), paper(80, 5462)).error()),
              "Limit(\"chars_per_line 5462 exceeds the limit of 5461 characters\")");
    // The widest accepted line still prints whole.
    const auto widest = encode(parse("---"), paper(80, 5461)).value();
    // The widest line prints 5461 dashes and a line feed, with no alignment bytes before a rule.
    EXPECT_EQ(widest, kPrologue + Bytes(5461, '-') + bytes_of({0x0A}));
}

// Output grows by far more than the template: a 36-byte raster barcode line
// prints up to 2 MB on the widest paper. The job ends with a Limit error as soon
// as it would pass 16 MiB; what fits is printed whole.
TEST(EscPos, JobSizeIsBoundedAsTheBytesGrow) {
    // On the widest paper a raster barcode line is 65,532 dots wide: 8,192 bytes a row.
    const PosMetadata widest = paper(80, 5461);
    const std::string line = "@barcode RASTER CODE128 A height=255\n";
    auto barcodes = [&](int n) {
        std::string body;
        for (int i = 0; i < n; ++i) body += line;
        return parse(body);
    };
    // Each barcode: ESC a, the 8-byte raster header, 8,192 x 255 bytes, LF.
    const std::size_t per_barcode = 3 + 8 + 8192 * 255 + 1;
    // Eight barcodes of 3 + 8 + 2,088,960 + 1 = 2,088,972 bytes fit under JOB_BYTE_LIMIT with the
    // prologue, and nine do not, so the case sits right at the limit.
    ASSERT_LE(kPrologue.size() + 8 * per_barcode, JOB_BYTE_LIMIT);
    ASSERT_GT(kPrologue.size() + 9 * per_barcode, JOB_BYTE_LIMIT);
    const auto fits = encode(barcodes(8), widest);
    ASSERT_TRUE(fits.has_value()) << debug_string(fits.error());
    EXPECT_EQ(fits->size(), kPrologue.size() + 8 * per_barcode);

    const EncodeError too_large = encode_error::Limit{"print job exceeds the limit of 16777216 bytes"};
    // Two hundred barcodes fail with the same error as nine, the job ending at the first barcode
    // past the limit.
    EXPECT_EQ(encode(barcodes(9), widest).error(), too_large);
    EXPECT_EQ(encode(barcodes(200), widest).error(), too_large);
}

TEST(EscPos, FirstFailureDropsAllBytes) {
    EscPosEncoder enc;
    enc.metadata = paper(80);
    // The text encodes first, then the raster barcode fails on non-digit data, yet out is empty
    // and the error keeps its Raster kind.
    const auto got = encode_escpos(enc, parse("Hello\n@barcode RASTER EAN13 12ab"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<encode_error::Raster>(got.error()));
    EXPECT_TRUE(enc.out.empty());
}

TEST(EscPos, DebugForms) {
    EXPECT_EQ(debug_string(EncodeError{encode_error::Barcode{"EAN13 requires 12-13 digits"}}),
              "Barcode(\"EAN13 requires 12-13 digits\")");
    EXPECT_EQ(debug_string(EncodeError{encode_error::Image{"image path is empty"}}), "Image(\"image path is empty\")");
    EXPECT_EQ(debug_string(EncodeError{encode_error::Raster{raster_error::Encode{"Barcode data is empty"}}}),
              "Raster(Encode(\"Barcode data is empty\"))");
    // Quotes inside the text are escaped with backslashes, and nested errors print their inner
    // kind in parentheses.
    EXPECT_EQ(debug_string(EncodeError{encode_error::Image{"image \"a\".png: x"}}), "Image(\"image \\\"a\\\".png: x\")");
    EXPECT_EQ(debug_string(EncodeError{encode_error::Limit{"print job exceeds the limit of 16777216 bytes"}}),
              "Limit(\"print job exceeds the limit of 16777216 bytes\")");
}

TEST(EscPosReader, RefusesBytesItDoesNotKnow) {
    // The reader rejects an unknown command, a bare control byte, a raster whose header asks for 2
    // bytes where 1 follows, and text without a closing line feed, so a successful read above
    // means the output was fully understood.
    EXPECT_FALSE(read_escpos(kPrologue + bytes_of({0x1B, 0x21, 0x00})).has_value());
    EXPECT_FALSE(read_escpos(kPrologue + bytes_of({0x07})).has_value());
    EXPECT_FALSE(read_escpos(kPrologue + bytes_of({0x1D, 0x76, 0x30, 0x00, 1, 0, 2, 0, 0xFF})).has_value());
    EXPECT_FALSE(read_escpos(kPrologue + text_bytes("no line feed")).has_value());
}

}  // namespace
}  // namespace kelvanto
