#include "support/zxing_decode.hpp"

// Text and level as std::string rather than the older wide-string forms.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace kelvanto::testing {

std::optional<DecodedSymbol> decode_symbol(const GreyBitmap& bitmap, unsigned quiet) {
    if (bitmap.width == 0 || bitmap.height == 0) return std::nullopt;
    // One-dimensional symbols are a single row repeated; give them some height.
    const unsigned min_height = 40;
    const unsigned h = std::max(bitmap.height, min_height);
    const unsigned w = bitmap.width + 2 * quiet;
    const unsigned total_h = h + 2 * quiet;
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(w) * total_h, 255);
    for (unsigned y = 0; y < h; ++y) {
        const unsigned src_y = bitmap.height >= min_height ? y : y % bitmap.height;
        for (unsigned x = 0; x < bitmap.width; ++x) {
            padded[static_cast<std::size_t>(y + quiet) * w + x + quiet] =
                bitmap.pixels[static_cast<std::size_t>(src_y) * bitmap.width + x];
        }
    }
    ZXing::DecodeHints hints;
    hints.setTryHarder(true);
    hints.setTryRotate(false);
    const ZXing::ImageView view(padded.data(), static_cast<int>(w), static_cast<int>(total_h), ZXing::ImageFormat::Lum);
    const auto result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return std::nullopt;
    DecodedSymbol out;
    out.format = ZXing::ToString(result.format());
    const auto& bytes = result.bytes();
    out.text.assign(bytes.begin(), bytes.end());
    out.ec_level = result.ecLevel();
    return out;
}

}  // namespace kelvanto::testing
