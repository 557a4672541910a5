#pragma once
// Raster barcodes and QR codes drawn by the program itself, as grey bitmaps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/grey_bitmap.hpp"
#include "template/blocks.hpp"

namespace kelvanto {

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

// A one-dimensional barcode, one pixel per module, `height` identical rows of
// 0 (bar) and 255 (space), from the first bar of the start pattern to the last
// bar of the stop pattern. The data are trimmed of white space first. Errors:
// Encode "Barcode data is empty", "UPC-E raster is not supported; use native UPC-E",
// "Barcode data length is invalid", "Barcode data is invalid", "Invalid checksum"
// (checked in that order); Image "Could not generate barcode data" when the
// bitmap cannot be made (height 0, or too large to allocate).
std::expected<GreyBitmap, RasterError> render_barcode_bitmap(Symbology symbology, std::string_view data,
                                                             std::uint32_t height);

// The bars a printer draws for native barcode data that native_barcode accepts,
// one pixel per module, `height` identical rows: Code 128 read with its code sets
// and function codes (native_code128_values), the others as their raster symbols
// of exactly these bytes (not trimmed). Errors: Encode with the refusal of
// native_code128_values, or with the raster generator's text for the others (UPC-E
// is never drawn: "UPC-E raster is not supported; use native UPC-E"); Image
// "Could not generate barcode data" as above.
std::expected<GreyBitmap, RasterError> render_native_barcode_bitmap(Symbology symbology, std::string_view data,
                                                                    std::uint32_t height);

// A QR Code (model 2) of exactly the given bytes at the given level, square,
// scale x scale pixels per module (0 counts as 1), 0 dark and 255 light, no
// quiet zone. A version is clamped to 1 to 40 and used exactly; without one the
// smallest fitting version is taken. Errors: Encode "data too long" when the
// data do not fit; Encode "invalid version" or "invalid character" for any
// other refusal of the encoder; Image "Could not generate QR bitmap" when the
// bitmap cannot be allocated.
std::expected<GreyBitmap, RasterError> render_qr_bitmap(std::string_view data, std::optional<std::uint8_t> version,
                                                        QrEcc level, std::uint8_t scale);

}  // namespace kelvanto
