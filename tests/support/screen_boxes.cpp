/*
 * Finds areas of one colour in a screenshot by flood fill and reports them as bounding boxes, and
 * counts red pixels in a region; both read pixels through Screenshot::at.
 */
#include "support/screen_boxes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <utility>

namespace kelvanto::testing {

namespace {

bool near(Rgb a, Rgb b, int tolerance) {
    const auto close = [tolerance](std::uint8_t x, std::uint8_t y) { return std::abs(int{x} - int{y}) <= tolerance; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

}  // namespace

std::vector<Box> find_boxes(const Screenshot& shot, Rgb colour, int x0, int y0, int x1, int y1, int min_width,
                            int min_height, int tolerance) {
    // Only the right and bottom edges are clamped to the screenshot; `seen` is indexed by screen
    // coordinates over the whole shot.
    x1 = std::min(x1, shot.width);
    y1 = std::min(y1, shot.height);
    std::vector<char> seen(static_cast<std::size_t>(shot.width) * shot.height, 0);
    std::vector<Box> boxes;
    std::vector<std::pair<int, int>> stack;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * shot.width + x;
            if (seen[i] || !near(shot.at(x, y), colour, tolerance)) continue;
            Box box{x, y, x, y};
            seen[i] = 1;
            // An explicit stack stands in for recursion, so a large area cannot run out of call
            // depth. A pixel is marked when pushed, so each is pushed once.
            stack.assign(1, {x, y});
            while (!stack.empty()) {
                const auto [cx, cy] = stack.back();
                stack.pop_back();
                box.left = std::min(box.left, cx);
                box.right = std::max(box.right, cx);
                box.top = std::min(box.top, cy);
                box.bottom = std::max(box.bottom, cy);
                // Four neighbours only: areas that touch only at a corner make separate boxes.
                for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                    const int nx = cx + dx;
                    const int ny = cy + dy;
                    if (nx < x0 || ny < y0 || nx >= x1 || ny >= y1) continue;
                    const std::size_t j = static_cast<std::size_t>(ny) * shot.width + nx;
                    if (seen[j] || !near(shot.at(nx, ny), colour, tolerance)) continue;
                    seen[j] = 1;
                    stack.emplace_back(nx, ny);
                }
            }
            // Areas that are too small are dropped after being filled, so their pixels are not
            // tried again.
            if (box.width() >= min_width && box.height() >= min_height) boxes.push_back(box);
        }
    }
    std::ranges::sort(boxes, [](const Box& a, const Box& b) {
        return a.top != b.top ? a.top < b.top : a.left < b.left;
    });
    return boxes;
}

// A bright red channel with green and blue both low: (200, 80, 80) counts, and (200, 100, 80) does
// not.
bool is_red(Rgb c) { return c.r >= 180 && c.g <= 90 && c.b <= 90; }

// Pixels of red text inside a region.
int red_pixels(const Screenshot& shot, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < std::min(y1, shot.height); ++y) {
        for (int x = x0; x < std::min(x1, shot.width); ++x) count += is_red(shot.at(x, y)) ? 1 : 0;
    }
    return count;
}

}  // namespace kelvanto::testing
