#include <gtest/gtest.h>

#include "ui/app_icon.hpp"

namespace kelvanto {
namespace {

TEST(AppIcon, IsA1024SquareWithTransparentCornersAndAnOpaqueMiddle) {
    const auto icon = load_app_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 1024u);
    EXPECT_EQ(icon->height, 1024u);
    ASSERT_EQ(icon->rgba.size(), 1024u * 1024u * 4u);
    auto alpha = [&](std::size_t x, std::size_t y) { return icon->rgba[(y * 1024 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);        // the rounded corner
    EXPECT_EQ(alpha(1023, 1023), 0);
    EXPECT_EQ(alpha(512, 512), 255);  // the receipt
}

}  // namespace
}  // namespace kelvanto
