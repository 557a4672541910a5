#include "support/jpeg_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace kelvanto::testing {

std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * 3);
    while (c.next_scanline < height) {
        const std::uint64_t y = c.next_scanline;
        for (std::uint64_t x = 0; x < width; ++x) {
            // A dark disc and a light band over a diagonal gradient.
            const std::int64_t dx = static_cast<std::int64_t>(x) - width / 3, dy = static_cast<std::int64_t>(y) - height / 2;
            const bool disc = dx * dx + dy * dy < static_cast<std::int64_t>(height * height / 16);
            const bool band = x * 10 / width == 7;
            const auto shade = static_cast<JSAMPLE>((x * 160 / width + y * 95 / height));
            row[x * 3 + 0] = disc ? 20 : band ? 240 : shade;
            row[x * 3 + 1] = disc ? 30 : band ? 235 : static_cast<JSAMPLE>(255 - shade);
            row[x * 3 + 2] = disc ? 90 : band ? 200 : static_cast<JSAMPLE>(shade / 2 + 60);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

}  // namespace kelvanto::testing
