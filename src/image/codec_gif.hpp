#pragma once
// GIF through giflib.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// GIF (giflib): the first frame, placed on the logical screen, 4 channels of 8
// bits. Pixels of the transparent colour, and those of the screen outside the
// frame, are transparent black; outside the frame they take the background
// colour instead when the background index is above 0 and within the global
// colour table.
DecodeResult decode_gif(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
