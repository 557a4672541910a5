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
#include <vector>

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

// One component of a frame: its horizontal and vertical sampling factors.
struct JpegComponent {
    unsigned horizontal = 1;
    unsigned vertical = 1;
};

// A JPEG stream's frame header (SOFn): its marker (0xC0 baseline, 0xC1
// extended sequential, 0xC2 progressive, 0xC9 and up arithmetic-coded, ...),
// its size and its number of components.
struct JpegFrame {
    std::uint8_t marker = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned components = 0;
    // Each component's sampling; empty when the header's length is not that of
    // its components, which libjpeg refuses before it decodes anything.
    std::vector<JpegComponent> sampling;
};

// The first frame header of a stream that begins with its start-of-image
// marker, found by walking the markers before it. None when the stream does not
// begin so, ends, holds a scan or its end, or holds a stray byte between markers
// (a 0xFF 0x00 included) before any frame header; an error when the input
// cannot be read.
std::expected<std::optional<JpegFrame>, std::string> read_jpeg_frame(const ImageInput& input);

// What a stream declares up to its first scan, walked as read_jpeg_frame walks it.
struct JpegHeaders {
    // Its frame header: none as read_jpeg_frame gives none.
    std::optional<JpegFrame> frame;
    // The components its first scan codes, when a well-formed scan header
    // follows the frame through whole marker segments; 0 when the stream ends,
    // or holds its end or another frame header, before one (libjpeg then decodes
    // nothing).
    unsigned scan_components = 0;
    // Bytes that are no marker follow the frame before its scan: libjpeg would
    // pass over them to whatever marker it finds next.
    bool stray_after_frame = false;
    // The bytes read: those of each marker, of the frame header and of the scan
    // header's first fields, never those of a segment passed over.
    std::uint64_t bytes_walked = 0;
    // Where the walk ended: one past the last byte it read or passed over.
    std::uint64_t end = 0;
};

// The headers of a stream up to its first scan. Errors: the input's, and
// DECODE_CANCELLED when `control` gives the walk up (it asks every 64 KiB).
std::expected<JpegHeaders, std::string> read_jpeg_headers(const ImageInput& input, const DecodeControl& control = {});

// What libjpeg holds for decoding a frame: the rows of blocks it decodes at a
// time with their context and the rows it upsamples, for each component, and
// when `every_coefficient` (a progressive frame, or one whose scans code its
// components apart) every coefficient of the frame: 2 bytes each, in blocks of
// 8 x 8 rounded up to whole units of the component's sampling. Nothing for a
// frame whose sampling was not read or lies outside 1 to 4, which libjpeg
// refuses first.
std::uint64_t jpeg_frame_bytes(const JpegFrame& frame, bool every_coefficient);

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
