#pragma once
// The grey bitmap that pictures, raster barcodes and raster QR codes become,
// which the printer encoder and the preview both consume; the conversion of a
// decoded picture to it and the nearest-neighbour resize they share.

#include <cstdint>
#include <vector>

#include "image/image_formats.hpp"

namespace kelvanto {

// 8 bits per pixel, 0 black to 255 white, row by row from the top.
struct GreyBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height bytes
    bool operator==(const GreyBitmap&) const = default;
};

// 8-bit grey by luminance (Rec. 709 weights), no dithering. Transparent and
// translucent pixels are first composited onto white paper by their alpha, so
// hidden colour under transparency never prints. Floating-point samples are
// clamped to 0..1.
GreyBitmap to_grey_bitmap(const DecodedImage& image);

// Nearest-neighbour resize to width x height (each target pixel takes the source
// pixel under its centre). A source without pixels gives a white bitmap.
GreyBitmap resize_nearest(const GreyBitmap& bitmap, std::uint32_t width, std::uint32_t height);

}  // namespace kelvanto
