#pragma once
// TIFF through libtiff.
// Images come from strangers: the decoder checks the decoding limit against
// the dimensions the header declares before it allocates any pixel, and
// truncated or corrupt data ends in one error text, never in a partly grey image.
// Once the header is read, it takes its share of the decode budget
// (`request`, hold_for_decode) and keeps it in the decoded image: the share
// counts what libtiff and its codecs keep beside the samples, from the
// directory and the strips' own headers, before libtiff decodes anything.

#include <cstdint>
#include <expected>
#include <string>

#include "image/grey_bitmap.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// TIFF (libtiff), the first image of the file, through libtiff's RGBA reader:
// 4 channels of 8 bits. Besides libtiff's own texts and those below, refused
// before anything is decoded: "TIFF directory entries share their values" (its
// directory would have libtiff read more than the file, each value kept apart),
// "TIFF JBIG data declares more pixels than its strip", "TIFF strips share
// more data than their pixels need", and "TIFF WebP data is corrupt" (a WebP
// strip or tile whose header libwebp would refuse, or WebP strips or tiles
// that overlap).
DecodeResult decode_tiff(ImageBytes bytes, const DecodeRequest& request = {});

// The JPEG strips or tiles (compression 7) of a TIFF's first image, as their
// markers declare them up to their first scan, walked before libtiff decodes
// any of them.
struct TiffJpegPieces {
    // The most that libjpeg holds to decode one of them (jpeg_frame_bytes).
    std::uint64_t library_bytes = 0;
    // The bytes of the file read to learn it: at most the file's size however
    // the pieces point, as pieces at one offset are walked once.
    std::uint64_t bytes_walked = 0;
};

// What decode_tiff learns of a file's JPEG pieces before it decodes them, the
// file opened as decode_tiff opens it; nothing for other compressions. Errors:
// libtiff's text for a file it cannot open, and "TIFF directory entries share
// their values"; "TIFF pixel data is truncated";
// "TIFF JPEG data is progressive or arithmetic-coded, which is not supported";
// "TIFF JPEG data is corrupt" (a piece does not begin with its markers up to a
// frame header, a byte that is no marker stands between them before the first
// scan, or the pieces would have the file walked more than once);
// DECODE_CANCELLED.
std::expected<TiffJpegPieces, std::string> walk_tiff_jpeg(ImageBytes bytes, const DecodeControl& control = {});

}  // namespace kelvanto
