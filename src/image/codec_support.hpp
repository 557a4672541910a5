#pragma once
// What the decoders of Debian's image libraries share: the texts of their
// common errors, and the decoded image they build a band of rows at a time.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// Gives the pages of `buffer` between its bytes `from` and `to` back to the
// system: each page that lies wholly inside the buffer's first `to` bytes and
// was not given back by a call that ended at `from`. They read as zeros
// afterwards; the memory stays the buffer's, to be freed as usual.
void release_pages(void* buffer, std::size_t from, std::size_t to);

// Sums and products of byte counts that a hostile header may make as large as
// it likes: past 64 bits they stay at the largest count, which no budget holds.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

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
DecodedImage image_of(std::uint32_t width, std::uint32_t height, unsigned channels, std::vector<T> samples,
                      DecodeBudget::Hold memory) {
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.channels = static_cast<std::uint8_t>(channels);
    img.samples = std::move(samples);
    img.memory = std::move(memory);
    return img;
}

// Bytes copied at a time by samples_of_buffer, which its caller's share of the
// budget must hold beside the buffer.
inline constexpr std::size_t BUFFER_BAND_BYTES = std::size_t{1} << 20;

// The `count` samples of a buffer that a C library allocated with malloc, as
// samples of a DecodedImage; the buffer is freed. A library that decodes only
// into a buffer of its own would otherwise cost its picture twice: the samples
// are copied a band at a time, and each band's pages of the buffer are given
// back to the system as soon as they are copied, so the two together never
// hold much more than the picture.
template <typename T>
std::vector<T> samples_of_buffer(std::unique_ptr<T, FreeDeleter<T>> buffer, std::size_t count) {
    std::vector<T> samples;
    samples.reserve(count);
    const std::size_t band = std::max<std::size_t>(1, BUFFER_BAND_BYTES / sizeof(T));
    for (std::size_t at = 0; at < count; at += band) {
        const std::size_t n = std::min(band, count - at);
        samples.insert(samples.end(), buffer.get() + at, buffer.get() + at + n);
        release_pages(buffer.get(), at * sizeof(T), (at + n) * sizeof(T));
    }
    return samples;
}

}  // namespace kelvanto
