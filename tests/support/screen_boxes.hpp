#pragma once
// Reading windows back from screenshots: the theme's colours as they reach the
// screen, areas of one colour found as boxes (buttons, fields, the paper), and red
// text.

#include <vector>

#include "support/x_display.hpp"

namespace kelvanto::testing {

// Colours of the windows' dark theme as they reach the screen: a button and a
// field's frame over the window background, the canvas the paper lies on.
constexpr Rgb BUTTON{36, 70, 110};
constexpr Rgb FIELD{29, 47, 73};
constexpr Rgb CANVAS{30, 31, 34};
constexpr Rgb PAPER{255, 255, 255};
constexpr Rgb PAPER_OUTLINE{160, 160, 160};

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;  // inclusive
    int bottom = 0;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    int centre_x() const { return (left + right) / 2; }
    int centre_y() const { return (top + bottom) / 2; }
};

// Connected areas of `colour` (each channel off by at most `tolerance`) inside
// [x0, x1) x [y0, y1), as bounding boxes at least min_width x min_height, from the
// top down, then left to right.
std::vector<Box> find_boxes(const Screenshot& shot, Rgb colour, int x0, int y0, int x1, int y1, int min_width,
                            int min_height, int tolerance = 0);

// Whether a pixel belongs to red text.
bool is_red(Rgb c);

// Pixels of red text inside a region.
int red_pixels(const Screenshot& shot, int x0, int y0, int x1, int y1);

}  // namespace kelvanto::testing
