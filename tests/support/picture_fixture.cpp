#include "support/picture_fixture.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace kelvanto::testing {

namespace {

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string c;
    put_be32(c, static_cast<std::uint32_t>(data.size()));
    c.append(type).append(data);
    const auto crc = ::crc32(::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                             reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    put_be32(c, static_cast<std::uint32_t>(crc));
    return c;
}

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

std::string black_png(std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no interlace
    std::string idat;
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) return {};
    std::vector<Bytef> row(std::size_t{width} + 1, 0), buffer(1 << 20);
    const auto drain = [&](int flush) {
        int result = Z_OK;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        drain(Z_NO_FLUSH);
    }
    drain(Z_FINISH);
    deflateEnd(&z);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

}  // namespace kelvanto::testing
