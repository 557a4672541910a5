#pragma once
// Lays out one row with left, centre and right parts on a fixed-pitch line.
// The printer encoder and the preview call the same operations with the line's
// column count, so printed and previewed rows agree. Widths count characters.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

// One part of a row as plain text, or one output line with the alignment to print it with.
struct RowText {
    Align align = Align::Left;
    std::string text;
    bool operator==(const RowText&) const = default;
};

struct RowSides {
    std::optional<std::string> left;
    std::optional<std::string> center;
    std::optional<std::string> right;
    bool operator==(const RowSides&) const = default;
};

// Sorts the parts into their sides; a later part of one side replaces an earlier one.
RowSides collect_row_segments(std::span<const RowText> segments);

// One Left line of exactly `width` characters when the parts fit with the centre
// exactly centred and overlapping neither side (without a centre: left, padding,
// right). Otherwise one line per present, non-empty part, in the order left,
// centre, right, each with its own alignment, for the caller to wrap on its own.
std::vector<RowText> compose_aligned_row(const RowSides& sides, std::size_t width);

}  // namespace kelvanto
