#pragma once
// Image decoding: one table maps file-name extensions to decoders (for files),
// one maps leading signatures to decoders (for downloaded bytes). Every decoder
// checks the decoding limit against the header's dimensions before it decodes
// any pixel.

#include <optional>
#include <string>
#include <string_view>

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

// The extension of a path's last component: the part after its last ".".
// None for a name without a ".", a name whose only "." is its first character
// (".png"), and "..".
std::optional<std::string_view> image_file_extension(std::string_view path);

// Nothing when `extension` (ASCII case ignored) names a decoder; otherwise the
// error decode_image_by_extension gives for it.
std::optional<std::string> unsupported_extension(std::string_view extension);

// Decodes with the decoder that `extension` names (ASCII case ignored). The
// content is not sniffed to choose another decoder: PNG bytes handed to the
// JPEG decoder fail. Errors: an unknown extension, the decoder's own text, or
// the decoding-limit text; and those of `control` (its refusal, DECODE_CANCELLED)
// and of the decode budget.
// PNG and JPEG read a file input as they decode; the other formats read it whole first.
DecodeResult decode_image_by_extension(std::string_view extension, const ImageInput& input,
                                       const DecodeControl& control = {});

// Decodes with the decoder that the leading signature (magic bytes) names;
// TGA, which has none, is tried last when its header is plausible. Errors: an
// unknown format, the decoder's own text, or the decoding-limit text.
DecodeResult decode_image_by_signature(ImageBytes bytes, const DecodeControl& control = {});

// The same two, giving the picture grey at the size `sizing` chooses from its
// own: what to_grey_bitmap and resize_nearest give for the decoded picture,
// except that a JPEG larger than its target is first decoded at a reduced scale
// (decode_jpeg_grey). PNG and JPEG are made grey row by row as they decode.
// The errors are those above.
GreyResult decode_grey_by_extension(std::string_view extension, const ImageInput& input, const GreySizing& sizing,
                                    const DecodeControl& control = {});
GreyResult decode_grey_by_signature(ImageBytes bytes, const GreySizing& sizing, const DecodeControl& control = {});

}  // namespace kelvanto
