#pragma once
// OpenEXR through the OpenEXR library.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is walked, before the library reads it, the decode takes its
// share of the decode budget (`request`, hold_for_decode) and keeps it in the
// decoded image; the share counts what the library builds from the header (its
// channels, attributes, copies of the header and offset tables) beside its
// buffers. Refused at the header: more than 65536 channels ("OpenEXR header
// names more than 65536 channels"), channels whose samples together pass the
// decoding limit (the library decodes every channel, shown or not), and deep
// pictures ("OpenEXR deep pictures are not supported").

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// OpenEXR, the RGBA of the data window as 4 floating-point channels (alpha 1
// where the file has none; luminance files give grey).
DecodeResult decode_exr(ImageBytes bytes, const DecodeRequest& request = {});

}  // namespace kelvanto
