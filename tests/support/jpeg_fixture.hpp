#pragma once
// Photograph-like JPEG pictures made in memory for tests of large pictures:
// smooth light across the frame, a few hard-edged shapes, no noise.

#include <cstdint>
#include <string>

namespace kelvanto::testing {

// A colour JPEG (libjpeg, baseline, 4:2:0) of width x height pixels.
std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality = 90);

}  // namespace kelvanto::testing
