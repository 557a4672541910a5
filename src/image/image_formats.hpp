#pragma once
// The decoded-image value, the decoding limit, and the decoders written here
// for formats that are small and fixed enough to read by hand: farbfeld, ICO,
// DDS, and the PNM family (the image library reads only P5 and P6 of it).

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/decode_budget.hpp"

namespace kelvanto {

// Largest amount of decoded pixel data any image may need (512 MiB). Fuzz builds
// set a smaller one, so a tiny header that claims a huge image is refused before
// it can exhaust the fuzzer's memory limit.
#ifdef KELVANTO_IMAGE_DECODE_LIMIT
inline constexpr std::uint64_t IMAGE_DECODE_LIMIT = KELVANTO_IMAGE_DECODE_LIMIT;
#else
inline constexpr std::uint64_t IMAGE_DECODE_LIMIT = 536'870'912;
#endif

// A decoded image in the pixel format its source holds.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    // width * height * channels samples, row by row from the top, channels
    // interleaved: 8-bit, 16-bit, or floating point (0.0 black to 1.0 white,
    // brighter values possible for high-dynamic-range sources).
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;
    // The decode's share of the process's decode budget, kept as long as the
    // samples are (copies share it). A caller that keeps a decoded picture while
    // it decodes another holds both shares: it may wait for its own.
    DecodeBudget::Hold memory;
    bool operator==(const DecodedImage&) const = default;
};

// A decoded image, or the decoder's description of why decoding failed.
using DecodeResult = std::expected<DecodedImage, std::string>;
using ImageBytes = std::span<const std::uint8_t>;

// Header fields as every decoder reads them; the caller has checked the length.
inline std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint16_t read_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline bool starts_with(ImageBytes bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The text of a picture whose header declares a zero width or height, in any
// format: refused at the header, as there is nothing to print.
inline constexpr std::string_view NO_PIXELS = "the picture has no pixels";

// Whether a picture of these dimensions may be decoded: NO_PIXELS for a zero
// width or height, the limit error when it would need more than
// IMAGE_DECODE_LIMIT bytes, nothing otherwise. Called with the dimensions a
// header declares, before any pixel is decoded.
std::optional<std::string> check_decode_limit(std::uint64_t width, std::uint64_t height, unsigned channels,
                                              unsigned bytes_per_sample);

// Each decoder below takes its share of the decode budget (`request`,
// hold_for_decode) once its header is read, and keeps it in the image.

// Farbfeld: "farbfeld", 32-bit big-endian width and height, then 16-bit
// big-endian RGBA samples. Gives 4 channels of 16 bits.
DecodeResult decode_farbfeld(ImageBytes bytes, const DecodeRequest& request = {});

// ICO: picks the largest image of the directory (then the deepest colour).
// PNG entries go to `decode_png`; BMP entries (1, 4, 8, 24 or 32 bits per pixel
// with their transparency mask) are read here. Gives what `decode_png` gives,
// or 4 channels of 8 bits.
DecodeResult decode_ico(ImageBytes bytes, const std::function<DecodeResult(ImageBytes)>& decode_png,
                        const DecodeRequest& request = {});

// DDS: the top-level image of a plain 2D surface, uncompressed RGB(A) or
// luminance given by bit masks, or BC1 (DXT1), BC2 (DXT3), BC3 (DXT5).
// Gives 4 channels of 8 bits.
DecodeResult decode_dds(ImageBytes bytes, const DecodeRequest& request = {});

// The PNM family: P1 to P6 (bitmaps, grey maps and colour maps, as text or
// binary) and P7 (PAM). Gives 1 to 4 channels of 8 bits, or 16 bits when the
// maximum value is above 255.
DecodeResult decode_pnm(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
