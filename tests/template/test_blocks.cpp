/*
 * Checks the display text of a ParseError and the symbology helpers that give display names and
 * tell which symbologies can only be printed as raster images.
 */
#include <gtest/gtest.h>

#include "template/blocks.hpp"

namespace kelvanto {
namespace {

TEST(ParseErrorDisplay, ShowsLineColumnAndMessage) {
    EXPECT_EQ(to_string(ParseError{"invalid qr size", 12, 7}), "line 12, column 7: invalid qr size");
}

TEST(Symbology, DisplayNamesAndRasterOnly) {
    EXPECT_EQ(symbology_display_name(Symbology::UpcA), "UPC-A");
    EXPECT_EQ(symbology_display_name(Symbology::Code11), "CODE11");
    EXPECT_TRUE(symbology_is_raster_only(Symbology::Code93));
    EXPECT_FALSE(symbology_is_raster_only(Symbology::UpcE));
}

}  // namespace
}  // namespace kelvanto
