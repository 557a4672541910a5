#include "render/native_barcode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

#include "render/raster.hpp"
#include "support/zxing_decode.hpp"

namespace kelvanto {
namespace {

using Values = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- Code 128 as the printer reads it

TEST(NativeCode128, CodeSetsFunctionCodesAndBracesBecomeSymbolValues) {
    struct Case {
        std::string data;
        Values values;
    };
    const Case cases[] = {
        {"{BA-1", {104, 33, 13, 17}},
        {"{A\x1b", {103, 91}},            // control characters are data in code set A
        {"{B\x7f", {104, 95}},            // DEL is the last character of code set B
        {"{C\"8N", {105, 34, 56, 78}},  // one byte per digit pair, its value: 34 56 78
        {"{BNo.{C\"8N", {104, 46, 79, 14, 99, 34, 56, 78}},
        {"{CAB{BC", {105, 65, 66, 100, 35}},
        {"{AAB{Sc", {103, 33, 34, 98, 67}},  // one character from code set B
        {"{BAB{S\x01", {104, 33, 34, 98, 65}},
        {"{B{{x", {104, 91, 88}},
        {"{AX{S{{", {103, 56, 98, 91}},  // a brace shifted in from code set B
        {"{B{1{2{3{4", {104, 102, 97, 96, 100}},
        {"{A{4{C{1{A", {103, 101, 99, 102, 101}},
        {"{C", {105}},
    };
    for (const auto& c : cases) {
        const auto got = native_code128_values(c.data);
        ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error();
        EXPECT_EQ(*got, c.values) << c.data;
    }
}

TEST(NativeCode128, RefusalsNameTheCharacterAndItsPlace) {
    struct Case {
        std::string data;
        std::string error;
    };
    const std::string start = "CODE128 data must start with its code set: {A, {B or {C";
    const Case cases[] = {
        {"", start},
        {"ABC", start},
        {"{", start},
        {"{D12", start},
        {"{BA-1\x1bp", "CODE128 code set B cannot encode U+001B (character 6)"},
        {"{Aab", "CODE128 code set A cannot encode \"a\" (character 3)"},
        {"{B\xc3\xa9t\xc3\xa9", "CODE128 code set B cannot encode U+00E9 (character 3)"},
        {"{B\xff", "CODE128 code set B cannot encode byte 0xFF (character 3)"},
        // Pairs below 32 would be control bytes, which only code set A carries.
        {"{C\x0c", "CODE128 code set C cannot encode U+000C (character 3)"},
        {"{Cd", "CODE128 code set C cannot encode \"d\" (character 3)"},  // 100: no digit pair
        {"{B12{", "CODE128 data ends in a lone \"{\""},
        {"{B12{x", "CODE128 has no code \"{x\" (character 5); a brace is written {{"},
        {"{B12{\x1b", "CODE128 has no code \"{\" followed by U+001B (character 5); a brace is written {{"},
        {"{B1{B", "CODE128 code set B is selected already: \"{B\" (character 4)"},
        {"{C{S1", "CODE128 code set C cannot encode \"{S\" (character 3)"},
        {"{C{4", "CODE128 code set C cannot encode \"{4\" (character 3)"},
        {"{A{{", "CODE128 code set A cannot encode \"{\" (character 3)"},
        {"{Bx{S", "CODE128 data ends after \"{S\""},
        {"{Bx{Sa", "CODE128 code set A cannot encode \"a\" (character 6)"},
        {"{BX{S{{", "CODE128 code set A cannot encode \"{\" (character 6)"},
    };
    for (const auto& c : cases) {
        const auto got = native_code128_values(c.data);
        ASSERT_FALSE(got.has_value()) << c.data;
        EXPECT_EQ(got.error(), c.error) << c.data;
    }
    // A control character after a shift into code set A is that set's own.
    EXPECT_EQ(native_code128_values("{Bx{S\x1b"), (Values{104, 88, 98, 91}));
}

// The preview draws what the printer draws: read back with a real decoder.
TEST(NativeCode128, DrawnSymbolReadsBackAsThePrinterWouldPrintIt) {
    struct Case {
        std::string data;
        std::string text;
    };
    const Case cases[] = {
        {"{BA-1", "A-1"},
        {"{BDN-20417", "DN-20417"},
        {"{C\"8N", "345678"},
        {"{BNo.{C\"8N", "No.345678"},
        {"{AAB{Sc", "ABc"},
        {"{B{{x", "{x"},
    };
    for (const auto& c : cases) {
        const auto bitmap = render_native_barcode_bitmap(Symbology::Code128, c.data, 30);
        ASSERT_TRUE(bitmap.has_value()) << c.data << ": " << debug_string(bitmap.error());
        const auto read = testing::read_symbol(*bitmap, ZXing::BarcodeFormat::Code128, 2, 15);
        ASSERT_TRUE(read.isValid()) << c.data;
        EXPECT_EQ(read.text(), c.text) << c.data;
        // 11 modules a symbol and the check symbol, 13 for the stop.
        EXPECT_EQ(bitmap->width, native_barcode_modules(Symbology::Code128, c.data)) << c.data;
    }
    EXPECT_EQ(render_native_barcode_bitmap(Symbology::Code128, "ABC", 10).error(),
              RasterError(raster_error::Encode{"CODE128 data must start with its code set: {A, {B or {C"}));
}

// ---------------------------------------------------------------- the other symbologies

TEST(NativeBarcode, EveryCharacterMustBeTheSymbologysOwn) {
    struct Case {
        Symbology symbology;
        std::string data;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        // The cash-drawer pulse hidden in data: the printer would end the barcode at ESC.
        {Symbology::Code39, std::string("A\x1bp\x00\x19", 5), "CODE39 cannot encode U+001B (character 2)"},
        {Symbology::Code39, "AZ09 -.$/+%", ""},
        {Symbology::Code39, "abc", "CODE39 cannot encode \"a\" (character 1)"},
        {Symbology::Code39, "A*B", "CODE39 cannot encode \"*\" (character 2)"},
        {Symbology::Ean13, "40063813339a", "EAN13 cannot encode \"a\" (character 12)"},
        {Symbology::Ean13, "4006381333931", ""},
        {Symbology::Ean8, "1234567\n", "EAN8 cannot encode U+000A (character 8)"},
        {Symbology::UpcA, "0360002914 2", "UPC-A cannot encode U+0020 (character 11)"},
        {Symbology::UpcE, "01234\xc3\xa9", "UPC-E cannot encode U+00E9 (character 6)"},
        {Symbology::Itf, "12345\x10", "ITF cannot encode U+0010 (character 6)"},
        {Symbology::Itf, "", ""},
        {Symbology::Codabar, "A40156A", ""},
        {Symbology::Codabar, "a40156a", "CODABAR cannot encode \"a\" (character 1)"},
        {Symbology::Codabar, "A40\x1d" "56A", "CODABAR cannot encode U+001D (character 4)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native_barcode_data_error(c.symbology, c.data), c.error) << c.data;
        const auto checked = native_barcode(c.symbology, c.data, 65535);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.data;
        } else {
            EXPECT_EQ(checked, std::unexpected(c.error)) << c.data;
        }
    }
}

TEST(NativeBarcode, WidthInModulesOfWhatThePrinterDraws) {
    struct Case {
        Symbology symbology;
        std::string data;
        std::uint32_t modules;
    };
    const Case cases[] = {
        {Symbology::Code128, "{BDN-20417", 123},  // 10 symbols and the check: 11 each, 13 for the stop
        {Symbology::Code128, "{BA-1", 68},
        {Symbology::Code128, "{C\"8N", 11 * 5 + 13},
        {Symbology::Ean13, "400638133393", 95},
        {Symbology::UpcA, "03600029145", 95},
        {Symbology::Ean8, "9638507", 67},
        {Symbology::UpcE, "012345", 51},
        // Start and stop added: 4 characters of 6 narrow and 3 wide (3 modules), 3 gaps.
        {Symbology::Code39, "AB", 4 * 15 + 3},
        // Start 4, two pairs of 6 narrow and 4 wide, stop 5.
        {Symbology::Itf, "1234", 4 + 2 * 18 + 5},
        {Symbology::Itf, "", 9},
        // A and : have three wide elements, digits two; gaps between.
        {Symbology::Codabar, "A1:A", 13 + 11 + 13 + 13 + 3},
        {Symbology::Code39, "a", 0},
        {Symbology::Code93, "ABC", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(native_barcode_modules(c.symbology, c.data), c.modules) << c.data;
}

// Six dots a module when the symbol fits so; else the widest of 5 down to 2 that
// fits; refused only when even 2 does not.
TEST(NativeBarcode, ModuleWidthIsTheWidestThatFitsThePaper) {
    struct Case {
        std::size_t characters;  // of CODE128 code set B: 11 x (characters + 2) + 13 modules
        std::uint16_t paper;
        std::uint8_t module;  // 0: refused
    };
    const Case cases[] = {
        {5, 576, 6},    // 90 modules: 540 dots
        {6, 576, 5},    // 101: 606 at 6, 505 at 5
        {8, 576, 4},    // 123: 615 at 5, 492 at 4
        {12, 576, 3},   // 167: 501 at 3
        {17, 576, 2},   // 222: 666 at 3, 444 at 2
        {23, 576, 2},   // 288: exactly 576 at 2
        {24, 576, 0},   // 299: 598 at 2
        {8, 384, 3},    // 58 mm paper: 369 at 3
        {8, 65535, 6},
    };
    for (const auto& c : cases) {
        const std::string data = "{B" + std::string(c.characters, '7');
        const std::uint32_t modules = 11 * (static_cast<std::uint32_t>(c.characters) + 2) + 13;
        const auto got = native_barcode(Symbology::Code128, data, c.paper);
        if (c.module == 0) {
            EXPECT_EQ(got, std::unexpected("CODE128 is " + std::to_string(modules * 2) +
                                           " dots wide at 2 dots per module; the paper holds " +
                                           std::to_string(c.paper) + ". Use RASTER or shorter data"))
                << c.characters;
        } else {
            EXPECT_EQ(got, (NativeBarcode{0x49, c.module, modules * c.module})) << c.characters << " on " << c.paper;
        }
    }
    EXPECT_EQ(native_barcode(Symbology::Ean13, "400638133393", 576), (NativeBarcode{0x43, 6, 570}));
    EXPECT_EQ(native_barcode(Symbology::Ean13, "400638133393", 384), (NativeBarcode{0x43, 4, 380}));
    EXPECT_EQ(native_barcode(Symbology::Ean13, "400638133393", 12),
              std::unexpected(std::string("EAN13 is 190 dots wide at 2 dots per module; the paper holds 12. Use RASTER or shorter data")));
}

// What the printer would take with a byte count below its range, or print with
// a check digit that scanners refuse.
TEST(NativeBarcode, EmptyDataAndWrongCheckDigitsAreRefused) {
    struct Case {
        Symbology symbology;
        std::string data;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {Symbology::Code39, "", "CODE39 data is empty"},
        {Symbology::Codabar, "", "CODABAR data is empty"},
        {Symbology::Code39, "A", ""},
        {Symbology::Ean13, "4006381333931", ""},
        {Symbology::Ean13, "4006381333932", "EAN13 check digit should be 1, not 2"},
        {Symbology::Ean13, "400638133393", ""},  // the printer adds the check digit
        {Symbology::Ean8, "96385074", ""},
        {Symbology::Ean8, "96385070", "EAN8 check digit should be 4, not 0"},
        {Symbology::UpcA, "036000291452", ""},
        {Symbology::UpcA, "036000291453", "UPC-A check digit should be 2, not 3"},
        {Symbology::UpcA, "03600029145", ""},
    };
    for (const auto& c : cases) {
        const auto got = native_barcode(c.symbology, c.data, 576);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << c.data << ": " << got.error();
        } else {
            EXPECT_EQ(got, std::unexpected(c.error)) << c.data;
        }
    }
}

// Eight UPC-E digits (number system, six digits, check digit) carry the check
// digit of the UPC-A number they stand for; each way of putting the left-out
// zeros back, in both number systems. Of the ten last digits only the right one
// is taken, and six or seven digits have none to check.
TEST(NativeBarcode, UpcECheckDigitIsThatOfItsUpcANumber) {
    const struct {
        const char* upc_e;
        const char* upc_a;  // the number it stands for, zeros put back: the same check digit
    } cases[] = {
        {"01234505", "012000003455"},  // last digit 0 to 2: the third digit of the maker's number
        {"04252614", "042100005264"},
        {"01234531", "012300000451"},  // 3: a maker's number of three digits
        {"01234543", "012340000053"},  // 4: of four digits
        {"01234565", "012345000065"},  // 5 to 9: the item number
        {"11234562", "112345000062"},  // number system 1
    };
    for (const auto& c : cases) {
        const std::string upc_e = c.upc_e;
        ASSERT_TRUE(native_barcode(Symbology::UpcA, c.upc_a, 576).has_value()) << c.upc_a;
        ASSERT_EQ(upc_e.back(), std::string_view(c.upc_a).back());
        for (char last = '0'; last <= '9'; ++last) {
            const std::string data = upc_e.substr(0, 7) + last;
            const auto got = native_barcode(Symbology::UpcE, data, 576);
            if (last == upc_e.back()) {
                EXPECT_EQ(got, (NativeBarcode{0x42, 6, 306})) << data;
            } else {
                EXPECT_EQ(got, std::unexpected("UPC-E check digit should be " + upc_e.substr(7) + ", not " + last)) << data;
            }
        }
        EXPECT_TRUE(native_barcode(Symbology::UpcE, upc_e.substr(1, 6), 576).has_value()) << upc_e;
        EXPECT_TRUE(native_barcode(Symbology::UpcE, upc_e.substr(0, 7), 576).has_value()) << upc_e;
    }
}

TEST(NativeBarcode, RefusalsComeInOrderLengthThenCharactersThenCheckDigitThenWidth) {
    // Too short and not digits: the length rule speaks first.
    EXPECT_EQ(native_barcode(Symbology::Ean13, "abc", 576), std::unexpected(std::string("EAN13 requires 12-13 digits")));
    EXPECT_EQ(native_barcode(Symbology::Code93, "ABC", 576), std::unexpected(std::string("CODE93 requires RASTER mode")));
    EXPECT_EQ(native_barcode(Symbology::Code39, std::string(256, 'a'), 576),
              std::unexpected(std::string("CODE39 data exceeds 255 bytes")));
    // Refused characters come before a width that would not fit either.
    EXPECT_EQ(native_barcode(Symbology::Code39, std::string(200, 'A') + "a", 576),
              std::unexpected(std::string("CODE39 cannot encode \"a\" (character 201)")));
    EXPECT_EQ(native_barcode(Symbology::Ean13, "400638133393x", 576),
              std::unexpected(std::string("EAN13 cannot encode \"x\" (character 13)")));
    // A wrong check digit before a paper too narrow.
    EXPECT_EQ(native_barcode(Symbology::Ean8, "96385070", 12),
              std::unexpected(std::string("EAN8 check digit should be 4, not 0")));
}

// ---------------------------------------------------------------- native QR codes

// The capacities are those another encoder works with: each version holds its
// capacity in byte mode and not one byte more.
TEST(NativeQr, ByteCapacityOfEveryVersionAndLevel) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    const std::pair<QrEcc, QrCode::Ecc> levels[] = {{QrEcc::L, QrCode::Ecc::LOW},
                                                    {QrEcc::M, QrCode::Ecc::MEDIUM},
                                                    {QrEcc::Q, QrCode::Ecc::QUARTILE},
                                                    {QrEcc::H, QrCode::Ecc::HIGH}};
    auto fits = [](std::size_t bytes, QrCode::Ecc level, int version) {
        try {
            const auto segment = QrSegment::makeBytes(std::vector<std::uint8_t>(bytes, 'a'));
            QrCode::encodeSegments({segment}, level, version, version, 0, false);
            return true;
        } catch (const qrcodegen::data_too_long&) {
            return false;
        }
    };
    for (const auto& [level, theirs] : levels) {
        for (std::uint8_t v = 1; v <= 40; ++v) {
            const std::size_t capacity = qr_byte_capacity(v, level);
            EXPECT_TRUE(fits(capacity, theirs, v)) << int(v) << " level " << int(level);
            EXPECT_FALSE(fits(capacity + 1, theirs, v)) << int(v) << " level " << int(level);
        }
    }
}

TEST(NativeQr, VersionIsTheSmallestThatHoldsTheDataAndItsWidthMustFitThePaper) {
    struct Case {
        std::size_t bytes;
        QrEcc level;
        std::uint8_t size;
        std::uint16_t paper;
        std::uint8_t version;  // 0: refused
        std::uint32_t dots;    // width, also in the refusal
    };
    const Case cases[] = {
        {10, QrEcc::M, 4, 576, 1, 84},        // 21 modules
        {14, QrEcc::M, 4, 576, 1, 84},        // version 1 holds 14 bytes at M
        {15, QrEcc::M, 4, 576, 2, 100},
        {420, QrEcc::M, 16, 576, 0, 1296},    // version 16: 81 modules
        {420, QrEcc::H, 16, 576, 0, 1680},    // version 22: 105 modules
        {420, QrEcc::L, 8, 576, 13, 552},     // version 13: 69 modules
        {2953, QrEcc::L, 3, 576, 40, 531},    // the largest symbol: 177 modules
        {0, QrEcc::H, 16, 384, 1, 336},
        {100, QrEcc::M, 16, 65535, 6, 656},   // version 6 holds 106 bytes at M
    };
    for (const auto& c : cases) {
        const auto got = native_qr(std::string(c.bytes, 'x'), c.level, c.size, c.paper);
        if (c.version != 0) {
            EXPECT_EQ(got, (NativeQr{c.version, c.dots})) << c.bytes;
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.bytes;
        EXPECT_TRUE(got.error().starts_with("QR code is " + std::to_string(c.dots) + " dots wide (version "))
            << got.error();
    }
    EXPECT_EQ(native_qr(std::string(420, 'x'), QrEcc::M, 16, 576),
              std::unexpected(std::string("QR code is 1296 dots wide (version 16 at 16 dots per module); the paper "
                                          "holds 576. Use a smaller size, RASTER or shorter data")));
    EXPECT_EQ(native_qr(std::string(2332, 'x'), QrEcc::M, 1, 576),
              std::unexpected(std::string("QR data of 2332 bytes exceeds the 2331 bytes a QR code holds at level M")));
}

}  // namespace
}  // namespace kelvanto
