/*
 * Derives the printed line width, in columns and in dots, from a document's metadata, and sizes
 * pictures and barcodes to that width. fitted_size is the one sizing rule: raster_output_size,
 * paper_sizing and fit_to_paper all go through it, so a size worked out before decoding agrees
 * with the size a bitmap is later resized to. stretch_to_paper and repeat_rows serve raster
 * barcodes, whose single scaled row is repeated to full height.
 */
#include "render/paper.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "image/image_source.hpp"

namespace kelvanto {

std::size_t line_columns(const PosMetadata& metadata) {
    // A set width of 0 is raised to 1 here, so printable_dots never comes out 0 from a set value;
    // rule_columns keeps the 0 as it is.
    if (metadata.chars_per_line) return std::max<std::size_t>(1, *metadata.chars_per_line);
    return metadata.page_width_mm <= NARROW_PAPER_MAX_MM ? 32 : 48;  // false for NaN: 48
}

std::uint16_t printable_dots(const PosMetadata& metadata) {
    // Example: 48 columns give 576 dots and 32 give 384; up to MAX_LINE_COLUMNS the product is at
    // most 5461 × 12 = 65532, which fits the 16-bit result.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(line_columns(metadata)) * DOTS_PER_COLUMN);
}

std::size_t rule_columns(const PosMetadata& metadata) {
    if (metadata.chars_per_line) return *metadata.chars_per_line;
    return metadata.page_width_mm <= NARROW_PAPER_MAX_MM ? 32 : 48;
}

std::optional<std::string> line_width_error(const PosMetadata& metadata) {
    if (!metadata.chars_per_line || *metadata.chars_per_line <= MAX_LINE_COLUMNS) return std::nullopt;
    return "chars_per_line " + std::to_string(*metadata.chars_per_line) + " exceeds the limit of " +
           std::to_string(MAX_LINE_COLUMNS) + " characters";
}

std::size_t heading_columns(std::uint8_t level, std::size_t columns) {
    return level == 1 ? std::max<std::size_t>(1, columns / 2) : columns;
}

RasterSize fitted_size(std::uint16_t dots, std::uint32_t w, std::uint32_t h, const ImageWidth& width) {
    std::uint32_t target = dots;
    if (const auto* p = std::get_if<image_width::Percent>(&width)) {
        // Percent is worked out in 32-bit integers and rounds down: 50 percent of 576 dots gives
        // 288.
        target = static_cast<std::uint32_t>(p->value) * dots / 100;
    } else if (const auto* d = std::get_if<image_width::Dots>(&width)) {
        target = d->value;
    }
    RasterSize size;
    // A target of 0 (Percent 0 or Dots 0) still gives width 1.
    size.width = std::max<std::uint32_t>(1, std::min(w, target));
    if (size.width == w) {
        size.height = h;
    } else {
        // Example: an 800 × 600 picture with a target of 400 gives ratio 0.5 and height 300;
        // truncation rounds down, and a very flat picture is kept at height 1.
        const float ratio = static_cast<float>(size.width) / static_cast<float>(w);
        const float scaled = ratio * static_cast<float>(h);
        size.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::trunc(scaled)));
    }
    return size;
}

RasterSize raster_output_size(const PosMetadata& metadata, std::uint32_t w, std::uint32_t h, const ImageWidth& width) {
    return fitted_size(printable_dots(metadata), w, h, width);
}

GreySizing paper_sizing(std::uint16_t dots, const ImageWidth& width) {
    return [dots, width](std::uint32_t w, std::uint32_t h) {
        // Sides of 0 pass through unchanged, because fitted_size would turn them into 1.
        if (w == 0 || h == 0) return PixelSize{w, h};
        const RasterSize size = fitted_size(dots, w, h, width);
        return PixelSize{size.width, size.height};
    };
}

GreyBitmap fit_to_paper(const GreyBitmap& bitmap, std::uint16_t dots, const ImageWidth& width) {
    if (bitmap.width == 0 || bitmap.height == 0) return bitmap;
    const auto size = fitted_size(dots, bitmap.width, bitmap.height, width);
    if (size.width == bitmap.width && size.height == bitmap.height) return bitmap;
    return resize_nearest(bitmap, size.width, size.height);
}

GreyBitmap stretch_to_paper(GreyBitmap bitmap, std::uint16_t dots) {
    if (dots == 0 || bitmap.width == 0 || bitmap.height == 0 || bitmap.width == dots) return bitmap;
    return resize_nearest(bitmap, dots, bitmap.height);
}

GreyBitmap repeat_rows(GreyBitmap bars, std::uint32_t rows) {
    const std::size_t row = bars.width;
    if (bars.height == 0) bars.pixels.assign(row, 255);  // no first row to copy: white
    bars.height = rows;
    // With rows 0 the pixels shrink to nothing, and with width 0 every copy below is empty.
    bars.pixels.resize(row * rows);
    for (std::size_t y = 1; y < rows; ++y) {
        std::copy_n(bars.pixels.begin(), row, bars.pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
    }
    return bars;
}

}  // namespace kelvanto
