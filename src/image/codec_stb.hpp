#pragma once
// BMP, TGA and Radiance HDR through stb_image.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.
// stb_image pads data that ends early with zeros, so where the size of the pixel
// data follows from the header (uncompressed BMP and TGA) shorter data is
// refused; RLE TGA data below the most its packets can expand to is refused, and
// Radiance HDR rows are walked as they will be read.

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// BMP (stb_image), uncompressed or with bit fields, either header style: RGB,
// or RGBA when the masks give alpha, 8 bits.
DecodeResult decode_bmp(ImageBytes bytes, const DecodeRequest& request = {});

// TGA (stb_image), types 1 to 3 and their RLE forms 9 to 11: grey, grey +
// alpha, RGB or RGBA, 8 bits.
DecodeResult decode_tga(ImageBytes bytes, const DecodeRequest& request = {});

// Radiance HDR (stb_image): 3 floating-point channels.
DecodeResult decode_hdr(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
