#pragma once
// The grey bitmap that pictures, raster barcodes and raster QR codes become,
// which the printer encoder and the preview both consume; the conversion of a
// decoded picture to it and the nearest-neighbour resize they share.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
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

// ---- Pictures made grey at the size they are shown, as they are decoded ----

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    auto operator<=>(const PixelSize&) const = default;
};

// The size a picture of the given size is wanted at, chosen once its header has
// been read: never larger than the picture in either direction.
using GreySizing = std::function<PixelSize(std::uint32_t width, std::uint32_t height)>;

using GreyResult = std::expected<GreyBitmap, std::string>;

// Builds the grey bitmap of a `target`-sized picture from the rows of a
// `source`-sized one as a decoder delivers them: exactly
// resize_nearest(to_grey_bitmap(source picture), target), without a full-size
// copy in either colour or grey, and with memory for the target alone. Only the
// rows and pixels that land in the target are converted; `wants` tells a
// decoder which rows those are.
class GreyRows {
public:
    GreyRows(PixelSize source, PixelSize target);

    // Whether row `y` of the source lands in the target.
    bool wants(std::uint32_t y) const;
    // Row `y` of the source: its pixels with `channels` interleaved samples
    // each, as in DecodedImage. A row that is not wanted is ignored.
    void put(std::uint32_t y, const std::uint8_t* row, unsigned channels);
    void put(std::uint32_t y, const std::uint16_t* row, unsigned channels);
    void put(std::uint32_t y, const float* row, unsigned channels);

    // The bitmap; rows never put are white.
    GreyBitmap take() &&;

private:
    template <typename Sample>
    void put_row(std::uint32_t y, const Sample* row, unsigned channels);
    // The first target row that samples source row y or one below it: the
    // rows of y are those from first_target_row(y) up to first_target_row(y + 1).
    std::uint64_t first_target_row(std::uint64_t y) const;

    PixelSize source_;
    GreyBitmap out_;
    std::vector<std::uint32_t> source_x_;  // for each target column
};

// A decoded picture at the size `sizing` chooses, grey.
GreyBitmap grey_at_size(const DecodedImage& image, const GreySizing& sizing);

}  // namespace kelvanto
