/*
 * Checks the raster barcode and QR renderers by reading their bitmaps back. render_barcode_bitmap
 * turns a symbology and a data text into a GreyBitmap of 0 and 255 bytes, and the tests decode it
 * with a ZXing reader, compare module strings worked by hand, or compare widths computed from
 * module counts. The error tests fix which check wins when several could fail, such as length
 * before characters or emptiness before a refusal. The QR tests check that the version and level
 * asked for are kept, that scale repeats each module as a square block, and that out-of-range
 * versions and scales are clamped. A final sweep feeds arbitrary bytes to every symbology and
 * several QR versions, and accepts only a bitmap or an Encode error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/raster.hpp"
#include "support/alloc_count.hpp"
#include "support/zxing_decode.hpp"

namespace kelvanto {
namespace {

using ZXing::BarcodeFormat;

using testing::read_symbol;

// Reads only the first pixel row, one character per pixel: '1' for black (0), '0' for anything
// else. This equals the module pattern because one module is one pixel wide, as the widths checked
// below show.
std::string modules_of(const GreyBitmap& b) {
    std::string row;
    for (std::uint32_t x = 0; x < b.width; ++x) row += b.pixels[x] == 0 ? '1' : '0';
    return row;
}

// Expects success, reporting the error text if there is one, and returns an empty bitmap on
// failure so later expectations fail instead of dereferencing an empty result. A height of 1 is
// enough for modules_of.
GreyBitmap barcode(Symbology s, std::string_view data, std::uint32_t height = 1) {
    auto result = render_barcode_bitmap(s, data, height);
    EXPECT_TRUE(result.has_value()) << data << ": " << (result ? "" : debug_string(result.error()));
    return result ? *result : GreyBitmap{};
}

// The mirror of barcode(): expects failure and returns its error, or a default RasterError if
// rendering succeeded. The default height is nonzero because height 0 fails with its own Image
// error.
RasterError barcode_error(Symbology s, std::string_view data, std::uint32_t height = 10) {
    auto result = render_barcode_bitmap(s, data, height);
    EXPECT_FALSE(result.has_value()) << data;
    return result ? RasterError{} : result.error();
}

// Shorthand for the Encode alternative of RasterError, which most expected errors use.
RasterError encode(const char* text) { return raster_error::Encode{text}; }

// Every symbology the raster renderer draws; UpcE is left out because it is refused with its own
// error.
constexpr Symbology all_raster[] = {Symbology::Code128, Symbology::Ean13,  Symbology::Ean8,
                                    Symbology::Code39,  Symbology::Code93, Symbology::UpcA,
                                    Symbology::Itf,     Symbology::Codabar, Symbology::Code11};

// One valid data text per raster symbology, in the order of all_raster.
constexpr const char* valid_data[] = {"ABC", "400638133393", "9638507", "ABC", "ABC", "03600029145", "1234", "A1B", "12"};

// Each case renders at height 30 and reads it back as the format expected. The decoded text
// differs from the data where the renderer adds a check digit (EAN-13, EAN-8, UPC-A, odd-length
// ITF) or trims surrounding spaces (the padded Code 39).
TEST(RenderBarcodeBitmap, DecodesBackWithAReader) {
    struct Case {
        Symbology symbology;
        std::string data;
        BarcodeFormat format;
        std::string decoded;
    };
    const Case cases[] = {
        {Symbology::Code128, "ABC-123", BarcodeFormat::Code128, "ABC-123"},
        {Symbology::Code128, "Hello, World! {~}", BarcodeFormat::Code128, "Hello, World! {~}"},
        {Symbology::Code128, "TAB\tAND_CONTROL", BarcodeFormat::Code128, "TAB\tAND_CONTROL"},  // set A control character
        {Symbology::Code128, "0123456789", BarcodeFormat::Code128, "0123456789"},
        {Symbology::Code128, std::string(150, 'Q') + "z", BarcodeFormat::Code128, std::string(150, 'Q') + "z"},
        {Symbology::Ean13, "400638133393", BarcodeFormat::EAN13, "4006381333931"},
        {Symbology::Ean13, "5901234123457", BarcodeFormat::EAN13, "5901234123457"},
        {Symbology::Ean8, "9638507", BarcodeFormat::EAN8, "96385074"},
        {Symbology::Code39, "CODE-39 $/+%.", BarcodeFormat::Code39, "CODE-39 $/+%."},
        {Symbology::Code93, "TEST 93-$/+%.", BarcodeFormat::Code93, "TEST 93-$/+%."},
        {Symbology::UpcA, "03600029145", BarcodeFormat::UPCA, "036000291452"},
        {Symbology::Itf, "123456", BarcodeFormat::ITF, "123456"},
        {Symbology::Itf, "12345", BarcodeFormat::ITF, "123457"},  // check digit 7 added to an odd count
        {Symbology::Codabar, "A40156B", BarcodeFormat::Codabar, "A40156B"},
        {Symbology::Codabar, "C-$:/.+0123456789D", BarcodeFormat::Codabar, "C-$:/.+0123456789D"},
        {Symbology::Code39, "  PADDED  ", BarcodeFormat::Code39, "PADDED"},
    };
    for (const auto& c : cases) {
        const GreyBitmap b = barcode(c.symbology, c.data, 30);
        const auto r = read_symbol(b, c.format, 2, 15);
        EXPECT_TRUE(r.isValid()) << c.data;
        EXPECT_EQ(r.format(), c.format) << c.data;
        EXPECT_EQ(r.text(), c.decoded) << c.data;
    }
}

TEST(RenderBarcodeBitmap, Code128GeometryAndCodeSets) {
    const GreyBitmap b = barcode(Symbology::Code128, "ABC", 64);
    // 68 = 3 characters x 11 modules + 35, where 35 is the start (11), the check symbol (11) and
    // the 13-module stop, at one pixel per module.
    EXPECT_EQ(b.width, 68u);
    EXPECT_EQ(b.height, 64u);
    // Every row begins and ends with a bar, so no quiet zone is added.
    for (std::uint32_t y = 0; y < b.height; ++y) {
        EXPECT_EQ(b.pixels[y * b.width], 0);
        EXPECT_EQ(b.pixels[y * b.width + b.width - 1], 0);
    }
    // Only pure black and white: no grey levels.
    for (std::uint8_t p : b.pixels) EXPECT_TRUE(p == 0 || p == 255);
    // Start A 11010000100, start B 11010010000; never the start C 11010011100.
    EXPECT_TRUE(modules_of(barcode(Symbology::Code128, "ABC-123")).starts_with("11010000100"));
    // Lower case needs set B, so "Abc" starts in B.
    EXPECT_TRUE(modules_of(barcode(Symbology::Code128, "Abc")).starts_with("11010010000"));
    // All digits still start in set A and stay one symbol each: 6 x 11 + 35 = 101, where pairing
    // them into set C would give 3 x 11 + 35 = 68.
    EXPECT_TRUE(modules_of(barcode(Symbology::Code128, "123456")).starts_with("11010000100"));
    EXPECT_EQ(barcode(Symbology::Code128, "123456").width, 11u * 6 + 35);  // digits are not paired
}

TEST(RenderBarcodeBitmap, VeryLongCode128IsLinear) {
    std::string data;
    for (int i = 0; i < 100000; ++i) data += static_cast<char>('A' + i % 26);
    const GreyBitmap b = barcode(Symbology::Code128, data, 2);
    // 100,000 set-A letters at 11 modules each plus the 35 of start, check and stop: the width
    // grows linearly with the data.
    EXPECT_EQ(b.width, 11u * 100000 + 35);
    // Two rows of that width, one byte per pixel.
    EXPECT_EQ(b.pixels.size(), 2u * b.width);
    // Four times the data allocates four times as much, less than eight times
    // even through buffers that double as they grow; copying the symbol so far
    // for each character would allocate sixteen times as much.
    const std::string quarter = data.substr(0, 25000);
    // The quarter is a prefix of the same data, so both renders stay in set A and differ only in
    // length.
    const auto quarter_bytes = testing::bytes_allocated_by([&] { (void)barcode(Symbology::Code128, quarter, 2); });
    const auto whole_bytes = testing::bytes_allocated_by([&] { (void)barcode(Symbology::Code128, data, 2); });
    EXPECT_LT(whole_bytes, quarter_bytes * 8) << quarter_bytes << " bytes, then " << whole_bytes;
    // The same content as a short symbol decodes, so the long one used the same check computation.
    const auto r = read_symbol(barcode(Symbology::Code128, data.substr(0, 300), 30), BarcodeFormat::Code128, 2, 15);
    EXPECT_EQ(r.text(), data.substr(0, 300));
}

TEST(RenderBarcodeBitmap, ErrorsInTheirOrder) {
    struct Case {
        const char* name;
        Symbology symbology;
        std::string data;
        RasterError error;
    };
    // Each case fixes the check that must win when more than one could fail: 14 EAN-13 digits
    // report length, not checksum; 257 invalid Code 39 characters report length, not characters;
    // UPC-E is refused before its data is read.
    const Case cases[] = {
        {"upc-e refused", Symbology::UpcE, "01234565", encode("UPC-E raster is not supported; use native UPC-E")},
        {"set A lacks {", Symbology::Code128, "ABC{", encode("Barcode data is invalid")},
        {"set B lacks tab", Symbology::Code128, "ab\tc", encode("Barcode data is invalid")},
        {"set B lacks DEL", Symbology::Code128, "ab\x7f", encode("Barcode data is invalid")},
        {"non-ASCII byte", Symbology::Code128, "\xC3\xA4", encode("Barcode data is invalid")},
        {"ean13 wrong check", Symbology::Ean13, "4006381333932", encode("Invalid checksum")},
        {"ean13 11 digits", Symbology::Ean13, "40063813339", encode("Barcode data length is invalid")},
        {"ean13 letter", Symbology::Ean13, "40063813339a", encode("Barcode data is invalid")},
        {"ean13 length before check", Symbology::Ean13, "40063813339312", encode("Barcode data length is invalid")},
        {"ean8 wrong check", Symbology::Ean8, "96385075", encode("Invalid checksum")},
        {"ean8 6 digits", Symbology::Ean8, "963850", encode("Barcode data length is invalid")},
        {"upca 13 digits", Symbology::UpcA, "0036000291452", encode("Barcode data length is invalid")},
        {"upca wrong check", Symbology::UpcA, "036000291453", encode("Invalid checksum")},
        {"upca letter", Symbology::UpcA, "0360002914x", encode("Barcode data is invalid")},
        {"code39 lower case", Symbology::Code39, "abc", encode("Barcode data is invalid")},
        {"code39 257 valid", Symbology::Code39, std::string(257, 'A'), encode("Barcode data length is invalid")},
        {"code39 257 invalid", Symbology::Code39, std::string(257, 'a'), encode("Barcode data length is invalid")},
        {"code39 star", Symbology::Code39, "A*B", encode("Barcode data is invalid")},
        {"code93 lower case", Symbology::Code93, "abc", encode("Barcode data is invalid")},
        {"code93 257", Symbology::Code93, std::string(257, 'A'), encode("Barcode data length is invalid")},
        {"itf letter", Symbology::Itf, "12a4", encode("Barcode data is invalid")},
        {"itf 257", Symbology::Itf, std::string(257, '1'), encode("Barcode data length is invalid")},
        {"codabar lower case", Symbology::Codabar, "a123a", encode("Barcode data is invalid")},
        {"codabar 257", Symbology::Codabar, std::string(257, '1'), encode("Barcode data length is invalid")},
        {"code11 letter", Symbology::Code11, "12A", encode("Barcode data is invalid")},
        {"code11 257", Symbology::Code11, std::string(257, '1'), encode("Barcode data length is invalid")},
        // 128 two-byte characters are 256 bytes; 129 fail on length before their characters.
        {"bytes counted", Symbology::Code39, [] { std::string s; for (int i = 0; i < 129; ++i) s += "\xC3\x84"; return s; }(),
         encode("Barcode data length is invalid")},
        {"NUL is not a code39 character", Symbology::Code39, std::string("A\0B", 3), encode("Barcode data is invalid")},
    };
    for (const auto& c : cases) EXPECT_EQ(barcode_error(c.symbology, c.data), c.error) << c.name;
    // debug_string names the Encode alternative and quotes its text.
    EXPECT_EQ(debug_string(barcode_error(Symbology::Ean13, "4006381333932")), "Encode(\"Invalid checksum\")");
}

TEST(RenderBarcodeBitmap, BlankDataAndHeightZeroForEverySymbology) {
    for (const Symbology s : all_raster) {
        // Data of spaces only counts as empty after trimming, for every symbology.
        EXPECT_EQ(barcode_error(s, "   "), encode("Barcode data is empty"));
        // Tabs and newlines, together with the escaped two-byte sequence, are trimmed the same
        // way.
        EXPECT_EQ(barcode_error(s, "\xC2\xA0\t\n"), encode("Barcode data is empty"));
    }
    // A blank UPC-E reports emptiness, not its refusal, so emptiness is checked first.
    EXPECT_EQ(barcode_error(Symbology::UpcE, "  "), encode("Barcode data is empty"));
    for (std::size_t i = 0; i < std::size(all_raster); ++i) {
        // Height 0 fails with an Image error rather than Encode, even for valid data.
        EXPECT_EQ(barcode_error(all_raster[i], valid_data[i], 0), RasterError(raster_error::Image{"Could not generate barcode data"}))
            << valid_data[i];
        // Height 1 is accepted: one row, so the pixel count equals the width.
        const GreyBitmap one = barcode(all_raster[i], valid_data[i], 1);
        EXPECT_EQ(one.height, 1u);
        EXPECT_EQ(one.pixels.size(), one.width);
        EXPECT_EQ(one.pixels.front(), 0) << valid_data[i];  // no quiet zone: a bar on both edges
        EXPECT_EQ(one.pixels.back(), 0) << valid_data[i];
    }
}

TEST(RenderBarcodeBitmap, EquivalentDataDrawTheSameSymbol) {
    // A 12-digit EAN-13 gets its check digit computed, which draws the same bars as the full 13
    // digits.
    EXPECT_EQ(barcode(Symbology::Ean13, "400638133393"), barcode(Symbology::Ean13, "4006381333931"));
    EXPECT_EQ(barcode(Symbology::Ean8, "9638507"), barcode(Symbology::Ean8, "96385074"));
    const GreyBitmap upca = barcode(Symbology::UpcA, "03600029145");
    EXPECT_EQ(upca, barcode(Symbology::UpcA, "036000291452"));
    // UPC-A is drawn as EAN-13 with a leading 0, so the bitmaps are identical.
    EXPECT_EQ(upca, barcode(Symbology::Ean13, "0036000291452"));
    // 95 = guards 3 + 5 + 3 and 12 digits of 7 modules.
    EXPECT_EQ(upca.width, 95u);
    // 67 = guards 3 + 5 + 3 and 8 digits of 7 modules.
    EXPECT_EQ(barcode(Symbology::Ean8, "9638507").width, 67u);
    // Three digits are an odd count, so a check digit is added: 3x3 + 2x1 + 1x3 = 14, and 10 - 4 =
    // 6 gives "1236".
    EXPECT_EQ(barcode(Symbology::Itf, "123"), barcode(Symbology::Itf, "1236"));
    // Surrounding spaces are trimmed before encoding.
    EXPECT_EQ(barcode(Symbology::Itf, " 123 "), barcode(Symbology::Itf, "123"));
    // Two digit pairs: start 4, two pairs of 2 x (3 narrow + 2 wide) elements, stop 5.
    EXPECT_EQ(barcode(Symbology::Itf, "1234").width, 4u + 2 * 18 + 5);
}

TEST(RenderBarcodeBitmap, CodabarTakesStartAndStopFromTheData) {
    // Digits with one wide bar and one wide space are 9 modules, A to D 10; one narrow gap between characters.
    EXPECT_EQ(barcode(Symbology::Codabar, "40156").width, 5u * 9 + 4);
    // With A at both ends: 5 x 9 + 2 x 10 + 6 gaps = 71.
    EXPECT_EQ(barcode(Symbology::Codabar, "A40156A").width, 5u * 9 + 2 * 10 + 6);
    // The reader returns the start and stop letters as part of the text.
    const auto r = read_symbol(barcode(Symbology::Codabar, "A40156A", 30), BarcodeFormat::Codabar, 2, 15);
    EXPECT_EQ(r.text(), "A40156A");
}

// Code 11 has no decoder here; these fixtures are worked by hand from the
// character table (narrow 1 module, wide 2; bar, space, bar, space, bar).
TEST(RenderBarcodeBitmap, Code11HandWorkedFixtures) {
    const std::string start_stop = "1011001";  // narrow narrow wide wide narrow
    // One narrow space separates every pair of neighbouring characters, the start and stop
    // included.
    const std::string gap = "0";
    // '123-45': C = (5*1 + 4*2 + 10*3 + 3*4 + 2*5 + 1*6) mod 11 = 71 mod 11 = 5; no K at 6 characters.
    const std::string expected = start_stop + gap + "1101011" + gap + "1001011" + gap + "1100101" + gap + "101101" + gap +
                                 "1011011" + gap + "1101101" + gap + "1101101" + gap + start_stop;
    // The character before the stop is C = 5, drawn with the same pattern as the data's '5'.
    EXPECT_EQ(modules_of(barcode(Symbology::Code11, "123-45")), expected);

    // '1234567890' (10 characters): C = 210 mod 11 = 1, no K; ends '0', C '1', stop.
    // Width: start 7, eight 7-module digits, '9' and '0' 6 each, C 7, stop 7, 12 gaps = 101.
    const std::string ten = modules_of(barcode(Symbology::Code11, "1234567890"));
    // Ten characters still get only C; the eleven below get K as well.
    EXPECT_EQ(ten.size(), 101u);
    // The tail is '0' (101011), then C = 1 (1101011), then the stop.
    EXPECT_TRUE(ten.ends_with("101011" + gap + "1101011" + gap + start_stop)) << ten;

    // '12345678901' (11 characters): C = 246 mod 11 = 4, K = 252 mod 11 = 10 ('-').
    const std::string eleven = modules_of(barcode(Symbology::Code11, "12345678901"));
    // The tail is C = 4 (1011011), then K = 10 drawn as '-' (101101), then the stop.
    EXPECT_TRUE(eleven.ends_with("1101011" + gap + "1011011" + gap + "101101" + gap + start_stop)) << eleven;
    // Width: start 7, data 75 (nine 7-module digits, '9' and '0' 6 each), C 7, K 6, stop 7, 14 gaps = 116.
    EXPECT_EQ(eleven.size(), 116u);
}

// ---- QR codes

struct QrDecoded {
    std::string text;
    // The error-correction level as the reader names it, such as "M".
    std::string level;
    // Side in modules: bitmap width divided by the scale it was drawn at.
    std::size_t modules;
};

// Keeps the raw bytes rather than the text, so NUL and other bytes compare exactly with the input.
QrDecoded decode_qr(const GreyBitmap& b, std::uint8_t scale) {
    const auto r = read_symbol(b, BarcodeFormat::QRCode, 1, 4 * scale);
    const auto& bytes = r.bytes();
    return {std::string(bytes.begin(), bytes.end()), r.ecLevel(), b.width / scale};
}

// Expects success like barcode(), returning an empty bitmap on failure.
GreyBitmap qr(std::string_view data, std::optional<std::uint8_t> version, QrEcc level, std::uint8_t scale) {
    auto result = render_qr_bitmap(data, version, level, scale);
    EXPECT_TRUE(result.has_value()) << data << ": " << (result ? "" : debug_string(result.error()));
    return result ? *result : GreyBitmap{};
}

// Module counts follow 17 + 4 x version: 21 is version 1, 25 version 2, 37 version 5, 41 version
// 6, 57 version 10, 177 version 40. Without a version, one is chosen to fit the data, version 1
// for "hello".
TEST(RenderQrBitmap, DecodesBackWithTheLevelAndVersionAsked) {
    const std::string url = "https://example.com/receipt?id=20260305-0042&shop=kelvanto";
    struct Case {
        std::string data;
        std::optional<std::uint8_t> version;
        QrEcc level;
        std::uint8_t scale;
        const char* decoded_level;
        std::size_t modules;
    };
    const Case cases[] = {
        {"hello", std::nullopt, QrEcc::M, 4, "M", 21},
        {"hello", std::nullopt, QrEcc::L, 2, "L", 21},  // the level is not raised to fill spare room
        {"hello", 5, QrEcc::Q, 3, "Q", 37},
        {url, std::nullopt, QrEcc::H, 2, "H", 41},  // 58 bytes: version 6 at level H
        {url, 10, QrEcc::L, 2, "L", 57},
        {std::string("a\0b", 3), std::nullopt, QrEcc::M, 3, "M", 21},  // a NUL byte is data like any other
        {"\xC3\xA4\xFF raw bytes", 2, QrEcc::M, 3, "M", 25},
        {std::string(1200, 'x'), 40, QrEcc::H, 1, "H", 177},
        {" x", 1, QrEcc::L, 2, "L", 21},
    };
    for (const auto& c : cases) {
        const GreyBitmap b = qr(c.data, c.version, c.level, c.scale);
        // A QR bitmap is always square.
        ASSERT_EQ(b.width, b.height);
        const QrDecoded d = decode_qr(b, c.scale);
        EXPECT_EQ(d.text, c.data) << c.data;
        EXPECT_EQ(d.level, c.decoded_level) << c.data;
        EXPECT_EQ(d.modules, c.modules) << c.data;
    }
}

TEST(RenderQrBitmap, GeometryFinderPatternAndScale) {
    const GreyBitmap b = qr("hello", std::nullopt, QrEcc::M, 4);
    // 84 = 21 modules x 4 pixels, with no quiet zone: the finder starts at pixel 0.
    ASSERT_EQ(b.width, 84u);
    ASSERT_EQ(b.height, 84u);
    // The 7 x 7 finder: black ring, white ring, 3 x 3 black centre, each module 4 x 4 pixels.
    for (std::uint32_t y = 0; y < 28; ++y) {
        for (std::uint32_t x = 0; x < 28; ++x) {
            const std::uint32_t my = y / 4;
            const std::uint32_t mx = x / 4;
            const bool ring = my == 0 || my == 6 || mx == 0 || mx == 6;
            const bool centre = my >= 2 && my <= 4 && mx >= 2 && mx <= 4;
            EXPECT_EQ(b.pixels[y * 84 + x], ring || centre ? 0 : 255) << x << "," << y;
        }
    }
    for (std::uint8_t p : b.pixels) ASSERT_TRUE(p == 0 || p == 255);
    // Version 5 is 37 modules, x 4 = 148.
    EXPECT_EQ(qr("hello", 5, QrEcc::M, 4).width, 148u);
    EXPECT_EQ(qr("hello", 0, QrEcc::M, 4).width, 84u);   // version 0 is version 1
    EXPECT_EQ(qr("hello", 41, QrEcc::M, 1).width, 177u);  // above 40 is 40
    // Even 255 clamps to 40: 177 modules at scale 1.
    EXPECT_EQ(qr("hello", 255, QrEcc::M, 1).width, 177u);
    const GreyBitmap one = qr("hello", std::nullopt, QrEcc::M, 0);  // scale 0 is 1
    EXPECT_EQ(one.width, 21u);
    // Scaling repeats each module as a block.
    const GreyBitmap three = qr("hello", std::nullopt, QrEcc::M, 3);
    // Pixel (x, y) at scale 3 must equal module (x / 3, y / 3) at scale 1, so pixels 0 to 2 of a
    // row all come from module 0.
    for (std::uint32_t y = 0; y < three.height; ++y)
        for (std::uint32_t x = 0; x < three.width; ++x)
            ASSERT_EQ(three.pixels[y * three.width + x], one.pixels[(y / 3) * 21 + x / 3]);
    // The largest case here: 177 modules x 16 = 2832 pixels a side.
    EXPECT_EQ(qr("hello", 40, QrEcc::L, 16).width, 2832u);
}

TEST(RenderQrBitmap, DataTooLong) {
    const std::string long_text(40, 'q');  // more than version 1 holds at level M
    // A fixed version that cannot hold the data fails rather than growing.
    EXPECT_EQ(render_qr_bitmap(long_text, 1, QrEcc::M, 4).error(), encode("data too long"));
    // Without a version, the same text is placed in a larger one.
    EXPECT_GT(qr(long_text, std::nullopt, QrEcc::M, 1).width, 21u);
    // 3000 bytes exceed even version 40 at level H.
    EXPECT_EQ(render_qr_bitmap(std::string(3000, 'a'), std::nullopt, QrEcc::H, 4).error(), encode("data too long"));
    EXPECT_EQ(render_qr_bitmap(std::string(1274, '\x01'), 40, QrEcc::H, 1).error(), encode("data too long"));
    // 1273 bytes is the most that version 40 at level H holds; one more fails above.
    EXPECT_TRUE(render_qr_bitmap(std::string(1273, '\x01'), 40, QrEcc::H, 1).has_value());
    EXPECT_EQ(debug_string(render_qr_bitmap(std::string(3000, 'a'), 1, QrEcc::L, 1).error()), "Encode(\"data too long\")");
}

TEST(RenderQrBitmap, SpacesArePartOfTheData) {
    // A leading space is kept, not trimmed as barcode data is.
    EXPECT_NE(qr(" x", std::nullopt, QrEcc::M, 1), qr("x", std::nullopt, QrEcc::M, 1));
    const GreyBitmap empty = qr("", std::nullopt, QrEcc::Q, 2);  // empty data is a valid symbol
    // 42 = 21 modules x 2: version 1.
    EXPECT_EQ(empty.width, 42u);
    EXPECT_EQ(decode_qr(empty, 2).level, "Q");
    // Version 3 is 29 modules.
    EXPECT_EQ(qr("", 3, QrEcc::M, 1).width, 29u);
}

// Any bytes, of any length, give a bitmap or an Encode error; nothing else.
TEST(RasterSymbols, ArbitraryBytesNeverBreakAnything) {
    std::string bytes;
    // All 256 byte values in order.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // Covers control bytes, the digits '0' to '9' (substr(48, 10)), and 100,000-byte inputs beyond
    // every length limit.
    const std::string inputs[] = {bytes, bytes.substr(1, 12), bytes.substr(48, 10), std::string(100000, '\xFF'),
                                  std::string(100000, '7')};
    for (const auto& data : inputs) {
        for (const Symbology s : all_raster) {
            const auto r = render_barcode_bitmap(s, data, 3);
            if (!r) {
                // Any failure must be an Encode error, never an Image error or another kind.
                EXPECT_TRUE(std::holds_alternative<raster_error::Encode>(r.error()));
            }
        }
        // Versions 0 and 255 are clamped, 1 to 40 are in range; the only failure allowed is data
        // too long.
        for (const std::uint8_t v : {0, 1, 20, 40, 255}) {
            const auto r = render_qr_bitmap(data, v, QrEcc::L, 1);
            if (!r) {
                EXPECT_EQ(r.error(), encode("data too long"));
            }
        }
    }
    // No version holds 100,000 bytes.
    EXPECT_EQ(render_qr_bitmap(std::string(100000, 'a'), std::nullopt, QrEcc::L, 1).error(), encode("data too long"));
    // All 256 byte values fit version 40 and come back unchanged.
    const GreyBitmap all = qr(bytes, std::nullopt, QrEcc::L, 1);
    EXPECT_EQ(decode_qr(all, 1).text, bytes);
}

}  // namespace
}  // namespace kelvanto
