#include "image/codec_webp.hpp"

#include <webp/decode.h>

#include "image/codec_support.hpp"

namespace kelvanto {

DecodeResult decode_webp(ImageBytes bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    const unsigned channels = features.has_alpha ? 4 : 3;
    if (auto err = check_decode_limit(static_cast<std::uint64_t>(features.width),
                                      static_cast<std::uint64_t>(features.height), channels, 1))
        return std::unexpected(*err);
    // libwebp writes the whole image in one call, into the samples themselves.
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    const int stride = static_cast<int>(w * channels);
    std::vector<std::uint8_t> samples(std::size_t{w} * h * channels);
    const std::uint8_t* written =
        features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride);
    if (written == nullptr) return std::unexpected("WebP data could not be decoded");
    return image_of(w, h, channels, std::move(samples));
}

}  // namespace kelvanto
