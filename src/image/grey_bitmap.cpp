#include "image/grey_bitmap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace kelvanto {

GreyBitmap to_grey_bitmap(const DecodedImage& image) {
    GreyBitmap out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.pixels.resize(pixels);
    const unsigned channels = image.channels;
    std::visit(
        [&](const auto& samples) {
            using Sample = typename std::decay_t<decltype(samples)>::value_type;
            auto unit = [](Sample v) -> float {
                if constexpr (std::is_floating_point_v<Sample>) return v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN too
                else return static_cast<float>(v) / static_cast<float>(std::numeric_limits<Sample>::max());
            };
            if (samples.size() < pixels * channels) return;
            for (std::size_t i = 0; i < pixels; ++i) {
                const Sample* p = &samples[i * channels];
                const bool colour = channels >= 3;
                const bool has_alpha = channels == 2 || channels == 4;
                const float alpha = has_alpha ? unit(p[channels - 1]) : 1.0f;
                // Composite each channel onto white paper, then take the luminance.
                auto on_paper = [&](Sample v) { return unit(v) * alpha + (1.0f - alpha); };
                const float y = colour ? 0.2126f * on_paper(p[0]) + 0.7152f * on_paper(p[1]) + 0.0722f * on_paper(p[2])
                                       : on_paper(p[0]);
                out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(y * 255.0f), 0L, 255L));
            }
        },
        image.samples);
    return out;
}

GreyBitmap resize_nearest(const GreyBitmap& bitmap, std::uint32_t width, std::uint32_t height) {
    GreyBitmap out;
    out.width = width;
    out.height = height;
    out.pixels.assign(std::size_t{width} * height, 255);
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.pixels.size() < std::size_t{bitmap.width} * bitmap.height)
        return out;
    std::vector<std::uint32_t> source_x(width);
    for (std::uint32_t x = 0; x < width; ++x)
        source_x[x] = static_cast<std::uint32_t>((2 * std::uint64_t{x} + 1) * bitmap.width / (2 * std::uint64_t{width}));
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint64_t sy = (2 * std::uint64_t{y} + 1) * bitmap.height / (2 * std::uint64_t{height});
        const std::uint8_t* row = &bitmap.pixels[sy * bitmap.width];
        std::uint8_t* dst = &out.pixels[std::size_t{y} * width];
        for (std::uint32_t x = 0; x < width; ++x) dst[x] = row[source_x[x]];
    }
    return out;
}

}  // namespace kelvanto
