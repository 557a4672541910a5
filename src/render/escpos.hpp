#pragma once
// The ESC/POS encoder: a substituted block list becomes the complete byte stream
// sent to the printer. Its layout rules (line width, headings, picture sizes)
// are those of render/paper, which the on-screen preview applies the same way.
//
// Every command is written where its block is handled; nothing is buffered per
// block or reordered, and nothing is added after the last block.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image_source.hpp"
#include "render/paper.hpp"
#include "render/raster.hpp"
#include "template/blocks.hpp"
#include "template/document.hpp"

namespace kelvanto {

inline constexpr std::uint8_t RASTER_BLACK_THRESHOLD = 128;  // grey values below it print
// Longest native QR payload: what its length field can carry (native barcodes:
// render/native_barcode).
inline constexpr std::size_t NATIVE_QR_MAX_BYTES = 65532;
// Rows of one GS v 0 image; taller rasters are sent as several images.
inline constexpr std::uint32_t RASTER_MAX_ROWS = 65535;
// Largest print job: a receipt is kilobytes, a long one with pictures a few
// megabytes. A document that asks for more (a stranger's, most likely) fails as
// the bytes grow instead of filling memory.
inline constexpr std::size_t JOB_BYTE_LIMIT = 16 * 1024 * 1024;
// Most lines that the @feed blocks of one job may feed: about 2 m of paper at the
// usual 1/6-inch line spacing, where a long receipt needs a few dozen. A document
// that asks for more (255 lines a block, a few bytes each) would empty a roll.
inline constexpr std::size_t JOB_FEED_LINE_LIMIT = 500;
// Most distinct image URLs one document may download (a receipt has a handful):
// each one may wait for a slow server, and the preview fetches them all.
inline constexpr std::size_t DOCUMENT_DOWNLOAD_LIMIT = 16;

namespace encode_error {
struct Image {  // an @image could not be loaded (the loader's message)
    std::string text;
    bool operator==(const Image&) const = default;
};
struct Barcode {  // a native barcode or QR code was refused
    std::string text;
    bool operator==(const Barcode&) const = default;
};
struct Raster {  // the raster symbol generator refused the data
    RasterError error;
    bool operator==(const Raster&) const = default;
};
struct Limit {  // the line width or the job's size is beyond what rendering accepts
    std::string text;
    bool operator==(const Limit&) const = default;
};
}  // namespace encode_error

using EncodeError = std::variant<encode_error::Image, encode_error::Barcode, encode_error::Raster, encode_error::Limit>;

// Image("..."), Barcode("..."), Raster(Encode("...")) or Limit("...").
std::string debug_string(const EncodeError& e);

struct EscPosEncoder {
    std::vector<std::uint8_t> out;  // emptied when encoding starts
    PosMetadata metadata;           // only the line-width members are read
    std::optional<std::filesystem::path> image_base_dir;  // for relative @image paths
    // The local time that @date and @time print; the clock when none.
    std::optional<std::tm> fixed_time;
    DownloadSettings download;
};

// Encodes every block in order after ESC @ and ESC t 0. On the first failing block
// the job ends with its error and no bytes. Limits, each a Limit error: before the
// first block line_width_error, feed_limit_error and download_limit_error; and
// JOB_BYTE_LIMIT as the bytes grow ("print job exceeds the limit of 16777216
// bytes"; a raster image is measured before it is drawn).
std::expected<std::vector<std::uint8_t>, EncodeError> encode_escpos(EscPosEncoder& encoder, const Blocks& blocks);

// The text of a job whose @feed blocks feed more than JOB_FEED_LINE_LIMIT lines in
// all: "@feed adds up to more than 500 lines in one job (about 2 m of paper)".
std::string feed_limit_text();
// That text when the blocks' feeds add up to more than the limit.
std::optional<std::string> feed_limit_error(const Blocks& blocks);

// The text shown for an image URL past the DOCUMENT_DOWNLOAD_LIMIT distinct ones
// (trimmed source texts) of a document: "download {source}: a document may
// download at most 16 images".
std::string download_limit_text(std::string_view source);
// That text for the first such URL of the blocks' @image sources, if any.
std::optional<std::string> download_limit_error(const Blocks& blocks);

// One printed line: U+0020..U+007F as their own byte, every other character as one
// "?", then LF.
void write_text_line(std::vector<std::uint8_t>& out, std::string_view text);

// One raster bit image (GS v 0) scaled by `width` against the printable width,
// never enlarged; pixels darker than 128 print. A bitmap without pixels prints
// nothing; more than 65,535 rows go out as several images.
void write_raster_image(std::vector<std::uint8_t>& out, const PosMetadata& metadata, const GreyBitmap& bitmap,
                        const ImageWidth& width);

// The printed text of resolved spans: Text as written, checkboxes as "[x]" or "[ ]".
std::string span_text(const Spans& spans);

}  // namespace kelvanto
