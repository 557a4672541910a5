/*
 * Turns barcode and QR data into GreyBitmap rasters. Linear codes take their modules from
 * encode_barcode_modules and draw one pixel column per module down the requested height; QR codes
 * are encoded by zint and scaled into square pixel blocks. Both allocate through blank_bitmap, so
 * an empty or unallocatable size becomes an Image error, while refused data becomes an Encode
 * error with fixed text.
 */
#include "raster.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <zint.h>

#include "barcode_1d.hpp"
#include "debug_format.hpp"
#include "utf8.hpp"

namespace kelvanto {
namespace {

raster_error::Encode encode_error(BarcodeEncodeError e) {
    switch (e) {
        case BarcodeEncodeError::InvalidData: return {"Barcode data is invalid"};
        case BarcodeEncodeError::InvalidLength: return {"Barcode data length is invalid"};
        case BarcodeEncodeError::InvalidChecksum: return {"Invalid checksum"};
        case BarcodeEncodeError::Unsupported: break;
    }
    // Reached for Unsupported, which encode_barcode_modules returns for UPC-E.
    return {"UPC-E raster is not supported; use native UPC-E"};
}

// A white bitmap of the given size, or nothing when it is empty or cannot be allocated.
std::optional<GreyBitmap> blank_bitmap(std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    // The size must fit the uint32 fields, and width * height must fit size_t rather than wrap to
    // a smaller allocation.
    if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max() ||
        width > std::numeric_limits<std::size_t>::max() / height) {
        return std::nullopt;
    }
    GreyBitmap bitmap;
    // Allocation failure becomes nullopt instead of an exception.
    try {
        bitmap.pixels.assign(width * height, 255);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    bitmap.width = static_cast<std::uint32_t>(width);
    bitmap.height = static_cast<std::uint32_t>(height);
    return bitmap;
}

struct ZintDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using ZintSymbol = std::unique_ptr<zint_symbol, ZintDeleter>;

// Rows pack eight modules a byte, lowest bit first: column 10 is bit 2 of byte 1.
bool zint_module(const zint_symbol& s, int row, int column) {
    return ((s.encoded_data[row][column >> 3] >> (column & 7)) & 1) != 0;
}

}  // namespace

std::string debug_string(const RasterError& e) {
    if (const auto* enc = std::get_if<raster_error::Encode>(&e)) return debug_case("Encode", enc->text);
    return debug_case("Image", std::get<raster_error::Image>(e).text);
}

std::expected<GreyBitmap, RasterError> render_barcode_bitmap(Symbology symbology, std::string_view data,
                                                             std::uint32_t height) {
    // Data that trims to nothing is refused before any encoder runs.
    const std::string_view trimmed = utf8::trim(data);
    if (trimmed.empty()) return std::unexpected(raster_error::Encode{"Barcode data is empty"});
    auto modules = encode_barcode_modules(symbology, trimmed);
    if (!modules) return std::unexpected(encode_error(modules.error()));

    // One pixel per module, e.g. 95 wide for EAN-13; a zero height also ends as an Image error.
    auto bitmap = blank_bitmap(modules->size(), height);
    if (!bitmap) return std::unexpected(raster_error::Image{"Could not generate barcode data"});
    auto first_row = bitmap->pixels.begin();
    // Only the first row is drawn; each later row copies it.
    std::transform(modules->begin(), modules->end(), first_row, [](std::uint8_t bar) -> std::uint8_t { return bar ? 0 : 255; });
    for (std::uint32_t row = 1; row < height; ++row) {
        std::copy_n(first_row, bitmap->width, first_row + static_cast<std::ptrdiff_t>(std::size_t{row} * bitmap->width));
    }
    return std::move(*bitmap);
}

// The symbol comes from zint: measured about ten times faster than
// qrcodegen here, and the QR is drawn on the print path and in every preview frame.
std::expected<GreyBitmap, RasterError> render_qr_bitmap(std::string_view data, std::optional<std::uint8_t> version,
                                                        QrEcc level, std::uint8_t scale) {
    ZintSymbol symbol(ZBarcode_Create());
    if (!symbol) return std::unexpected(raster_error::Image{"Could not generate QR bitmap"});
    symbol->symbology = BARCODE_QRCODE;
    symbol->input_mode = DATA_MODE;  // the bytes as given: no conversion, no ECI
    symbol->option_1 = static_cast<int>(level) + 1;  // 1 to 4 = L, M, Q, H, kept as given
    if (version) symbol->option_2 = std::clamp<int>(*version, 1, 40);  // exact; 0 lets zint pick the smallest
    // ZBarcode_Encode takes an int length; the deleter frees the symbol on this return too.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(raster_error::Encode{"data too long"});
    }
    const int status = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size()));
    // Statuses below ZINT_ERROR are warnings and still draw; errors other than the two named ones
    // are reported as an invalid character.
    if (status >= ZINT_ERROR) {
        if (status == ZINT_ERROR_TOO_LONG) return std::unexpected(raster_error::Encode{"data too long"});
        if (status == ZINT_ERROR_INVALID_OPTION) return std::unexpected(raster_error::Encode{"invalid version"});
        return std::unexpected(raster_error::Encode{"invalid character"});
    }

    const int modules = symbol->width;
    // Scale 0 draws as 1; version 1, 21 modules, at scale 4 gives 84 by 84 pixels.
    const std::size_t px = std::max<std::size_t>(scale, 1);
    auto bitmap = blank_bitmap(static_cast<std::size_t>(modules) * px, static_cast<std::size_t>(symbol->rows) * px);
    // The loops use one count for rows and columns, so a non-square symbol is refused.
    if (!bitmap || symbol->rows != modules) return std::unexpected(raster_error::Image{"Could not generate QR bitmap"});
    const std::size_t side = bitmap->width;
    for (int r = 0; r < modules; ++r) {
        // Each module row is drawn into the top pixel row of its band, then copied into the other
        // px - 1 rows.
        auto row = bitmap->pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * px * side);
        for (int c = 0; c < modules; ++c) {
            if (zint_module(*symbol, r, c)) std::fill_n(row + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(c) * px), px, 0);
        }
        for (std::size_t k = 1; k < px; ++k) std::copy_n(row, side, row + static_cast<std::ptrdiff_t>(k * side));
    }
    return std::move(*bitmap);
}

}  // namespace kelvanto
