#pragma once
// Reads a barcode or QR code back from a grey bitmap with ZXing's reader.

// Text and level as std::string rather than the older wide-string forms; every
// file that includes ZXing must see the same choice.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <optional>
#include <string>

#include "render/raster.hpp"

namespace kelvanto::testing {

// Reads the bitmap enlarged `scale` times inside a white margin of `margin` bitmap
// pixels: decoders want a quiet zone, which the symbols lack. Codabar is returned
// with its start and stop characters.
ZXing::Result read_symbol(const GreyBitmap& bitmap, ZXing::BarcodeFormats formats, int scale, int margin);

struct DecodedSymbol {
    std::string format;    // ZXing's name, e.g. "EAN-13", "QRCode"
    std::string text;      // the raw bytes
    std::string ec_level;  // QR error-correction level as ZXing reports it, else empty
};

// Any format, at its own size inside a margin of `quiet` pixels; a symbol of fewer
// than 40 rows is repeated to 40 first. None when nothing was found.
std::optional<DecodedSymbol> decode_symbol(const GreyBitmap& bitmap, unsigned quiet = 20);

}  // namespace kelvanto::testing
