#pragma once
// WebP through libwebp.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// WebP (libwebp), lossy or lossless, still images: RGB, or RGBA when the image
// has alpha, 8 bits.
DecodeResult decode_webp(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
