/*
 * Maps each symbology to the name used in parse messages, marks the two that exist only as raster
 * barcodes, and formats a ParseError as line, column and message.
 */
#include "template/blocks.hpp"

namespace kelvanto {

std::string_view symbology_display_name(Symbology s) {
    switch (s) {
        case Symbology::Code128: return "CODE128";
        case Symbology::Ean13: return "EAN13";
        case Symbology::Ean8: return "EAN8";
        case Symbology::Code39: return "CODE39";
        case Symbology::Code93: return "CODE93";
        case Symbology::UpcA: return "UPC-A";
        case Symbology::UpcE: return "UPC-E";
        case Symbology::Itf: return "ITF";
        case Symbology::Codabar: return "CODABAR";
        case Symbology::Code11: return "CODE11";
    }
    // Reached only for a value outside the listed enumerators, which then reads as Code128.
    return "CODE128";
}

bool symbology_is_raster_only(Symbology s) {
    return s == Symbology::Code93 || s == Symbology::Code11;
}

std::string to_string(const ParseError& e) {
    return "line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": " + e.message;
}

}  // namespace kelvanto
