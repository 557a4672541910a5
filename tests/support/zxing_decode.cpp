/*
 * Reads a barcode back from a grey bitmap for tests. read_symbol copies the bitmap, enlarged and
 * framed in white, into a one-byte-per-pixel luminance buffer and hands it to ZXing's ReadBarcode.
 * decode_symbol first repeats a short bitmap's rows to reach 40, then calls read_symbol at scale 1
 * with an empty format set. From a valid result it copies the format name, the raw bytes and the
 * error-correction level.
 */
#include "support/zxing_decode.hpp"

#include <algorithm>
#include <vector>

namespace kelvanto::testing {

ZXing::Result read_symbol(const GreyBitmap& b, ZXing::BarcodeFormats formats, int scale, int margin) {
    // The margin is added on both sides before scaling: a 10-pixel-wide bitmap with margin 2 and
    // scale 3 gives (10 + 4) * 3 = 42 columns, and pixels that map into the margin keep the white
    // 255 fill.
    const int w = (static_cast<int>(b.width) + 2 * margin) * scale;
    const int h = (static_cast<int>(b.height) + 2 * margin) * scale;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < h; ++y) {
        const int sy = y / scale - margin;
        if (sy < 0 || sy >= static_cast<int>(b.height)) continue;
        for (int x = 0; x < w; ++x) {
            const int sx = x / scale - margin;
            if (sx < 0 || sx >= static_cast<int>(b.width)) continue;
            image[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
                b.pixels[static_cast<std::size_t>(sy) * b.width + static_cast<std::size_t>(sx)];
        }
    }
    const auto hints = ZXing::DecodeHints().setFormats(formats).setTryHarder(true).setReturnCodabarStartEnd(true);
    return ZXing::ReadBarcode(ZXing::ImageView(image.data(), w, h, ZXing::ImageFormat::Lum), hints);
}

std::optional<DecodedSymbol> decode_symbol(const GreyBitmap& bitmap, unsigned quiet) {
    if (bitmap.width == 0 || bitmap.height == 0) return std::nullopt;
    // One-dimensional symbols are a single row repeated; give them some height.
    constexpr std::uint32_t min_height = 40;
    GreyBitmap tall = bitmap;
    if (bitmap.height < min_height) {
        tall.height = min_height;
        tall.pixels.resize(static_cast<std::size_t>(bitmap.width) * min_height);
        for (std::uint32_t y = bitmap.height; y < min_height; ++y) {
            // Rows are copied cyclically, so a 3-row bitmap continues 0, 1, 2, 0, 1, 2 from row 3
            // onward; rows below the original height are already in place from the copy into tall.
            std::copy_n(&bitmap.pixels[static_cast<std::size_t>(y % bitmap.height) * bitmap.width], bitmap.width,
                        &tall.pixels[static_cast<std::size_t>(y) * bitmap.width]);
        }
    }
    const auto result = read_symbol(tall, ZXing::BarcodeFormats{}, 1, static_cast<int>(quiet));
    if (!result.isValid()) return std::nullopt;
    const auto& bytes = result.bytes();
    return DecodedSymbol{ZXing::ToString(result.format()), std::string(bytes.begin(), bytes.end()), result.ecLevel()};
}

}  // namespace kelvanto::testing
