/*
 * Draws barcodes and QR codes as grey bitmaps of 0 for dark and 255 for light. One-dimensional
 * symbols become a vector of modules (encode_barcode_modules, or code128_symbol_modules for native
 * Code 128), which draw_bars turns into identical rows. QR symbols come from zint, or from
 * qrcodegen for empty data, and draw_qr scales each module to a square of pixels. Every bitmap is
 * allocated through blank_bitmap, so size overflow and allocation failure come back as an Image
 * error rather than as an exception.
 */
#include "render/raster.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <qrcodegen/qrcodegen.hpp>
#include <zint.h>

#include "base/debug_format.hpp"
#include "base/utf8.hpp"
#include "render/barcode_1d.hpp"
#include "render/native_barcode.hpp"

namespace kelvanto {
namespace {

raster_error::Encode encode_error(BarcodeEncodeError e) {
    switch (e) {
        case BarcodeEncodeError::InvalidData: return {"Barcode data is invalid"};
        case BarcodeEncodeError::InvalidLength: return {"Barcode data length is invalid"};
        case BarcodeEncodeError::InvalidChecksum: return {"Invalid checksum"};
        // Unsupported leaves the switch and reaches the UPC-E text below; it is the only case that
        // returns that text.
        case BarcodeEncodeError::Unsupported: break;
    }
    return {"UPC-E raster is not supported; use native UPC-E"};
}

// A white bitmap of the given size, or nothing when it is empty or cannot be allocated.
std::optional<GreyBitmap> blank_bitmap(std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    // The sides are refused when either exceeds the 32-bit fields of GreyBitmap or when their
    // product would overflow size_t, which is checked by division before multiplying.
    if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max() ||
        width > std::numeric_limits<std::size_t>::max() / height) {
        return std::nullopt;
    }
    GreyBitmap bitmap;
    // Allocation failures are caught, so an oversized request becomes an empty result instead of
    // an exception.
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

// `height` identical rows of the modules: 0 for a bar, 255 for a space.
std::expected<GreyBitmap, RasterError> draw_bars(const std::vector<std::uint8_t>& modules, std::uint32_t height) {
    auto bitmap = blank_bitmap(modules.size(), height);
    // This is reached for height 0 or an empty module list, as well as for allocation failure.
    if (!bitmap) return std::unexpected(raster_error::Image{"Could not generate barcode data"});
    auto first_row = bitmap->pixels.begin();
    std::transform(modules.begin(), modules.end(), first_row, [](std::uint8_t bar) -> std::uint8_t { return bar ? 0 : 255; });
    for (std::uint32_t row = 1; row < height; ++row) {
        std::copy_n(first_row, bitmap->width, first_row + static_cast<std::ptrdiff_t>(std::size_t{row} * bitmap->width));
    }
    return std::move(*bitmap);
}

// Lets unique_ptr release the zint symbol on every return path of render_qr_bitmap, the early
// error returns included.
struct ZintDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using ZintSymbol = std::unique_ptr<zint_symbol, ZintDeleter>;

bool zint_module(const zint_symbol& s, int row, int column) {
    // Each row of encoded_data packs eight modules per byte, least significant bit first: column
    // 10 is bit 2 of byte 1.
    return ((s.encoded_data[row][column >> 3] >> (column & 7)) & 1) != 0;
}

// Draws a square symbol of `modules` per side, each module scale x scale pixels.
template <typename IsDark>
std::expected<GreyBitmap, RasterError> draw_qr(int modules, std::uint8_t scale, IsDark is_dark) {
    // A scale of 0 draws one pixel per module. Example: 21 modules at scale 4 give an 84 × 84
    // bitmap.
    const std::size_t px = std::max<std::size_t>(scale, 1);
    auto bitmap = blank_bitmap(static_cast<std::size_t>(modules) * px, static_cast<std::size_t>(modules) * px);
    if (!bitmap) return std::unexpected(raster_error::Image{"Could not generate QR bitmap"});
    const std::size_t side = bitmap->width;
    for (int r = 0; r < modules; ++r) {
        auto row = bitmap->pixels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(r) * px * side);
        for (int c = 0; c < modules; ++c) {
            // Dark modules are filled only in the first pixel row of each band; the copy below
            // repeats that row px − 1 times, which turns each module into a square.
            if (is_dark(r, c)) std::fill_n(row + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(c) * px), px, 0);
        }
        for (std::size_t k = 1; k < px; ++k) std::copy_n(row, side, row + static_cast<std::ptrdiff_t>(k * side));
    }
    return std::move(*bitmap);
}

// zint refuses empty input, which the standard allows; qrcodegen draws that symbol.
std::expected<GreyBitmap, RasterError> empty_qr(std::optional<std::uint8_t> version, QrEcc level, std::uint8_t scale) {
    static constexpr qrcodegen::QrCode::Ecc levels[] = {qrcodegen::QrCode::Ecc::LOW, qrcodegen::QrCode::Ecc::MEDIUM,
                                                        qrcodegen::QrCode::Ecc::QUARTILE, qrcodegen::QrCode::Ecc::HIGH};
    // Without a version, version 1 is used, since empty data fit every version.
    const int v = version ? std::clamp<int>(*version, 1, 40) : 1;
    try {
        // The version range is pinned to v..v, mask -1 lets qrcodegen choose the mask, and false
        // keeps the error-correction level as given instead of raising it.
        const auto code = qrcodegen::QrCode::encodeSegments({}, levels[static_cast<std::size_t>(level)], v, v, -1, false);
        // getModule takes x and then y, so column and row are swapped here.
        return draw_qr(code.getSize(), scale, [&](int r, int c) { return code.getModule(c, r); });
    } catch (const std::exception&) {
        return std::unexpected(raster_error::Encode{"data too long"});
    }
}

}  // namespace

std::string debug_string(const RasterError& e) {
    if (const auto* enc = std::get_if<raster_error::Encode>(&e)) return debug_case("Encode", enc->text);
    // With only two alternatives, anything that is not Encode is Image, so std::get cannot throw
    // here.
    return debug_case("Image", std::get<raster_error::Image>(e).text);
}

std::expected<GreyBitmap, RasterError> render_barcode_bitmap(Symbology symbology, std::string_view data,
                                                             std::uint32_t height) {
    const std::string_view trimmed = utf8::trim(data);
    // Data made only of white space count as empty.
    if (trimmed.empty()) return std::unexpected(raster_error::Encode{"Barcode data is empty"});
    auto modules = encode_barcode_modules(symbology, trimmed);
    if (!modules) return std::unexpected(encode_error(modules.error()));
    return draw_bars(*modules, height);
}

std::expected<GreyBitmap, RasterError> render_native_barcode_bitmap(Symbology symbology, std::string_view data,
                                                                    std::uint32_t height) {
    if (symbology != Symbology::Code128) {
        // UPC-E is refused before any encoding, so its data are never looked at.
        if (symbology == Symbology::UpcE) return std::unexpected(encode_error(BarcodeEncodeError::Unsupported));
        auto modules = encode_barcode_modules(symbology, data);
        if (!modules) return std::unexpected(encode_error(modules.error()));
        return draw_bars(*modules, height);
    }
    // Code 128 goes through native_code128_values, which reads code-set and function codes, and
    // then code128_symbol_modules; the other symbologies use the untrimmed bytes directly.
    const auto values = native_code128_values(data);
    if (!values) return std::unexpected(raster_error::Encode{values.error()});
    return draw_bars(code128_symbol_modules(*values), height);
}

// The symbol comes from zint: measured about ten times faster than
// qrcodegen here, and the QR is drawn on the print path and in every preview frame.
std::expected<GreyBitmap, RasterError> render_qr_bitmap(std::string_view data, std::optional<std::uint8_t> version,
                                                        QrEcc level, std::uint8_t scale) {
    if (data.empty()) return empty_qr(version, level, scale);
    ZintSymbol symbol(ZBarcode_Create());
    if (!symbol) return std::unexpected(raster_error::Image{"Could not generate QR bitmap"});
    symbol->symbology = BARCODE_QRCODE;
    symbol->input_mode = DATA_MODE;  // the bytes as given: no conversion, no ECI
    symbol->option_1 = static_cast<int>(level) + 1;  // 1 to 4 = L, M, Q, H, kept as given
    if (version) symbol->option_2 = std::clamp<int>(*version, 1, 40);  // exact; 0 lets zint pick the smallest
    // ZBarcode_Encode takes the length as an int, so longer data are refused before the cast.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(raster_error::Encode{"data too long"});
    }
    const int status = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size()));
    // zint statuses below ZINT_ERROR are warnings, and the symbol is still used.
    if (status >= ZINT_ERROR) {
        if (status == ZINT_ERROR_TOO_LONG) return std::unexpected(raster_error::Encode{"data too long"});
        if (status == ZINT_ERROR_INVALID_OPTION) return std::unexpected(raster_error::Encode{"invalid version"});
        return std::unexpected(raster_error::Encode{"invalid character"});
    }

    // A QR symbol is square; any other shape is reported as a drawing failure instead of being
    // passed to draw_qr, which takes one side for both rows and width.
    if (symbol->rows != symbol->width) return std::unexpected(raster_error::Image{"Could not generate QR bitmap"});
    const zint_symbol& done = *symbol;
    // The lambda reads through a const reference to the symbol, which stays alive until draw_qr
    // returns.
    return draw_qr(symbol->width, scale, [&](int r, int c) { return zint_module(done, r, c); });
}

}  // namespace kelvanto
