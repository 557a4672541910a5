#pragma once
// Native barcodes: symbols the printer draws itself from the data of its barcode
// command (GS k). What the printer accepts, how wide it draws a symbol, and which
// symbol that is, so that the printer output refuses what the printer would skip
// or misread and the preview shows the symbol the paper will carry.
//
// A printer that meets a byte outside the symbology's set ends the barcode there
// and reads the rest as commands (ESC p, the cash-drawer pulse, among them), so
// every character of the data is checked before a byte is sent. A symbol wider
// than the printable width is not shrunk: the printer skips it and only feeds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

// Dots per module: the encoder sends GS w 6.
inline constexpr std::uint32_t NATIVE_MODULE_DOTS = 6;
// Wide elements of Code 39, ITF and Codabar, in modules. Printers draw them two to
// three times as wide as the narrow ones; the widest is assumed, so that a symbol
// judged to fit does fit on every printer.
inline constexpr std::uint32_t NATIVE_WIDE_MODULES = 3;

// The command for data that the printer draws: the type byte m of GS k m n and
// the symbol's width in dots.
struct NativeBarcode {
    std::uint8_t type = 0;
    std::uint32_t dots = 0;
    bool operator==(const NativeBarcode&) const = default;
};

// Checks native data, exactly the bytes that would be sent, against the printer's
// rules on paper `paper_dots` wide. The first failure, in this order:
//   "CODE93 requires RASTER mode", "CODE11 requires RASTER mode"
//   "EAN13 requires 12-13 digits", "EAN8 requires 7-8 digits",
//   "UPC-A requires 11-12 digits", "UPC-E requires 6-8 digits",
//   "ITF requires even digit count"
//   "{SYMBOLOGY} data exceeds 255 bytes"
//   a character the symbology cannot encode (native_barcode_data_error)
//   "{SYMBOLOGY} is {w} dots wide; the paper holds {d}. Use RASTER or shorter data"
std::expected<NativeBarcode, std::string> native_barcode(Symbology symbology, std::string_view data,
                                                         std::uint16_t paper_dots);

// Why the printer cannot take `data` character by character, or empty:
//   EAN13, EAN8, UPC-A, UPC-E, ITF: digits; CODE39: 0-9, A-Z, space, - . $ / + %;
//   CODABAR: 0-9, - $ : / . +, A-D: "{SYMBOLOGY} cannot encode {c} (character {n})";
//   CODE128: see native_code128_values.
// {c} is a printable ASCII character in double quotes, anything else U+XXXX.
std::string native_barcode_data_error(Symbology symbology, std::string_view data);

// The width in dots of the symbol the printer draws for `data`, bars only (no
// quiet zone): modules x 6, wide elements at 3 modules. Data the printer refuses
// by its characters, and CODE93 and CODE11, give 0.
std::uint32_t native_barcode_dots(Symbology symbology, std::string_view data);

// Code 128 symbol values as the printer reads native data: the data starts with
// its code set, "{A", "{B" or "{C", which becomes the start symbol; "{A" "{B" "{C"
// later switch sets, "{S" shifts one character between A and B, "{1" to "{4" are
// FNC1 to FNC4, "{{" is a brace (code set B). Code set A holds ASCII 0 to 95,
// code set B 32 to 127, code set C one byte per digit pair (the byte's value, 0 to
// 99). Control characters are data only in code set A: in B and C they are refused.
// Errors:
//   "CODE128 data must start with its code set: {A, {B or {C"
//   "CODE128 code set {X} cannot encode {c} (character {n})"   a data byte or a code such as "{S"
//   "CODE128 has no code \"{x}\" (character {n}); a brace is written {{"
//   "CODE128 data ends in a lone \"{\""
//   "CODE128 code set {X} is selected already: \"{X}\" (character {n})"
std::expected<std::vector<std::uint8_t>, std::string> native_code128_values(std::string_view data);

}  // namespace kelvanto
