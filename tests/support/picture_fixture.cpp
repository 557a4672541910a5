#include "support/picture_fixture.hpp"

#include <algorithm>

namespace kelvanto::testing {

namespace {

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

}  // namespace

std::string radiance_runs(std::uint32_t width, std::uint32_t height) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    std::string row = {2, 2, static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
    for (int component = 0; component < 4; ++component)
        for (std::uint32_t x = 0; x < width; x += 127)
            row += {static_cast<char>(128 + std::min<std::uint32_t>(127, width - x)), component == 3 ? '\x80' : '\x40'};
    out.reserve(out.size() + row.size() * height);
    for (std::uint32_t y = 0; y < height; ++y) out += row;
    return out;
}

std::string tga_runs(std::uint16_t width, std::uint16_t height) {
    std::string out = std::string("\0\0\x0a", 3) + std::string(9, '\0') + le16(width) + le16(height) + "\x20\x28";
    for (std::uint64_t left = std::uint64_t{width} * height; left > 0; left -= std::min<std::uint64_t>(left, 128))
        out += {static_cast<char>(0x80 + std::min<std::uint64_t>(left, 128) - 1), '\x60', '\x60', '\x60', '\xFF'};
    return out;
}

std::string gif_screen(std::uint16_t width, std::uint16_t height) {
    // A global table of two colours; the frame's LZW data is a clear code, the
    // index 1 and the end code, 2 bits each.
    return "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9) + "," + le16(0) + le16(0) +
           le16(1) + le16(1) + std::string("\0\x02\x02\x4C\x01\0;", 7);
}

}  // namespace kelvanto::testing
