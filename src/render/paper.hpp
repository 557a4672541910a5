#pragma once
// The paper's geometry and the layout rules that the printer output and the
// on-screen preview share, so that both break lines and size pictures alike:
// the line width, the heading width, a picture fitted to the paper, and a
// raster barcode stretched across it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "render/raster.hpp"
#include "template/blocks.hpp"
#include "template/document.hpp"

namespace kelvanto {

inline constexpr float NARROW_PAPER_MAX_MM = 58.0f;
inline constexpr std::uint32_t DOTS_PER_COLUMN = 12;
// Widest line that rendering accepts: printable dots are a 16-bit number of
// 12-dot columns, so no printer line can be wider.
inline constexpr std::size_t MAX_LINE_COLUMNS = 5461;

// Characters per printed line: chars_per_line when set (0 counts as 1), else 32 up
// to 58 mm paper and 48 above (or when the width is not a number).
std::size_t line_columns(const PosMetadata& metadata);
// Printable width in dots: line_columns x 12, as a 16-bit value.
std::uint16_t printable_dots(const PosMetadata& metadata);
// Dashes of a Rule line: chars_per_line exactly as set (0 included), else 32 or 48.
std::size_t rule_columns(const PosMetadata& metadata);
// Why rendering refuses the document's line width, checked before anything is laid
// out: "chars_per_line {n} exceeds the limit of 5461 characters". Nothing when
// the width is within MAX_LINE_COLUMNS.
std::optional<std::string> line_width_error(const PosMetadata& metadata);

// Characters per line of a heading on a line of `columns`: level 1 prints double
// width, so half as many (at least 1); level 2 the whole line.
std::size_t heading_columns(std::uint8_t level, std::size_t columns);

// The size a picture of w x h pixels takes on paper `dots` wide: the target width
// (Percent of the printable width, Dots, or Natural = the printable width), never
// wider than the picture itself and at least 1; the height keeps the aspect ratio
// (computed in 32-bit floating point, at least 1, exactly h when the width is kept).
// Pictures are never enlarged.
struct RasterSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const RasterSize&) const = default;
};
RasterSize fitted_size(std::uint16_t dots, std::uint32_t w, std::uint32_t h, const ImageWidth& width);
// The same for the document's printable width.
RasterSize raster_output_size(const PosMetadata& metadata, std::uint32_t w, std::uint32_t h, const ImageWidth& width);

// How a picture is sized on paper `dots` wide, for decoding it straight to that
// size (load_grey_image_source): fitted_size, and a picture without pixels kept
// as it is, as fit_to_paper keeps it.
GreySizing paper_sizing(std::uint16_t dots, const ImageWidth& width);

// A picture or QR code at its printed size on paper `dots` wide: resized (nearest
// neighbour) to fitted_size. Unchanged when either side is 0 or the size is kept.
GreyBitmap fit_to_paper(const GreyBitmap& bitmap, std::uint16_t dots, const ImageWidth& width);

// A raster barcode spans the printable width: a bitmap of another width is
// resized to `dots` wide at its own height (nearest neighbour), narrower ones
// stretched and wider ones squeezed. Unchanged when `dots` or either side is 0.
GreyBitmap stretch_to_paper(GreyBitmap bitmap, std::uint16_t dots);

// A bitmap of `rows` copies of the first row of `bars`: every row of a barcode is
// the same, so one row is drawn and scaled and then repeated, and long data never
// needs a full-height bitmap at its own width.
GreyBitmap repeat_rows(GreyBitmap bars, std::uint32_t rows);

}  // namespace kelvanto
