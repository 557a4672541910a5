#pragma once
// The ESC/POS encoder: a substituted block list becomes the complete byte stream
// sent to the printer. It also owns the line-width rule that the on-screen
// preview applies the same way, so preview and paper break lines alike.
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

#include "document.hpp"
#include "dsl/blocks.hpp"
#include "image_source.hpp"
#include "raster.hpp"

namespace kelvanto {

inline constexpr float NARROW_PAPER_MAX_MM = 58.0f;
inline constexpr std::uint32_t DOTS_PER_COLUMN = 12;
inline constexpr std::uint8_t RASTER_BLACK_THRESHOLD = 128;  // grey values below it print
// Longest native barcode and QR payloads: what their length fields can carry.
inline constexpr std::size_t NATIVE_BARCODE_MAX_BYTES = 255;
inline constexpr std::size_t NATIVE_QR_MAX_BYTES = 65532;
// Rows of one GS v 0 image; taller rasters are sent as several images.
inline constexpr std::uint32_t RASTER_MAX_ROWS = 65535;
// Widest line that rendering accepts: printable dots are a 16-bit number of
// 12-dot columns, so no printer line can be wider.
inline constexpr std::size_t MAX_LINE_COLUMNS = 5461;
// Largest print job: a receipt is kilobytes, a long one with pictures a few
// megabytes. A document that asks for more (a stranger's, most likely) fails as
// the bytes grow instead of filling memory.
inline constexpr std::size_t JOB_BYTE_LIMIT = 16 * 1024 * 1024;

// Characters per printed line: chars_per_line when set (0 counts as 1), else 32 up
// to 58 mm paper and 48 above (or when the width is not a number).
std::size_t line_columns(const PosMetadata& metadata);
// Printable width in dots: line_columns x 12, as a 16-bit value.
std::uint16_t printable_dots(const PosMetadata& metadata);
// Dashes of a Rule line: chars_per_line exactly as set (0 included), else 32 or 48.
std::size_t rule_columns(const PosMetadata& metadata);
// Why rendering refuses the document's line width, checked before anything is laid
// out: "chars_per_line {n} exceeds the limit of 5461 characters". Nothing when
// the width is within MAX_LINE_COLUMNS. The printer output and the preview both
// ask.
std::optional<std::string> line_width_error(const PosMetadata& metadata);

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
// the job ends with its error and no bytes. Limits, each a Limit error:
// line_width_error before the first block, and JOB_BYTE_LIMIT as the bytes grow
// ("print job exceeds the limit of 16777216 bytes"; a raster image is measured
// before it is drawn).
std::expected<std::vector<std::uint8_t>, EncodeError> encode_escpos(EscPosEncoder& encoder, const Blocks& blocks);

// One printed line: U+0020..U+007F as their own byte, every other character as one
// "?", then LF.
void write_text_line(std::vector<std::uint8_t>& out, std::string_view text);

// The dots a bitmap of w x h pixels prints at: the target width (Percent of the
// printable width, Dots, or Natural = the printable width), never wider than the
// bitmap itself and at least 1; the height keeps the aspect ratio (computed in
// 32-bit floating point, at least 1, exactly h when the width is kept).
struct RasterSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
RasterSize raster_output_size(const PosMetadata& metadata, std::uint32_t w, std::uint32_t h, const ImageWidth& width);

// One raster bit image (GS v 0) scaled by `width` against the printable width,
// never enlarged; pixels darker than 128 print. A bitmap without pixels prints
// nothing; more than 65,535 rows go out as several images.
void write_raster_image(std::vector<std::uint8_t>& out, const PosMetadata& metadata, const GreyBitmap& bitmap,
                        const ImageWidth& width);

// The printed text of resolved spans: Text as written, checkboxes as "[x]" or "[ ]".
std::string span_text(const Spans& spans);

}  // namespace kelvanto
