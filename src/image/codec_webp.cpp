#include "image/codec_webp.hpp"

#include <webp/decode.h>

#include "image/codec_support.hpp"

namespace kelvanto {

DecodeResult decode_webp(ImageBytes bytes, const DecodeRequest& request) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    const unsigned channels = features.has_alpha ? 4 : 3;
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    // Beside the samples: a lossless picture is decoded into a 32-bit copy of
    // its own, a lossy one keeps its alpha plane and a few rows of macroblocks;
    // both keep tables, for which 1 MiB stands.
    const bool lossy = features.format == 1;
    const std::uint64_t pixels = std::uint64_t{w} * h;
    const std::uint64_t working = (lossy ? (features.has_alpha ? pixels : 0) + std::uint64_t{w} * 64 : pixels * 4) + (1u << 20);
    auto memory = hold_for_decode(request, w, h, channels, 1, working);
    if (!memory) return std::unexpected(memory.error());
    // libwebp writes the whole image in one call, into the samples themselves.
    const int stride = static_cast<int>(w * channels);
    std::vector<std::uint8_t> samples(std::size_t{w} * h * channels);
    const std::uint8_t* written =
        features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride);
    if (written == nullptr) return std::unexpected("WebP data could not be decoded");
    return image_of(w, h, channels, std::move(samples), std::move(*memory));
}

}  // namespace kelvanto
