#include "support/jpeg_fixture.hpp"

#include <cstdlib>

namespace kelvanto::testing {

std::string jpeg_of(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                    const JpegOptions& options) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.in_color_space = options.space;
    c.input_components = options.space == JCS_GRAYSCALE ? 1 : options.space == JCS_CMYK ? 4 : 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, options.quality, TRUE);
    if (options.full_chroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (options.progressive) jpeg_simple_progression(&c);
    if (!options.scans.empty()) {
        c.scan_info = options.scans.data();
        c.num_scans = static_cast<int>(options.scans.size());
    }
    c.arith_code = options.arithmetic ? TRUE : FALSE;
    c.restart_in_rows = static_cast<int>(options.restart_rows);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < height) {
        JSAMPROW row = const_cast<JSAMPROW>(&pixels[std::size_t{c.next_scanline} * width * c.input_components]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* row = &rgb[y * width * 3];
        for (std::uint64_t x = 0; x < width; ++x) {
            // A dark disc and a light band over a diagonal gradient.
            const std::int64_t dx = static_cast<std::int64_t>(x) - width / 3, dy = static_cast<std::int64_t>(y) - height / 2;
            const bool disc = dx * dx + dy * dy < static_cast<std::int64_t>(height * height / 16);
            const bool band = x * 10 / width == 7;
            const auto shade = static_cast<std::uint8_t>((x * 160 / width + y * 95 / height));
            row[x * 3 + 0] = disc ? 20 : band ? 240 : shade;
            row[x * 3 + 1] = disc ? 30 : band ? 235 : static_cast<std::uint8_t>(255 - shade);
            row[x * 3 + 2] = disc ? 90 : band ? 200 : static_cast<std::uint8_t>(shade / 2 + 60);
        }
    }
    return jpeg_of(rgb, width, height, {.quality = quality, .full_chroma = false, .scans = {}});
}

}  // namespace kelvanto::testing
