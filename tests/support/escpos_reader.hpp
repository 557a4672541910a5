#pragma once
// A strict reader of the ESC/POS subset kelvanto writes, for tests: it walks a
// byte stream command by command, fails on any byte it does not understand, and
// rebuilds what a printer would put on paper.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "render/raster.hpp"

namespace kelvanto::testing {

struct PrintedText {
    std::string text;
    std::uint8_t align = 0;
    bool bold = false;
    bool double_size = false;  // GS ! 0x11
};

struct PrintedRaster {
    GreyBitmap bitmap;  // black dots as 0, white as 255
    std::uint8_t align = 0;
    std::uint16_t bytes_per_row = 0;
};

struct PrintedBarcode {
    std::uint8_t type = 0;  // the m of GS k m n
    std::string data;
    std::uint8_t height = 0;
    std::uint8_t hri = 0;
    std::uint8_t module_width = 0;
    std::uint8_t align = 0;
};

struct PrintedQr {
    std::uint8_t model = 0;
    std::uint8_t module_size = 0;
    std::uint8_t ecc = 0;  // 0x30 + level
    std::string data;
    std::uint8_t align = 0;
};

struct PrintedFeed {
    std::uint8_t lines = 0;
};

struct PrintedCut {};

using PrintedItem = std::variant<PrintedText, PrintedRaster, PrintedBarcode, PrintedQr, PrintedFeed, PrintedCut>;

struct PrintedReceipt {
    bool initialised = false;   // began with ESC @
    int code_table = -1;        // ESC t n, -1 when never sent
    std::vector<PrintedItem> items;

    // The text lines only, in order.
    std::vector<std::string> text_lines() const;
};

// Fails with a one-line description and the offset of the first byte it cannot read.
std::expected<PrintedReceipt, std::string> read_escpos(const std::vector<std::uint8_t>& bytes);

}  // namespace kelvanto::testing
