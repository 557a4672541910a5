#include "image/codec_webp.hpp"

#include <algorithm>
#include <memory>

#include <webp/decode.h>

#include "image/codec_support.hpp"

namespace kelvanto {

namespace {

// The data is handed to libwebp's incremental decoder a piece at a time, so
// that a decode given up stops between pieces: pieces of 4 KiB at first, which
// a small file whose every byte stands for many pixels fills at once, growing to
// 256 KiB for the long data of a large photograph, where a piece decodes quickly
// and more pieces would only add calls. (The pixels of a lossy picture follow
// the modes of all its blocks: one whose data is nearly all modes decodes in the
// last piece.)
constexpr std::size_t WEBP_FIRST_PIECE = 4096;
constexpr std::size_t WEBP_LARGEST_PIECE = 256 * 1024;

struct WebPDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

}  // namespace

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
    // The incremental decoder stops once it has every pixel, where the whole
    // file was once required: the size its container declares must be there.
    if (starts_with(bytes, "RIFF") && bytes.size() >= 8 && read_le32(bytes.data() + 4) > bytes.size() - 8)
        return std::unexpected("WebP data is truncated");
    // libwebp writes the rows straight into the samples.
    const int stride = static_cast<int>(w * channels);
    std::vector<std::uint8_t> samples(std::size_t{w} * h * channels);
    const std::unique_ptr<WebPIDecoder, WebPDecoderDeleter> decoder(
        WebPINewRGB(features.has_alpha ? MODE_RGBA : MODE_RGB, samples.data(), samples.size(), stride));
    if (!decoder) return std::unexpected("out of memory");
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (std::size_t given = 0, piece = WEBP_FIRST_PIECE; status == VP8_STATUS_SUSPENDED && given < bytes.size();
         piece = std::min(piece * 2, WEBP_LARGEST_PIECE)) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        given = std::min(given + piece, bytes.size());
        status = WebPIUpdate(decoder.get(), bytes.data(), given);
    }
    if (status != VP8_STATUS_OK) return std::unexpected("WebP data could not be decoded");
    return image_of(w, h, channels, std::move(samples), std::move(*memory));
}

}  // namespace kelvanto
