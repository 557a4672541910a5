#pragma once
// The receipt preview's lines and geometry: a parsed template becomes the list of
// lines the window paints on a strip of paper as wide as the printable width. The
// layout operations are the printer output's own (wrapping, rows, list markers,
// date and time text, raster symbols, picture sizes), so line breaks and sizes
// match the paper. Nothing here draws; the window library paints these lines.
//
// Speed: the window rebuilds the lines every frame. Decoding a picture or drawing
// a symbol again every frame would cost far more than a frame, so the host window
// owns a PreviewCache and passes it in; entries are keyed by everything that
// decides their result, bounded in size, and what is shown never differs from an
// uncached build. Pictures, local files as much as downloads, are read and
// decoded in the background: the window's own thread decodes none, so a large
// photograph never holds a frame. A picture's line says "Loading image…" until it
// arrives, and a failure is shown until the source changes. Printing never uses
// this cache.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "image/image_source.hpp"
#include "render/picture_job.hpp"
#include "render/raster.hpp"
#include "template/blocks.hpp"
#include "template/document.hpp"
#include "template/params.hpp"

namespace kelvanto {

enum class PreviewTextStyle : std::uint8_t {
    Normal = 0,
    Double = 1,  // double width and height: level-1 headings
    Bold = 2,    // level-2 headings, drawn like Normal
};

namespace preview_line {
struct Text {  // one printed line
    std::string text;
    Align align = Align::Left;
    PreviewTextStyle style = PreviewTextStyle::Normal;
    bool operator==(const Text&) const = default;
};
struct Rule {
    bool operator==(const Rule&) const = default;
};
struct Image {  // a picture, barcode or QR code at its printed size in dots
    GreyBitmap bitmap;
    Align align = Align::Left;
    bool operator==(const Image&) const = default;
};
struct Message {  // an error shown in red in place of the item
    std::string text;
    Align align = Align::Left;
    bool operator==(const Message&) const = default;
};
struct Feed {  // blank line heights
    std::uint8_t count = 0;
    bool operator==(const Feed&) const = default;
};
}  // namespace preview_line

using PreviewLine =
    std::variant<preview_line::Text, preview_line::Rule, preview_line::Image, preview_line::Message, preview_line::Feed>;

// Pixels per printer dot at zoom 1.
inline constexpr float PREVIEW_SCALE = 0.52f;

// The font a window draws messages in, at the geometry's message text size: how
// far one character advances and how high one row is, in pixels. Messages wrap
// with it, so the rows the painter draws and the height the paper gives them
// are the same.
struct MessageFont {
    std::function<float(char32_t)> advance;
    float row_height = 0;
};

// The paper on screen, in logical pixels, for a document and a zoom.
struct PreviewGeometry {
    std::size_t columns = 0;        // characters per line
    std::uint16_t dots = 0;         // printable width in dots
    float scale = 0;                // clamp(zoom, 0.25, 4) x PREVIEW_SCALE
    float paper_width = 0;          // dots x scale
    float cell_width = 0;           // paper_width / columns (12 x scale)
    float line_height = 0;          // 30 x scale
    float margin = 0;               // 4 x scale, top and bottom only
    float text_size = 0;            // cell_width x 5/3; doubled for Double lines
    float message_text_size = 0;    // 12 x scale
    float rule_advance = 0;         // what a Rule line moves the cursor down
    // The window sets its own; until then each character is 0.6 of the message
    // text size wide and a row 1.2 of it high.
    MessageFont message_font;
};
PreviewGeometry preview_geometry(const PosMetadata& metadata, float zoom);

// The most characters of a message that are shown; a longer one shows them and "…".
inline constexpr std::size_t PREVIEW_MESSAGE_MAX_CHARACTERS = 4000;

// The rows a message is drawn on: what is shown of it, broken at its line feeds
// and wrapped at the paper width with the geometry's message font, after the last
// space that fits, or inside a word longer than a row (at least one character a
// row). Spaces where a row breaks are left out.
std::vector<std::string> message_rows(std::string_view text, const PreviewGeometry& geometry);

// What one line moves the cursor down, and the paper's height for a list of
// lines: at least 100 pixels, two margins and every line's advance. A message
// takes its rows, and at least one line height.
float line_advance(const PreviewLine& line, const PreviewGeometry& geometry);
float paper_height(const std::vector<PreviewLine>& lines, const PreviewGeometry& geometry);

// What an image line shows while its download runs.
inline constexpr std::string_view PREVIEW_IMAGE_LOADING = "Loading image…";

struct PreviewCacheSettings {
    // Pictures and symbols kept, the pictures read in the background included,
    // in bytes; the least recently used symbols go first. A symbol larger than
    // this is made every frame instead of kept; a picture that does not fit is
    // shown as a failure ("image {source}: the picture is too large to preview",
    // "download {source}: …" for a download).
    std::size_t byte_budget = 64 * 1024 * 1024;
    // How a background download may stall or last (the printing path's limits).
    DownloadSettings download;
    // How long a download source must stay in the template unchanged before it
    // is fetched, so that typing an address fetches none of its beginnings; and
    // a new size of a picture the last build showed at another size before it
    // is decoded, so that typing a width decodes none of its beginnings.
    std::chrono::milliseconds settle{300};
    // Pictures read at once; the others wait in order. At most
    // DOCUMENT_DOWNLOAD_LIMIT downloads wait, as a build asks for no more.
    std::size_t workers = 4;
    // Source pixels the decodes of one build's pictures may take together.
    std::uint64_t decode_pixel_limit = JOB_DECODE_PIXEL_LIMIT;
};

// The host window's cache of pictures at their printed size, drawn symbols and
// background reads; see the speed note above. Move-only; one per window. A
// moved-from cache may only be destroyed or assigned to: building lines with it
// or setting its wake ends the program with a message, since a new state made
// for it would lack the settings (the connect rule above all) its host chose.
//
// Keys: a picture by what is read (render/picture_job: a local file by its
// identity, device, inode, size, modification and change times, so a rewritten
// file is read again however its path is written; a download by its trimmed
// source text) and the size it is shown at. A barcode or QR code by its data and
// every setting that shapes it. A picture, local or downloaded, is decoded
// straight to the size it is shown and kept at that size, never its full size.
//
// Each build counts its pictures as a print job does (PictureJob): a size of a
// picture is decoded once, and the decodes the pictures of one build need take
// at most `decode_pixel_limit` source pixels together; a picture past that
// shows the print's refusal (job_pixel_refusal) in its place. A picture's size
// is learnt by a probe first (its header read, nothing decoded), so that its
// decode is counted before it is queued; the decode is of what was counted (a
// file that is no longer the one identified, or a header of another size, is
// counted again and asked for anew).
//
// Pictures: a build that asks for one shows PREVIEW_IMAGE_LOADING and queues a
// probe of it (a download's once its source has been asked for `settle` long),
// then a fetch of the picture at its size (one at a new size of a picture shown
// at another size once that size has been asked for `settle` long), each when a
// worker is free; the build after its end shows the picture or the failure, and
// the host is woken for it. A picture is kept, and a failure remembered, while
// the build asks for it at that size (no read again every frame); a build that
// no longer asks for it forgets it: a fetch not yet started never starts, and
// one under way is given up, so editing the source, or taking it out and back,
// tries again. A document's URLs past DOCUMENT_DOWNLOAD_LIMIT are not fetched:
// their lines show the printer output's refusal. Destroying the cache gives up
// the reads and decodes under way (preview/fetch_pool).
class PreviewCache {
public:
    PreviewCache();
    explicit PreviewCache(const PreviewCacheSettings& settings);
    ~PreviewCache();
    PreviewCache(PreviewCache&&) noexcept;
    PreviewCache& operator=(PreviewCache&&) noexcept;

    // Called from a fetch thread once a result is ready for the next build: the
    // host's way to be woken instead of drawing frames while it waits. It must be
    // safe to call from any thread; it is never called once the cache is gone.
    void set_wake(std::function<void()> wake);
    // Whether a wake function is set.
    bool wakes_host() const;

    // A picture is waiting or being read: a host that is not woken asks for
    // frames. Also true for one that has ended until a build has shown its result.
    bool loading() const;
    // Bytes of the pictures and symbols kept; never above the budget. The failure
    // texts of pictures are kept with their records, which are not counted (a
    // document's sources bound them).
    std::size_t bytes() const;

    struct State;  // the entries; defined with the cache

private:
    std::unique_ptr<State> state_;
    friend std::vector<PreviewLine> build_preview_lines(const Blocks&, const PosMetadata&,
                                                        const std::optional<std::filesystem::path>&,
                                                        const ParamValues&, PreviewCache&);
    friend std::vector<PreviewLine> build_preview_lines(const Blocks&, const PosMetadata&,
                                                        const std::optional<std::filesystem::path>&,
                                                        const ParamValues&, PreviewCache&, const std::tm&);
};

// The preview lines of parsed blocks; parameters without a value show their
// samples. A line width beyond what rendering accepts gives one Message line
// with the renderer's text. Pictures, barcodes and QR codes that cannot be made
// become Message lines at their alignment; so does what the printer output
// refuses: a native barcode or QR code the printer cannot take ("barcode: " or
// "qr: " and the encoder's text), image URLs past the document's limit. A native
// barcode is drawn as wide as the printer draws it, at the module width it is
// sent. The paper is counted as the printer output counts it (PaperCount): the
// item that takes the job past it becomes paper_limit_text, and the lines end
// there.
std::vector<PreviewLine> build_preview_lines(const Blocks& blocks, const PosMetadata& metadata,
                                             const std::optional<std::filesystem::path>& image_base_folder,
                                             const ParamValues& values, PreviewCache& cache);
// The same with @date and @time showing the given local time instead of the clock's.
std::vector<PreviewLine> build_preview_lines(const Blocks& blocks, const PosMetadata& metadata,
                                             const std::optional<std::filesystem::path>& image_base_folder,
                                             const ParamValues& values, PreviewCache& cache,
                                             const std::tm& local_time);

// Texture pixels of a grey bitmap: each grey value g as the opaque colour
// (g, g, g), RGBA8 row by row; and a key of its content, for the window's
// texture cache.
std::vector<std::uint32_t> texture_pixels(const GreyBitmap& bitmap);
std::uint64_t bitmap_content_key(const GreyBitmap& bitmap);

}  // namespace kelvanto
