#pragma once
// WebP through libwebp.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.

#include <cstdint>
#include <expected>
#include <string>

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// WebP (libwebp), lossy or lossless, still images: RGB, or RGBA when the image
// has alpha, 8 bits.
DecodeResult decode_webp(ImageBytes bytes, const DecodeRequest& request = {});

// What libwebp holds beside the pixels it writes while it decodes the WebP data
// `bytes` handed to it whole (as libtiff hands it a WebP strip): the tables and
// the 32-bit copy of a lossless picture, the rows and the alpha plane of a lossy
// one. Errors: those of decode_webp for data libwebp refuses, and
// DECODE_CANCELLED.
std::expected<std::uint64_t, std::string> webp_library_bytes(ImageBytes bytes, const DecodeControl& control = {});

}  // namespace kelvanto
