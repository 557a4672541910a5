#pragma once
// TIFF through libtiff.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// TIFF (libtiff), the first image of the file, through libtiff's RGBA reader:
// 4 channels of 8 bits.
DecodeResult decode_tiff(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
