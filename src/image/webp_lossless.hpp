#pragma once
// The header of a lossless WebP bitstream (VP8L), read as libwebp reads it,
// for what libwebp builds from it before it decodes a pixel. libwebp tells
// nothing of that, and a stranger's header may make it large: its transforms
// keep a sub-image each; the entropy image names a group of five prefix codes
// for each tile, up to 65,536 groups, and libwebp builds a table of up to
// 20 kB for each group it uses (a 300 kB file may name them all); beside them
// it keeps a 32-bit copy of the picture, or of the alpha plane of a lossy one.
//
// The walk reads the transforms and their sub-images, the colour cache, the
// entropy image and every group's codes, and checks each as libwebp does, so
// that a header it accepts is one libwebp accepts. Its work grows with the
// bits it reads and the pixels of the sub-images (a sixteenth of the picture's
// at most, each); a prefix code of many lengths from few bits is read in one
// step. It holds no pixel: an entropy image's groups are known from its
// literal pixels, as its back-references and its colour cache only repeat
// pixels that came before.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "image/decode_budget.hpp"
#include "image/image_formats.hpp"

namespace kelvanto {

// The error of WebP data that libwebp refuses.
inline constexpr std::string_view WEBP_UNDECODABLE = "WebP data could not be decoded";

// What libwebp makes of a lossless bitstream's header.
struct LosslessHeader {
    // The bytes from the stream's start that hold the whole header: libwebp
    // parses the header again from its start each time it is handed data that
    // ends inside it.
    std::uint64_t header_bytes = 0;
    // What libwebp holds at once as it decodes the stream: its copy of the
    // picture (32 bits a pixel after a palette packs it, or 8 for an alpha
    // plane that allows it), the rows it transforms back, the transforms'
    // sub-images, the entropy image, the tables of the groups it uses, and the
    // colour cache. Not its own records, which are small and fixed.
    std::uint64_t library_bytes = 0;
    // Prefix-code groups libwebp builds tables for (for the tests and reports).
    std::uint32_t groups = 0;
};

// Where a lossless bitstream comes from.
enum class LosslessStream {
    Picture,  // a VP8L chunk: its 5-byte header of size and alpha, then the image
    Alpha,    // an ALPH chunk's data after its first byte: the image of a lossy picture's alpha
};

// Reads the header of `stream` (for Alpha, of a plane of width x height; for a
// Picture the size is its own). The bytes after the header are not read.
// Errors: DECODE_CANCELLED when `control` gives the decode up (asked between
// groups and rows of sub-images); WEBP_UNDECODABLE for a header libwebp
// refuses, or one that the data end inside.
std::expected<LosslessHeader, std::string> read_lossless_header(ImageBytes stream, LosslessStream kind,
                                                                std::uint32_t width, std::uint32_t height,
                                                                const DecodeControl& control = {});

}  // namespace kelvanto
