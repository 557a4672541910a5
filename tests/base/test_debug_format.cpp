/*
 * Checks how debug_quote and debug_case escape text, and that a RasterError shows its case name
 * with the quoted message.
 */
#include <gtest/gtest.h>

#include "base/debug_format.hpp"
#include "render/raster.hpp"

namespace kelvanto {
namespace {

TEST(DebugFormat, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quote("a\"b\\c\nd\te\r\x01\x7f"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\"");
    // Built with an explicit length so the embedded NUL is kept; it prints as \0.
    EXPECT_EQ(debug_case("Open", std::string("x\0y", 3)), "Open(\"x\\0y\")");
    // Valid UTF-8 passes unchanged; the stray 0xFF byte becomes U+FFFD, encoded EF BF BD.
    EXPECT_EQ(debug_quote("t\xC3\xB6" "\xFF"), "\"t\xC3\xB6\xEF\xBF\xBD\"");
}

TEST(RasterErrorDebug, NamesTheCase) {
    EXPECT_EQ(debug_string(RasterError{raster_error::Encode{"Barcode data is empty"}}),
              "Encode(\"Barcode data is empty\")");
    EXPECT_EQ(debug_string(RasterError{raster_error::Image{"too \"big\""}}), "Image(\"too \\\"big\\\"\")");
}

}  // namespace
}  // namespace kelvanto
