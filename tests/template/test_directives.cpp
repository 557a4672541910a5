/*
 * Drives parse_directive over tables of template lines. Each accepted line must yield exactly the
 * expected Block, and each rejected line a ParseError with the given line number and column 1.
 * Small helpers build Barcode and Qr blocks with the parser's defaults (height 64, size 4, ecc M,
 * left alignment), so a case spells out only what differs. Further tests call the attribute-token
 * check, the keyword lookups and the bounded number parser directly.
 */
#include <gtest/gtest.h>

#include "template/directives.hpp"

namespace kelvanto {
namespace {

struct OkCase {
    std::string line;
    Block expected;
};

// Arguments are passed on in the aggregate's own field order (height, symbology, align, raster,
// show_text, data), which differs from the parameter order.
block::Barcode barcode(Symbology s, std::string data, std::uint8_t height = 64, bool raster = false,
                       bool show_text = false, Align align = Align::Left) {
    return block::Barcode{height, s, align, raster, show_text, std::move(data)};
}

// A bare "@qr x" must equal qr("x"), so these defaults mirror the parser's, and version stays
// unset unless a case gives one.
block::Qr qr(std::string data, std::uint8_t size = 4, QrEcc ecc = QrEcc::M, bool raster = false,
             std::optional<std::uint8_t> version = std::nullopt, Align align = Align::Left) {
    return block::Qr{size, ecc, align, raster, version, std::move(data)};
}

TEST(Directives, ParsesEachDirective) {
    // The table pins lenient behaviour. Extra words after @feed, @cut and an image path are
    // ignored, and runs of spaces in a date format collapse to one. Image percents of 150 and 250
    // clamp to 100, qr size clamps to 1-16 and scale replaces it, and the last repeated attribute
    // wins. show_text turns on only for lowercase true, and a token such as y-z=1 that is no
    // attribute stays part of the qr data.
    const OkCase cases[] = {
        {"@feed 0", block::Feed{0}},
        {"@feed +3", block::Feed{3}},
        {"@feed 003", block::Feed{3}},
        {"@feed 255", block::Feed{255}},
        {"@feed 2 extra", block::Feed{2}},
        {"@ feed 2", block::Feed{2}},
        {"  @FEED\t2  ", block::Feed{2}},
        {"@cut now", block::Cut{}},
        {"@CUT", block::Cut{}},
        {"@date", block::Date{Align::Left, std::nullopt}},
        {"@date DD   MM  YYYY", block::Date{Align::Left, "DD MM YYYY"}},
        {"@date ${X}", block::Date{Align::Left, "${X}"}},
        {"@time", block::Time{Align::Left, false}},
        {"@time 12H", block::Time{Align::Left, true}},
        {"@time 24h", block::Time{Align::Left, false}},
        {"@image logo.png", block::Image{Align::Left, image_width::Natural{}, "logo.png"}},
        {"@image logo.png big width=50% align=CENTER", block::Image{Align::Center, image_width::Percent{50}, "logo.png"}},
        {"@image a.png width=150%", block::Image{Align::Left, image_width::Percent{100}, "a.png"}},
        {"@image a.png width=250%", block::Image{Align::Left, image_width::Percent{100}, "a.png"}},
        {"@image a.png width=0%", block::Image{Align::Left, image_width::Percent{0}, "a.png"}},
        {"@image a.png width=384", block::Image{Align::Left, image_width::Dots{384}, "a.png"}},
        {"@image a.png Width=50%", block::Image{Align::Left, image_width::Percent{50}, "a.png"}},
        {"@image a.png width=10 width=20", block::Image{Align::Left, image_width::Dots{20}, "a.png"}},
        {"@image https://x.test/${Logo}.png", block::Image{Align::Left, image_width::Natural{}, "https://x.test/${Logo}.png"}},
        {"@barcode CODE128 ABC", barcode(Symbology::Code128, "ABC")},
        {"@barcode CODE128 hallo wereld height=80", barcode(Symbology::Code128, "hallo wereld", 80)},
        {"@barcode CODE128 ABC show_text=TRUE", barcode(Symbology::Code128, "ABC")},
        {"@barcode CODE128 ABC show_text=true", barcode(Symbology::Code128, "ABC", 64, false, true)},
        {"@barcode CODE128 ABC height=0", barcode(Symbology::Code128, "ABC", 0)},
        {"@barcode raster code93 ABC-1234", barcode(Symbology::Code93, "ABC-1234", 64, true)},
        {"@barcode RASTER UPC-E 0123456", barcode(Symbology::UpcE, "0123456", 64, true)},
        {"@barcode upca 01234567890 align=right", barcode(Symbology::UpcA, "01234567890", 64, false, false, Align::Right)},
        {"@barcode I25 1234", barcode(Symbology::Itf, "1234")},
        {"@barcode ITF14 1234", barcode(Symbology::Itf, "1234")},
        {"@barcode RASTER CODE11 123-45", barcode(Symbology::Code11, "123-45", 64, true)},
        {"@qr x", qr("x")},
        {"@qr shop/r?id=7 size=6", qr("shop/r?id=7", 6)},
        {"@qr x size=0", qr("x", 1)},
        {"@qr x size=99", qr("x", 16)},
        {"@qr x size=3 scale=5", qr("x", 5)},
        {"@qr x ecc=h", qr("x", 4, QrEcc::H)},
        {"@qr x version=40", qr("x", 4, QrEcc::M, false, 40)},
        {"@qr x y-z=1", qr("x y-z=1")},
        {"@qr RASTER x scale=2", qr("x", 2, QrEcc::M, true)},
    };
    for (const auto& c : cases) {
        const auto got = parse_directive(c.line, 3, Align::Left);
        // ASSERT stops at the first rejected line because dereferencing got on the next line would
        // be invalid; the printed ParseError shows why it failed.
        ASSERT_TRUE(got.has_value()) << c.line << ": " << to_string(got.error());
        EXPECT_EQ(*got, c.expected) << c.line;
    }
}

// A block takes the alignment passed in by the caller unless the directive carries its own align
// attribute, which then wins, as the third case shows.
TEST(Directives, BlocksTakeTheAlignmentInForce) {
    EXPECT_EQ(parse_directive("@date", 1, Align::Right).value(), Block(block::Date{Align::Right, std::nullopt}));
    EXPECT_EQ(parse_directive("@qr x", 1, Align::Center).value(), Block(qr("x", 4, QrEcc::M, false, {}, Align::Center)));
    EXPECT_EQ(parse_directive("@qr x align=left", 1, Align::Center).value(), Block(qr("x")));
}

struct ErrorCase {
    std::string line;
    std::string message;
};

TEST(Directives, ReportsEveryErrorAtColumnOne) {
    // Messages keep the input's spelling when they name a token (Size, Color, EAN) but lowercase
    // directive names and time formats (@print, noon). Keys compare without case, since HEIGHT=x
    // fails as a height. After an attribute, a non-attribute token with '=' is an unknown
    // attribute and a bare word an unexpected token. 300% is rejected although 250% clamps, and
    // CODE93 and CODE11 need RASTER.
    const ErrorCase cases[] = {
        {"feed 2", "expected directive"},
        {"@", "unknown directive @"},
        {"@Print", "unknown directive @print"},
        {"@feed", "@feed requires line count"},
        {"@feed -1", "@feed count must be 0-255"},
        {"@feed 256", "@feed count must be 0-255"},
        {"@feed x", "@feed count must be 0-255"},
        {"@feed +", "@feed count must be 0-255"},
        {"@feed 1234567890123456789012345678901234567890", "@feed count must be 0-255"},
        {"@time 12h 24h", "@time accepts at most one format argument (12h or 24h)"},
        {"@time NOON x", "unknown @time format 'noon' (use 12h or 24h)"},
        {"@image", "@image requires a path"},
        {"@image a.png width=300%", "invalid width percent"},
        {"@image a.png width=%", "invalid width percent"},
        {"@image a.png width=70000", "invalid width dots"},
        {"@image a.png width=", "invalid width dots"},
        {"@image a.png size=2", "unknown image attribute size"},
        {"@image a.png Size=2", "unknown image attribute Size"},
        {"@image a.png align=middle", "align must be left, center, or right"},
        {"@barcode CODE128", "@barcode requires symbology and data (or RASTER symbology data)"},
        {"@barcode RASTER", "@barcode requires symbology and data (or RASTER symbology data)"},
        {"@barcode", "@barcode requires symbology and data (or RASTER symbology data)"},
        {"@barcode RASTER CODE128", "@barcode RASTER requires symbology and data"},
        {"@barcode EAN 123", "unknown barcode symbology EAN"},
        {"@barcode CODE93 ABC", "CODE93 has no native ESC/POS support; use RASTER CODE93"},
        {"@barcode code11 123", "CODE11 has no native ESC/POS support; use RASTER CODE11"},
        {"@barcode CODE128 height=80", "@barcode data cannot start with an attribute"},
        {"@barcode CODE128 ABC height=80 extra", "unexpected barcode token 'extra' (attributes use key=value)"},
        {"@barcode CODE128 ABC height=256", "invalid barcode height"},
        {"@barcode CODE128 ABC HEIGHT=x", "invalid barcode height"},
        {"@barcode CODE128 ABC Color=red", "unknown barcode attribute Color"},
        {"@qr", "@qr requires data"},
        {"@qr RASTER", "@qr RASTER requires data"},
        {"@qr RASTER size=4", "@qr data cannot start with an attribute"},
        {"@qr x size=300", "invalid qr size"},
        {"@qr x scale=-1", "invalid qr scale"},
        {"@qr x version=0", "qr version must be 1-40"},
        {"@qr x version=41", "qr version must be 1-40"},
        {"@qr x version=256", "invalid qr version"},
        {"@qr x ecc=HQ", "qr ecc must be L, M, Q, or H"},
        {"@qr x ecc=", "qr ecc must be L, M, Q, or H"},
        {"@qr x foo=1", "unknown qr attribute foo"},
        {"@qr x size=2 y-z=1", "unknown qr attribute y-z"},
        {"@qr x size=2 extra", "unexpected qr token 'extra' (attributes use key=value)"},
        {"@qr x align=middle", "align must be left, center, or right"},
    };
    for (const auto& c : cases) {
        const auto got = parse_directive(c.line, 7, Align::Left);
        ASSERT_FALSE(got.has_value()) << c.line;
        // Every error lands on column 1 of the line number passed in, whichever token caused it.
        EXPECT_EQ(got.error(), (ParseError{c.message, 7, 1})) << c.line;
    }
}

TEST(Directives, AttributeTokens) {
    // Something must precede the first '=', and later '=' signs belong to the value. Keys of
    // letters, digits and '_' pass, while '-', '?' or a non-ASCII byte make the token plain text.
    for (const char* yes : {"a=1", "size=", "A_9=x=y"}) EXPECT_TRUE(is_attribute_token(yes)) << yes;
    for (const char* no : {"=1", "page?id=7", "y-z=1", "plain", "\xC3\xA9=1"}) EXPECT_FALSE(is_attribute_token(no)) << no;
}

TEST(Directives, KeywordsAndNumbers) {
    // Symbology names ignore case and accept a hyphen but not an underscore; an empty ecc string
    // is no level.
    EXPECT_EQ(parse_symbology("upc-a"), Symbology::UpcA);
    EXPECT_EQ(parse_symbology("Codabar"), Symbology::Codabar);
    EXPECT_EQ(parse_symbology("UPC_A"), std::nullopt);
    EXPECT_EQ(parse_ecc_level("q"), QrEcc::Q);
    EXPECT_EQ(parse_ecc_level(""), std::nullopt);
    // One leading '+' and leading zeros are accepted, and the bound is inclusive: 65535 passes
    // under a bound of 65535 while 65536 does not.
    EXPECT_EQ(parse_template_number("+0065535", 65535), 65535u);
    EXPECT_EQ(parse_template_number("65536", 65535), std::nullopt);
    // A second sign after the '+' is rejected.
    EXPECT_EQ(parse_template_number("+-1", 255), std::nullopt);
    EXPECT_EQ(parse_template_number("\xEF\xBC\x91", 255), std::nullopt);  // a full-width digit is no digit
}

}  // namespace
}  // namespace kelvanto
