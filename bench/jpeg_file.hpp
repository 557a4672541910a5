#pragma once
// Colour JPEG files written with libjpeg for the benchmarks that print or
// preview pictures: `fill_row(y, row)` sets the RGB samples of row y.

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace kelvanto::bench {

template <typename FillRow>
bool write_jpeg_file(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int quality, FillRow fill_row) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, file.get());
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t{w} * 3);
    while (c.next_scanline < h) {
        fill_row(c.next_scanline, row.data());
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

}  // namespace kelvanto::bench
