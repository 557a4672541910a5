#include "image/codec_qoi.hpp"

#include <climits>
#include <memory>

// qoi.h is a single-header library: this is the one source that holds its code.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "image/codec_support.hpp"

namespace kelvanto {

DecodeResult decode_qoi(ImageBytes bytes, const DecodeRequest& request) {
    if (bytes.size() < 14) return std::unexpected("QOI header is truncated");
    const std::uint32_t w = read_be32(bytes.data() + 4);
    const std::uint32_t h = read_be32(bytes.data() + 8);
    const unsigned channels = bytes[12];
    if (channels != 3 && channels != 4) return std::unexpected("invalid QOI channel count");
    if (auto err = check_decode_limit(w, h, channels, 1)) return std::unexpected(*err);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image data too large");
    // Between the 14-byte header and the 8-byte end marker, every byte gives at
    // most 62 pixels (a run); qoi.h repeats the last pixel where the data runs
    // out, so fewer bytes would cost a whole image's work for nothing.
    if (bytes.size() >= 22 && std::uint64_t{w} * h > 62 * std::uint64_t{bytes.size() - 22})
        return std::unexpected(too_short("QOI", w, h));
    auto memory = hold_for_decode(request, w, h, channels, 1, BUFFER_BAND_BYTES);
    if (!memory) return std::unexpected(memory.error());
    qoi_desc desc{};
    std::unique_ptr<std::uint8_t, FreeDeleter<std::uint8_t>> pixels;
    {
        const UnstoppableCall unstoppable;  // the library has no way to be stopped
        pixels.reset(static_cast<std::uint8_t*>(qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0)));
    }
    if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
    if (!pixels) return std::unexpected("invalid QOI data");
    const std::size_t count = std::size_t{desc.width} * desc.height * desc.channels;
    return image_of(desc.width, desc.height, desc.channels, samples_of_buffer(std::move(pixels), count),
                    std::move(*memory));
}

}  // namespace kelvanto
