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
// So a barcode too wide at 6 dots per module is sent with narrower modules (down
// to 2), and what does not fit even so, barcode or QR code, is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

// Dots per module of a native barcode: 6 (GS w 6) when the symbol fits the paper
// so, else the widest of 5 down to 2 at which it fits (GS w n is sent before the
// barcode). A symbol that does not fit even at 2 is refused.
inline constexpr std::uint32_t NATIVE_MODULE_DOTS = 6;
inline constexpr std::uint32_t NATIVE_MIN_MODULE_DOTS = 2;
// Wide elements of Code 39, ITF and Codabar, in modules. Printers draw them two to
// three times as wide as the narrow ones; the widest is assumed, so that a symbol
// judged to fit does fit on every printer.
inline constexpr std::uint32_t NATIVE_WIDE_MODULES = 3;

// The command for data that the printer draws: the type byte m of GS k m n, the
// module width n of GS w n, and the symbol's width in dots at that module width.
struct NativeBarcode {
    std::uint8_t type = 0;
    std::uint8_t module_dots = NATIVE_MODULE_DOTS;
    std::uint32_t dots = 0;
    bool operator==(const NativeBarcode&) const = default;
};

// Checks native data, exactly the bytes that would be sent, against the printer's
// rules on paper `paper_dots` wide, and chooses the module width. The first
// failure, in this order:
//   "CODE93 requires RASTER mode", "CODE11 requires RASTER mode"
//   "EAN13 requires 12-13 digits", "EAN8 requires 7-8 digits",
//   "UPC-A requires 11-12 digits", "UPC-E requires 6-8 digits",
//   "ITF requires even digit count"
//   "CODE39 data is empty", "CODABAR data is empty"    (the command needs a byte)
//   "{SYMBOLOGY} data exceeds 255 bytes"
//   a character the symbology cannot encode (native_barcode_data_error)
//   "{SYMBOLOGY} check digit should be {d}, not {g}"   EAN13, EAN8, UPC-A given with
//                                                      their check digit (the printer
//                                                      adds it when it is left out);
//                                                      UPC-E of 8 digits (number system,
//                                                      six digits, check digit), checked
//                                                      as the UPC-A number it stands for
//   "{SYMBOLOGY} is {w} dots wide at 2 dots per module; the paper holds {d}. Use RASTER or shorter data"
std::expected<NativeBarcode, std::string> native_barcode(Symbology symbology, std::string_view data,
                                                         std::uint16_t paper_dots);

// Why the printer cannot take `data` character by character, or empty:
//   EAN13, EAN8, UPC-A, UPC-E, ITF: digits; CODE39: 0-9, A-Z, space, - . $ / + %;
//   CODABAR: 0-9, - $ : / . +, A-D: "{SYMBOLOGY} cannot encode {c} (character {n})";
//   CODE128: see native_code128_values.
// {c} is a printable ASCII character in double quotes, anything else U+XXXX.
std::string native_barcode_data_error(Symbology symbology, std::string_view data);

// The width in modules of the symbol the printer draws for `data`, bars only (no
// quiet zone), wide elements at NATIVE_WIDE_MODULES. Data the printer refuses by
// its characters, and CODE93 and CODE11, give 0.
std::uint32_t native_barcode_modules(Symbology symbology, std::string_view data);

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

// ---- Native QR codes (GS ( k, model 2)

// The printer chooses the version of a native QR code itself: the smallest that
// holds the data in byte mode at the level asked for. The data are stored as
// bytes, and a printer that packs digits or capitals tighter draws a symbol no
// larger, so a symbol judged to fit does fit. Its side is 17 + 4 x version
// modules of `size` dots each (the quiet zone around it is not counted).
struct NativeQr {
    std::uint8_t version = 0;  // 1 to 40
    std::uint32_t dots = 0;    // width and height of the symbol
    bool operator==(const NativeQr&) const = default;
};

// The most bytes a QR code of `version` (1 to 40) holds in byte mode at `level`
// (ISO/IEC 18004): from 17 (version 1, L) to 2,953 (version 40, L).
std::size_t qr_byte_capacity(std::uint8_t version, QrEcc level);

// Checks a native QR code of `data` at `level` with `size` dots per module on
// paper `paper_dots` wide. Errors, in this order:
//   "QR data of {n} bytes exceeds the {max} bytes a QR code holds at level {L}"
//   "QR code is {w} dots wide (version {v} at {size} dots per module); the paper holds {d}. Use a smaller size, RASTER or shorter data"
std::expected<NativeQr, std::string> native_qr(std::string_view data, QrEcc level, std::uint8_t size,
                                               std::uint16_t paper_dots);

}  // namespace kelvanto
