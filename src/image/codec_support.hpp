#pragma once
// What the decoders of Debian's image libraries share: the texts of their
// common errors, and the decoded image they build a band of rows at a time.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_formats.hpp"

namespace kelvanto {

// Frees what a C library allocated with malloc.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};

// "{width} x {height} pixels".
std::string dimensions(std::uint64_t width, std::uint64_t height);

// The error of data that cannot hold the pixels its header declares.
std::string too_short(std::string_view format, std::uint64_t width, std::uint64_t height);

// Appends `count` samples to samples reserved for the whole image and returns
// where they begin: the decoder writes the next rows there. Within the
// reservation nothing moves, and what is never reached is never touched.
template <typename T>
T* append_samples(std::vector<T>& samples, std::size_t count) {
    const std::size_t at = samples.size();
    samples.resize(at + count);
    return samples.data() + at;
}

template <typename T>
DecodedImage image_of(std::uint32_t width, std::uint32_t height, unsigned channels, std::vector<T> samples) {
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.channels = static_cast<std::uint8_t>(channels);
    img.samples = std::move(samples);
    return img;
}

}  // namespace kelvanto
