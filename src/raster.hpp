#pragma once
// Raster barcodes and QR codes drawn by the program itself, and the grey bitmap
// shared by the raster generators, the image path, the encoder and the preview.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelvanto {

// 8 bits per pixel, 0 black to 255 white, row by row from the top.
struct GreyBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height bytes
    bool operator==(const GreyBitmap&) const = default;
};

namespace raster_error {
struct Encode {  // the generator refused the data
    std::string text;
    bool operator==(const Encode&) const = default;
};
struct Image {  // turning the generated symbol into a bitmap failed
    std::string text;
    bool operator==(const Image&) const = default;
};
}  // namespace raster_error

using RasterError = std::variant<raster_error::Encode, raster_error::Image>;

// Encode("...") or Image("...").
std::string debug_string(const RasterError& e);

}  // namespace kelvanto
