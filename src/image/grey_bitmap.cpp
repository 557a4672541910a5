#include "image/grey_bitmap.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <variant>

namespace kelvanto {

namespace {

// lround(v) clamped to 0..255, for v >= 0 (every value the luminance below
// gives), without a library call: v - trunc(v) is exact for such floats, so
// halves round up exactly as lround rounds them.
inline std::uint8_t round_to_byte(float v) {
    const auto whole = static_cast<std::uint32_t>(v);
    const std::uint32_t rounded = whole + ((v - static_cast<float>(whole)) >= 0.5f ? 1u : 0u);
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(rounded, 255));
}

template <typename Sample>
inline float unit(Sample v) {
    if constexpr (std::is_floating_point_v<Sample>) return v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN too
    else return static_cast<float>(v) / static_cast<float>(std::numeric_limits<Sample>::max());
}

// unit() of every 8-bit value, and the Rec. 709 weight times it: the same
// floating-point operations as computing them per pixel, so the same results.
struct ByteTables {
    std::array<float, 256> unit{};
    std::array<float, 256> red{}, green{}, blue{};
    ByteTables() {
        for (unsigned v = 0; v < 256; ++v) {
            unit[v] = kelvanto::unit(static_cast<std::uint8_t>(v));
            red[v] = 0.2126f * unit[v];
            green[v] = 0.7152f * unit[v];
            blue[v] = 0.0722f * unit[v];
        }
    }
};
const ByteTables& byte_tables() {
    static const ByteTables tables;
    return tables;
}

// The grey value of one pixel: each channel composited onto white paper by the
// alpha, then the luminance.
template <typename Sample>
inline std::uint8_t grey_of(const Sample* p, unsigned channels) {
    const bool colour = channels >= 3;
    const bool has_alpha = channels == 2 || channels == 4;
    if constexpr (std::is_same_v<Sample, std::uint8_t>) {
        if (!has_alpha) {  // unit * 1 + 0 is the unit itself
            const ByteTables& t = byte_tables();
            const float y = colour ? t.red[p[0]] + t.green[p[1]] + t.blue[p[2]] : t.unit[p[0]];
            return round_to_byte(y * 255.0f);
        }
    }
    const float alpha = has_alpha ? unit(p[channels - 1]) : 1.0f;
    auto on_paper = [&](Sample v) { return unit(v) * alpha + (1.0f - alpha); };
    const float y = colour ? 0.2126f * on_paper(p[0]) + 0.7152f * on_paper(p[1]) + 0.0722f * on_paper(p[2])
                           : on_paper(p[0]);
    return round_to_byte(y * 255.0f);
}

}  // namespace

GreyBitmap to_grey_bitmap(const DecodedImage& image) {
    GreyBitmap out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    out.pixels.resize(pixels);
    const unsigned channels = image.channels;
    std::visit(
        [&](const auto& samples) {
            if (samples.size() < pixels * channels) return;
            for (std::size_t i = 0; i < pixels; ++i) out.pixels[i] = grey_of(&samples[i * channels], channels);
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

GreyRows::GreyRows(PixelSize source, PixelSize target) : source_(source) {
    out_.width = target.width;
    out_.height = target.height;
    out_.pixels.assign(std::size_t{target.width} * target.height, 255);
    if (source.width == 0 || source.height == 0) return;  // nothing to sample: white, as resize_nearest gives
    // The same sampling as resize_nearest: the source pixel under each target pixel's centre.
    source_x_.resize(target.width);
    for (std::uint32_t x = 0; x < target.width; ++x)
        source_x_[x] = static_cast<std::uint32_t>((2 * std::uint64_t{x} + 1) * source.width / (2 * std::uint64_t{target.width}));
}

std::uint64_t GreyRows::first_target_row(std::uint64_t y) const {
    // Target row t samples source row floor((2t + 1) * H / (2T)), at or below y
    // from t = ceil(T * y / H - 1/2) on; T * y fits, as both are 32-bit.
    const std::uint64_t scaled = std::uint64_t{out_.height} * y;
    const std::uint64_t q = scaled / source_.height, r = scaled % source_.height;
    return q + (2 * r > source_.height ? 1 : 0);
}

bool GreyRows::wants(std::uint32_t y) const {
    if (y >= source_.height || out_.width == 0) return false;
    return first_target_row(y) < std::min<std::uint64_t>(first_target_row(std::uint64_t{y} + 1), out_.height);
}

template <typename Sample>
void GreyRows::put_row(std::uint32_t y, const Sample* row, unsigned channels) {
    if (!wants(y)) return;
    // One target row per source row, but for an enlarged picture several.
    const std::size_t first = first_target_row(y);
    const std::size_t end = std::min<std::uint64_t>(first_target_row(std::uint64_t{y} + 1), out_.height);
    std::uint8_t* dst = &out_.pixels[first * out_.width];
    for (std::uint32_t x = 0; x < out_.width; ++x) dst[x] = grey_of(row + std::size_t{source_x_[x]} * channels, channels);
    for (std::size_t t = first + 1; t < end; ++t) std::copy_n(dst, out_.width, &out_.pixels[t * out_.width]);
}

void GreyRows::put(std::uint32_t y, const std::uint8_t* row, unsigned channels) { put_row(y, row, channels); }
void GreyRows::put(std::uint32_t y, const std::uint16_t* row, unsigned channels) { put_row(y, row, channels); }
void GreyRows::put(std::uint32_t y, const float* row, unsigned channels) { put_row(y, row, channels); }

GreyBitmap GreyRows::take() && { return std::move(out_); }

GreyBitmap grey_at_size(const DecodedImage& image, const GreySizing& sizing) {
    const PixelSize size = sizing(image.width, image.height);
    GreyRows rows({image.width, image.height}, size);
    const std::size_t row_samples = std::size_t{image.width} * image.channels;
    std::visit(
        [&](const auto& samples) {
            if (samples.size() < row_samples * image.height) return;
            for (std::uint32_t y = 0; y < image.height; ++y) {
                if (rows.wants(y)) rows.put(y, samples.data() + y * row_samples, image.channels);
            }
        },
        image.samples);
    return std::move(rows).take();
}

}  // namespace kelvanto
