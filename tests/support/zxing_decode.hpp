#pragma once
// Reads a barcode or QR code back from a grey bitmap with ZXing's reader.

#include <optional>
#include <string>

#include "raster.hpp"

namespace kelvanto::testing {

struct DecodedSymbol {
    std::string format;    // ZXing's name, e.g. "EAN-13", "QRCode"
    std::string text;
    std::string ec_level;  // QR error-correction level as ZXing reports it, else empty
};

// Adds a white quiet zone of `quiet` pixels around the bitmap before decoding,
// since symbols are drawn without one. None when nothing was found.
std::optional<DecodedSymbol> decode_symbol(const GreyBitmap& bitmap, unsigned quiet = 20);

}  // namespace kelvanto::testing
