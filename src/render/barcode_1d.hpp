#pragma once
// Module patterns of the one-dimensional symbologies drawn as raster images.
// Written by hand, one table per symbology from its published standard: no
// library at hand keeps Code 128 in one code set, draws Codabar without A-D
// guards, or accepts the lengths these symbols allow.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

enum class BarcodeEncodeError : std::uint8_t {
    InvalidData,      // a character outside the symbology's set
    InvalidLength,    // a byte count outside the symbology's range
    InvalidChecksum,  // a given EAN/UPC check digit is wrong
    Unsupported,      // UPC-E has no raster form
};

// One byte per module, 1 for a bar and 0 for a space, from the first bar of
// the start pattern to the last bar of the stop pattern (no quiet zone).
// Checks the length first, then the characters, then a given check digit.
//  - Code 128: code set B when the data hold a lower-case letter, else A, for
//    the whole symbol (never set C); symbol check character added.
//  - EAN-13 12 or 13 digits, EAN-8 7 or 8, UPC-A 11 or 12 (drawn as the EAN-13
//    symbol of a leading zero): a missing check digit is added, a given one verified.
//  - Code 39, Code 93, ITF, Codabar, Code 11: 1 to 256 bytes. Code 93 adds C and K;
//    ITF adds a check digit to an odd count; Codabar's start and stop are the
//    data's own first and last characters; Code 11 adds C, and K above 10 characters.
std::expected<std::vector<std::uint8_t>, BarcodeEncodeError> encode_barcode_modules(Symbology symbology,
                                                                                     std::string_view data);

// The modulo-10 check digit of EAN, UPC and ITF digits given without it (weight 3 on
// the rightmost digit, then 1, 3, ...), as '0' to '9'. Every byte must be a digit.
char upc_check_digit(std::string_view digits);

// A Code 128 symbol of the given symbol values, the start symbol (103 to 105)
// first, with its check symbol (modulo 103) and the stop pattern added. Values
// above 105 are read as 105.
std::vector<std::uint8_t> code128_symbol_modules(const std::vector<std::uint8_t>& values);

}  // namespace kelvanto
