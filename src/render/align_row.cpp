/*
 * Places up to three text parts on one fixed-width line, or gives them back as separate aligned
 * lines when they cannot share it.
 */
#include "render/align_row.hpp"

#include "base/utf8.hpp"

namespace kelvanto {

RowSides collect_row_segments(std::span<const RowText> segments) {
    RowSides sides;
    for (const auto& s : segments) {
        switch (s.align) {
            case Align::Left: sides.left = s.text; break;
            case Align::Center: sides.center = s.text; break;
            case Align::Right: sides.right = s.text; break;
        }
    }
    return sides;
}

std::vector<RowText> compose_aligned_row(const RowSides& sides, std::size_t width) {
    const std::string_view left = sides.left ? std::string_view(*sides.left) : std::string_view();
    const std::string_view center = sides.center ? std::string_view(*sides.center) : std::string_view();
    const std::string_view right = sides.right ? std::string_view(*sides.right) : std::string_view();
    // Widths count UTF-8 characters; byte sizes are used only for the reserve.
    const std::size_t l = utf8::char_count(left);
    const std::size_t c = utf8::char_count(center);
    const std::size_t r = utf8::char_count(right);

    const auto fall_back = [&] {
        std::vector<RowText> lines;
        if (!left.empty()) lines.push_back({Align::Left, std::string(left)});
        if (!center.empty()) lines.push_back({Align::Center, std::string(center)});
        if (!right.empty()) lines.push_back({Align::Right, std::string(right)});
        return lines;
    };

    if (l + c + r > width) return fall_back();
    std::string line;
    line.reserve(left.size() + center.size() + right.size() + width);
    line.append(left);
    // Without a centre the padding is what is left: width 32 with left 10 and right 5 gives 17
    // spaces. All parts empty give a line of spaces.
    if (c == 0) {
        line.append(width - l - r, ' ');
        line.append(right);
        return {{Align::Left, std::move(line)}};
    }
    // The centre is never shifted to make room: exactly centred or the row falls back.
    const std::size_t s = (width - c) / 2;
    if (s < l || (r > 0 && s + c > width - r)) return fall_back();
    line.append(s - l, ' ');
    line.append(center);
    line.append(width - r - s - c, ' ');
    line.append(right);
    return {{Align::Left, std::move(line)}};
}

}  // namespace kelvanto
