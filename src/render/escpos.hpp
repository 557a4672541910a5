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
#include "render/picture_job.hpp"
#include "render/raster.hpp"
#include "template/blocks.hpp"
#include "template/document.hpp"

namespace kelvanto {

inline constexpr std::uint8_t RASTER_BLACK_THRESHOLD = 128;  // grey values below it print
// Rows of one GS v 0 image; taller rasters are sent as several images.
inline constexpr std::uint32_t RASTER_MAX_ROWS = 65535;
// Largest print job: a receipt is kilobytes, a long one with pictures a few
// megabytes. A document that asks for more (a stranger's, most likely) fails as
// the bytes grow instead of filling memory.
inline constexpr std::size_t JOB_BYTE_LIMIT = 16 * 1024 * 1024;

// ---- Paper
//
// A job may use at most 10 m of paper, where a long receipt needs well under one
// and a 600-line day report about 2.3 m: a document of a few kilobytes (20,000
// short lines, 255 lines fed a block) would otherwise empty rolls. The paper is
// counted as the job is laid out, at a receipt printer's usual geometry:
//   203 dpi, so 8 dots a millimetre and 80,000 dots for 10 m;
//   a text line, a rule and each line of a feed: the default line spacing of 30
//     dots (3.75 mm, about 1/6 inch); a line of a level-1 heading twice that;
//   a raster image: its rows, and the line feed that ends it;
//   a native barcode: its height, one line more for its text when shown, and the
//     line feed that ends it;
//   a native QR code: its side (native_qr), and the line feed that ends it;
//   a cut: the feed that brings the last line to the cutter, taken as 20 mm.
// Counting stops at the first item past the limit: the rest of the document is
// neither counted nor laid out.
inline constexpr std::uint32_t PAPER_DOTS_PER_MM = 8;
inline constexpr std::uint64_t JOB_PAPER_LIMIT_DOTS = 10'000 * PAPER_DOTS_PER_MM;  // 10 m
inline constexpr std::uint32_t PAPER_LINE_DOTS = 30;
inline constexpr std::uint32_t PAPER_CUT_DOTS = 20 * PAPER_DOTS_PER_MM;

// The paper of one job, item by item; the printer output and the preview count
// alike. Each call adds its item and tells whether the job still fits; once it
// does not, it never does again.
class PaperCount {
public:
    bool text_line(bool double_height);
    bool feed(std::uint8_t lines);
    // Raster rows as write_raster_image sends them (a line feed per GS v 0 image);
    // 0 rows print nothing.
    bool raster(std::uint32_t rows);
    bool native_barcode(std::uint8_t height, bool show_text);
    bool native_qr(std::uint32_t side);
    bool cut();

    bool over() const { return dots_ > JOB_PAPER_LIMIT_DOTS; }
    std::uint64_t dots() const { return dots_; }

private:
    bool add(std::uint64_t dots);
    std::uint64_t dots_ = 0;
};

// The text of a job past the limit: "print job needs more than 10 m of paper".
std::string paper_limit_text();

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
    // Source pixels the job's decodes may take together.
    std::uint64_t decode_pixel_limit = JOB_DECODE_PIXEL_LIMIT;
};

// Encodes every block in order after ESC @ and ESC t 0. On the first failing block
// the job ends with its error and no bytes. Limits, each a Limit error: before the
// first block line_width_error and download_limit_error; as the job is laid out,
// the paper (paper_limit_text; a picture or symbol is measured before it is
// drawn, and nothing past the limit is laid out) and JOB_BYTE_LIMIT ("print job
// exceeds the limit of 16777216 bytes"; a raster image is measured before it is
// drawn).
//
// A picture is decoded once per printed size in a job: pictures are told apart
// by what is read (render/picture_job: a file by its identity, however its path
// is written; a URL by its text), and one printed again at a size it was printed
// at repeats the bytes of its first printing (its raster, one bit a dot). The
// decodes of a job take at most JOB_DECODE_PIXEL_LIMIT source pixels together,
// each counted by what it reads (the file opened, the size its header tells),
// so that a file changed under the job counts as what it has become: the
// picture past the bound fails the job before it is decoded, with an Image
// error (job_pixel_refusal). (EscPosEncoder::decode_pixel_limit sets another bound.)
std::expected<std::vector<std::uint8_t>, EncodeError> encode_escpos(EscPosEncoder& encoder, const Blocks& blocks);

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

// The printed text of resolved spans, piece by piece and not copied: views of
// the Text spans as written, and "[x]" or "[ ]" for checkboxes.
std::vector<std::string_view> span_pieces(const Spans& spans);

}  // namespace kelvanto
