#pragma once
// JPEG through libjpeg.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

// A JPEG stream's frame header (SOFn): its marker (0xC0 baseline, 0xC1
// extended sequential, 0xC2 progressive, 0xC9 and up arithmetic-coded, ...),
// its size and its number of components.
struct JpegFrame {
    std::uint8_t marker = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned components = 0;
};

// The first frame header of a stream that begins with its start-of-image
// marker, found by walking the markers before it. None when the stream does not
// begin so, ends, holds a scan or its end, or holds a stray byte between markers
// before any frame header; an error when the input cannot be read.
std::expected<std::optional<JpegFrame>, std::string> read_jpeg_frame(const ImageInput& input);

// JPEG (libjpeg): 1 channel for grey, 3 for colour (CMYK converted to RGB), 8
// bits. Fails when the data ends before the image is complete, when its scans
// together ask for more work than 8 passes over its coefficients (each scan's
// visit of a block counted as 24 coefficients beside its band), and when a
// progressive image would need more working memory than the decoding limit
// leaves beside its pixels.
DecodeResult decode_jpeg(const ImageInput& input, const DecodeRequest& request = {});
// The same picture grey at the size `sizing` chooses, its rows made grey as they
// are decoded. A picture larger than its target is decoded at the smallest of
// 1/8, 1/4 and 1/2 of its size that still covers the target (libjpeg's scaled
// inverse DCT, which averages where sampling the full-size picture would pick
// single pixels), then sampled to the target; one at or below its target is
// decoded at its own size and gives what decode_jpeg and GreyRows give.
GreyResult decode_jpeg_grey(const ImageInput& input, const GreySizing& sizing, const DecodeRequest& request = {});

}  // namespace kelvanto
