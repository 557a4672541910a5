#include <gtest/gtest.h>

#include <vector>

#include "ui/app_icon.hpp"

namespace kelvanto {
namespace {

TEST(AppIcon, EverySizeAWindowManagerShowsDecodesWithTransparentCornersAndAnOpaqueMiddle) {
    const auto icons = load_app_icon();
    std::vector<std::uint32_t> sizes;
    for (const WindowIcon& icon : icons) {
        sizes.push_back(icon.width);
        ASSERT_EQ(icon.height, icon.width);
        ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
        const std::size_t n = icon.width;
        auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * n + x) * 4 + 3]; };
        // The rounded corner: a shrunk picture's corner pixel still averages in a little of the edge.
        EXPECT_LT(alpha(0, 0), 32) << n;
        EXPECT_LT(alpha(n - 1, n - 1), 32) << n;
        EXPECT_EQ(alpha(n / 2, n / 2), 255) << n;  // the receipt
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace kelvanto
