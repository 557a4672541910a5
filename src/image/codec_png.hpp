#pragma once
// PNG through libspng.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.
// Image data below the least that its rows can be deflated to is refused before
// anything is allocated. A file that ends before its last row fails with "PNG
// data is truncated"; one whose rows are all there decodes, whatever is lost
// after them (its end chunk, text, checksums the rows do not need).

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

// Read from memory, or from an open file as the library asks for it: the file
// is never held whole.

// PNG (libspng), every colour type, depth and interlacing: grey, grey + alpha,
// RGB or RGBA as stored, a palette as RGB; a tRNS chunk adds alpha to grey, RGB
// and palette images. Bit depths below 8 are scaled to 8 bits, 16 stays 16.
DecodeResult decode_png(const ImageInput& input, const DecodeRequest& request = {});
// The same picture grey at the size `sizing` chooses (GreyRows): the rows of a
// non-interlaced image are made grey as they are decoded, without a full-size
// copy; an interlaced one is decoded whole first.
GreyResult decode_png_grey(const ImageInput& input, const GreySizing& sizing, const DecodeRequest& request = {});

}  // namespace kelvanto
