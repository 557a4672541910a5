#include "image/codec_exr.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ImfCompression.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImfTileDescription.h>
#include <Iex.h>

#include "image/codec_support.hpp"

namespace kelvanto {

namespace {

class ExrMemoryStream final : public Imf::IStream {
public:
    explicit ExrMemoryStream(ImageBytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}
    bool read(char c[], int n) override {
        if (n < 0 || pos_ > bytes_.size() || static_cast<std::uint64_t>(n) > bytes_.size() - pos_)
            throw Iex::InputExc("Unexpected end of file.");
        std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::uint64_t>(n);
        return pos_ < bytes_.size();
    }
    std::uint64_t tellg() override { return pos_; }
    void seekg(std::uint64_t pos) override { pos_ = pos; }

private:
    ImageBytes bytes_;
    std::uint64_t pos_ = 0;
};

// Half-float pixels read per band before they become the samples' floats.
constexpr std::size_t EXR_BAND_BYTES = std::size_t{1} << 20;

// OpenEXR reads each header attribute by its type, not by the size it declares:
// a channel list runs to its empty name, a number or vector is read at its own
// size, and whatever follows is taken for the next attribute. An attribute
// hidden inside another's declared value is read all the same, and the library
// allocates and fills the sizes it declares (a preview's pixels, a string's
// bytes) before it finds the data missing: a 76-byte file made it clear 2 GiB.
// The headers are walked here the way the library reads them (name, type name,
// 32-bit size, value; an empty name ends a header; a multi-part file ends its
// headers with an empty one), and every value must lie within the data and end
// exactly where its size says.
//
// Even well formed, a header makes the library build far more than its bytes:
// every channel and attribute is a map node holding a 256-byte name, every
// string of a list a string object, and the whole header is copied for each
// reader that keeps it. A 67 MB list of empty strings cost 1.6 GB. The walk
// therefore also counts what the library will build, by the costs below
// (measured as the peak memory of reading headers of growing counts), and the
// decode's share holds it before the library reads a byte of the header.

// One copy of an attribute beside its value: its map node (with its name) and
// the attribute object.
constexpr std::uint64_t EXR_ATTRIBUTE_BYTES = 448;
// A header before anything is read holds the eight attributes every picture has.
constexpr std::uint64_t EXR_HEADER_BYTES = 8 * EXR_ATTRIBUTE_BYTES;
// One copy of a channel of a channel list: its map node and name.
constexpr std::uint64_t EXR_CHANNEL_BYTES = 320;
// What the reader keeps for each channel of the picture beside its header: the
// slices it reads into, and the state the two line buffers' decompressors keep
// (most for DWA).
constexpr std::uint64_t EXR_CHANNEL_STATE_BYTES = 704;
// One string of a list, beside the bytes of a string too long to be kept inside it.
constexpr std::uint64_t EXR_STRING_BYTES = 40;
// The reader's tables: for each line of a scan-line picture its size and place
// in its block, for each block of lines or tile its offset in the file, and for
// each row of tiles of each level a vector of its own.
constexpr std::uint64_t EXR_LINE_BYTES = 16;
constexpr std::uint64_t EXR_OFFSET_BYTES = 8;
constexpr std::uint64_t EXR_TILE_ROW_BYTES = 56;
// More channels than any renderer writes (files have a handful to a few
// hundred); beyond it a file is refused at the header, before the library
// spends a microsecond on each.
constexpr std::uint64_t EXR_CHANNELS_MAX = 65536;

// Bytes the library reads for a value of a type of fixed size.
std::optional<std::uint32_t> exr_fixed_size(std::string_view type) {
    static constexpr std::pair<std::string_view, std::uint32_t> sizes[] = {
        {"box2i", 16},         {"box2f", 16},    {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
        {"double", 8},         {"envmap", 1},    {"float", 4},           {"int", 4},         {"keycode", 28},
        {"lineOrder", 1},      {"m33f", 36},     {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
        {"rational", 8},       {"tiledesc", 9},  {"timecode", 8},        {"v2i", 8},         {"v2f", 8},
        {"v2d", 16},           {"v3i", 12},      {"v3f", 12},            {"v3d", 24},
    };
    for (const auto& [name, size] : sizes)
        if (name == type) return size;
    return std::nullopt;
}

// The types the library knows and keeps in objects of their own; a value of
// any other type is kept as opaque bytes beside its type's name.
bool exr_known_type(std::string_view type) {
    return exr_fixed_size(type) || type == "chlist" || type == "preview" || type == "string" ||
           type == "stringvector" || type == "floatvector" || type == "idmanifest";
}

// The library's names (of attributes, their types and channels) are at most
// 255 bytes before their NUL.
constexpr std::size_t EXR_NAME_MAX = 255;

// A NUL-terminated name at `at` within `b`, which moves past it; none when its
// NUL is missing or too far.
std::optional<std::string_view> exr_name(ImageBytes b, std::size_t& at) {
    const std::size_t span = std::min(b.size() - std::min(at, b.size()), EXR_NAME_MAX + 1);
    const auto* nul = span == 0 ? nullptr : static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, span));
    if (nul == nullptr) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(b.data() + at), static_cast<std::size_t>(nul - (b.data() + at)));
    at += name.size() + 1;
    return name;
}

// A walk of a header that may be tens of megabytes: it asks every so many
// steps whether the decode was given up, and remembers the answer.
class ExrWalk {
public:
    explicit ExrWalk(const DecodeRequest& request) : request_(request) {}
    bool given_up() {
        if (++steps_ % 65536 == 0 && request_.stopped()) stopped_ = true;
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    const DecodeRequest& request_;
    std::uint64_t steps_ = 0;
    bool stopped_ = false;
};

// One channel of a channel list as the reader sizes its rows.
struct ExrChannel {
    std::uint32_t bytes;       // of a sample: 2 for half, 4 otherwise
    std::uint64_t x_sampling;  // at least 1
};

// The channels of a channel list value, each given to `each`; their count, or
// none when the list does not end exactly at the value's end (or the walk was
// given up).
template <typename Each>
std::optional<std::uint64_t> exr_channels(ImageBytes value, ExrWalk& walk, Each&& each) {
    std::uint64_t count = 0;
    for (std::size_t at = 0;; ++count) {
        if (walk.given_up()) return std::nullopt;
        const auto name = exr_name(value, at);
        if (!name) return std::nullopt;
        if (name->empty()) return at == value.size() ? std::optional(count) : std::nullopt;
        if (value.size() - at < 16) return std::nullopt;
        const std::uint32_t type = read_le32(value.data() + at);
        const auto x_sampling = static_cast<std::int32_t>(read_le32(value.data() + at + 8));
        each(ExrChannel{type == 1 ? 2u : 4u, static_cast<std::uint64_t>(std::max(x_sampling, 1))});
        at += 16;
    }
}

// What one copy of a value of `type` costs the library, or none when the
// library's read of it would not end exactly at the end of `value`.
std::optional<std::uint64_t> exr_value_cost(std::string_view type, ImageBytes value, ExrWalk& walk) {
    if (const auto fixed = exr_fixed_size(type)) return value.size() == *fixed ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (type == "chlist") {
        const auto count = exr_channels(value, walk, [](const ExrChannel&) {});
        return count ? std::optional(*count * EXR_CHANNEL_BYTES) : std::nullopt;
    }
    if (type == "preview") {  // width, height, then 4 bytes a pixel
        if (value.size() < 8) return std::nullopt;
        if (std::uint64_t{read_le32(value.data())} * read_le32(value.data() + 4) * 4 != value.size() - 8) return std::nullopt;
        return value.size();
    }
    if (type == "stringvector") {  // strings, each after its 32-bit length
        std::uint64_t cost = 0;
        for (std::size_t at = 0; at < value.size();) {
            if (walk.given_up() || value.size() - at < 4) return std::nullopt;
            const std::uint32_t length = read_le32(value.data() + at);
            at += 4;
            if (length > value.size() - at) return std::nullopt;
            at += length;
            cost += EXR_STRING_BYTES + (length < 16 ? 0 : length + 24);
        }
        return cost;
    }
    if (type == "floatvector") return value.size() % 4 == 0 ? std::optional<std::uint64_t>(value.size()) : std::nullopt;
    // This version of the library reads an ID manifest 4 bytes past its declared
    // end, so whatever follows one is read out of step.
    if (type == "idmanifest") return std::nullopt;
    // A string, or bytes kept as they are beside the name of their type.
    return value.size() + (exr_known_type(type) ? 0 : type.size() + 32);
}

// Walks the headers of a file of format `version` as the library reads them.
// `visit`(part, name, type, value, cost) is called for each attribute, with
// what one copy of its value costs, and `end`(part) at the end of each header;
// either may stop the walk with a fault. Gives the first fault: of the data
// (truncated, a malformed value, a name too long), the visitors', or
// DECODE_CANCELLED.
template <typename Visit, typename End>
std::optional<std::string> exr_walk_headers(ImageBytes b, std::uint32_t version, const DecodeRequest& request, Visit&& visit,
                                            End&& end) {
    const std::string truncated = "OpenEXR header is truncated";
    const bool multipart = (version & 0x1000) != 0;
    ExrWalk walk(request);
    std::string fault = truncated;  // why a name could not be read
    std::size_t at = 8;
    for (std::uint64_t part = 0;; ++part) {
        for (;;) {
            if (walk.given_up()) return std::string(DECODE_CANCELLED);
            auto read_name = [&] {
                const std::size_t from = at;
                auto name = exr_name(b, at);
                if (!name && b.size() - from > EXR_NAME_MAX) fault = "OpenEXR header holds a name longer than 255 bytes";
                return name;
            };
            const auto name = read_name();
            if (!name) return fault;
            if (name->empty()) break;
            const auto type = read_name();
            if (!type) return fault;
            if (b.size() - at < 4) return truncated;
            const std::uint32_t size = read_le32(b.data() + at);
            at += 4;
            if (size > b.size() - at) return truncated;  // a negative size too
            const ImageBytes value = b.subspan(at, size);
            // Only a value of a type the library knows can be malformed: its name is one of those above.
            const auto cost = exr_value_cost(*type, value, walk);
            if (walk.stopped()) return std::string(DECODE_CANCELLED);
            if (!cost) return "OpenEXR header holds a malformed " + std::string(*type) + " attribute";
            if (auto stop = visit(part, *name, *type, value, *cost)) return stop;
            at += size;
        }
        if (auto stop = end(part)) return stop;
        if (!multipart) return std::nullopt;
        if (at >= b.size()) return truncated;
        if (b[at] == 0) return std::nullopt;
    }
}

// A tile description as the file holds it: the library refuses level and
// rounding modes it does not know, after the share is counted.
struct ExrTiles {
    std::uint32_t x_size = 0, y_size = 0;
    std::uint8_t level_mode = 0, rounding_mode = 0;
};

// What a header declares of the picture's layout, as the library takes it: the
// last value of an attribute read more than once, or the library's default.
struct ExrLayout {
    std::int64_t min_x = 0, min_y = 0, max_x = 63, max_y = 63;
    std::uint8_t compression = Imf::ZIP_COMPRESSION;
    std::optional<ExrTiles> tiles;
    bool tiled_type = false;  // the part's type names tiles
    bool deep = false;        // the part's type names deep data
    std::uint64_t width() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(max_x - min_x + 1, 0)); }
    std::uint64_t height() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(max_y - min_y + 1, 0)); }
};

void exr_learn_layout(ExrLayout& layout, std::string_view name, std::string_view type, ImageBytes value) {
    auto number = [&](std::size_t at) { return static_cast<std::int64_t>(static_cast<std::int32_t>(read_le32(value.data() + at))); };
    if (name == "dataWindow" && type == "box2i") {
        layout.min_x = number(0), layout.min_y = number(4), layout.max_x = number(8), layout.max_y = number(12);
    } else if (name == "compression" && type == "compression") {
        layout.compression = value[0];
    } else if (name == "tiles" && type == "tiledesc") {
        layout.tiles = ExrTiles{read_le32(value.data()), read_le32(value.data() + 4), static_cast<std::uint8_t>(value[8] & 0x0F),
                                static_cast<std::uint8_t>(value[8] >> 4)};
    } else if (name == "type" && type == "string") {
        const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
        layout.tiled_type = text == "tiledimage" || text == "deeptile";
        layout.deep = text == "deepscanline" || text == "deeptile";
    }
}

// Lines the library reads and decompresses at a time for a compression;
// `unknown` for one it does not know.
std::uint64_t exr_lines_per_block(std::uint8_t compression, std::uint64_t unknown) {
    switch (compression) {
        case Imf::NO_COMPRESSION:
        case Imf::RLE_COMPRESSION:
        case Imf::ZIPS_COMPRESSION: return 1;
        case Imf::ZIP_COMPRESSION:
        case Imf::PXR24_COMPRESSION: return 16;
        case Imf::PIZ_COMPRESSION:
        case Imf::B44_COMPRESSION:
        case Imf::B44A_COMPRESSION:
        case Imf::DWAA_COMPRESSION: return 32;
        case Imf::DWAB_COMPRESSION: return 256;
        default: return unknown;
    }
}

// The tiles of every level of a tiled picture, and their rows.
struct ExrTileCount {
    std::uint64_t tiles = 0, rows = 0, levels = 0;
};

ExrTileCount exr_tile_count(const ExrLayout& layout) {
    const ExrTiles& t = *layout.tiles;
    const bool up = t.rounding_mode == Imf::ROUND_UP;
    auto log2 = [&](std::uint64_t n) {
        std::uint64_t floor = 0;
        while ((std::uint64_t{2} << floor) <= n) ++floor;
        return floor + (up && (std::uint64_t{1} << floor) < n ? 1 : 0);
    };
    // Tiles across a side of `size` pixels at level `l`, in tiles of `tile`.
    auto across = [&](std::uint64_t size, std::uint64_t l, std::uint64_t tile) {
        std::uint64_t level = size >> l;
        if (up && (level << l) < size) ++level;
        return (std::max<std::uint64_t>(level, 1) + tile - 1) / tile;
    };
    const std::uint64_t w = layout.width(), h = layout.height();
    const std::uint64_t tx = std::max(t.x_size, 1u), ty = std::max(t.y_size, 1u);
    ExrTileCount count;
    if (t.level_mode == Imf::RIPMAP_LEVELS) {
        const std::uint64_t x_levels = log2(w) + 1, y_levels = log2(h) + 1;
        std::uint64_t columns = 0, rows = 0;
        for (std::uint64_t l = 0; l < x_levels; ++l) columns += across(w, l, tx);
        for (std::uint64_t l = 0; l < y_levels; ++l) rows += across(h, l, ty);
        return {saturating_mul(columns, rows), saturating_mul(x_levels, rows), x_levels * y_levels};
    }
    const std::uint64_t levels = t.level_mode == Imf::MIPMAP_LEVELS ? log2(std::max(w, h)) + 1 : 1;
    for (std::uint64_t l = 0; l < levels; ++l) {
        count.tiles = saturating_add(count.tiles, saturating_mul(across(w, l, tx), across(h, l, ty)));
        count.rows += across(h, l, ty);
    }
    count.levels = levels;
    return count;
}

// Bytes of the tables a reader of the picture keeps: `table` for the library's
// own reader of the part, and otherwise only the chunk offsets that a
// multi-part file keeps for every part (with the offsets of its tiles laid out
// by level, should the library rebuild a broken table).
std::uint64_t exr_table_bytes(const ExrLayout& layout, bool tiled, bool reader) {
    if (tiled) {
        if (!layout.tiles) return 0;  // refused by the library before it builds a table
        const ExrTileCount count = exr_tile_count(layout);
        const std::uint64_t offsets = saturating_add(saturating_mul(count.tiles, EXR_OFFSET_BYTES),
                                                     saturating_mul(count.rows, EXR_TILE_ROW_BYTES) + count.levels * 32);
        return reader ? offsets : saturating_add(offsets, saturating_mul(count.tiles, EXR_OFFSET_BYTES));
    }
    const std::uint64_t lines = layout.height();
    const std::uint64_t blocks = (lines + exr_lines_per_block(layout.compression, 1) - 1) / exr_lines_per_block(layout.compression, 1);
    const std::uint64_t offsets = saturating_mul(blocks, EXR_OFFSET_BYTES);
    return reader ? saturating_add(offsets, saturating_mul(lines, EXR_LINE_BYTES)) : offsets;
}

// What the library builds from a file's headers before it reads a pixel.
struct ExrHeaders {
    ExrLayout layout;              // of the first part, the one decoded
    std::uint64_t first_bytes = 0; // one copy of the first part's header
    std::uint64_t all_bytes = 0;   // one copy of every part's header
    std::uint64_t extra = 0;       // beside the copies: previews built twice, tables of other parts
    std::uint64_t channels = 0;    // of the first part
    bool multipart = false;
};

// The headers of a file, walked and counted; a fault of the walk.
std::expected<ExrHeaders, std::string> exr_headers(ImageBytes b, std::uint32_t version, const DecodeRequest& request) {
    ExrHeaders headers;
    headers.multipart = (version & 0x1000) != 0;
    ExrLayout part_layout;
    std::uint64_t part_bytes = EXR_HEADER_BYTES, file_channels = 0;
    auto visit = [&](std::uint64_t part, std::string_view name, std::string_view type, ImageBytes value,
                     std::uint64_t cost) -> std::optional<std::string> {
        exr_learn_layout(part_layout, name, type, value);
        part_bytes = saturating_add(part_bytes, saturating_add(EXR_ATTRIBUTE_BYTES, cost));
        // Reading a preview builds it twice.
        if (type == "preview") headers.extra = saturating_add(headers.extra, cost);
        if (type == "chlist") {
            const std::uint64_t channels = cost / EXR_CHANNEL_BYTES;
            file_channels += channels;
            if (file_channels > EXR_CHANNELS_MAX)
                return "OpenEXR header names more than " + std::to_string(EXR_CHANNELS_MAX) + " channels";
            if (part == 0 && name == "channels") headers.channels += channels;
        }
        return std::nullopt;
    };
    auto end = [&](std::uint64_t part) -> std::optional<std::string> {
        const bool tiled = headers.multipart ? part_layout.tiled_type : (version & 0x200) != 0;
        if (part == 0) {
            headers.layout = part_layout;
            headers.first_bytes = part_bytes;
            headers.extra = saturating_add(headers.extra, exr_table_bytes(part_layout, tiled, true));
        }
        if (headers.multipart) headers.extra = saturating_add(headers.extra, exr_table_bytes(part_layout, tiled, false));
        headers.all_bytes = saturating_add(headers.all_bytes, part_bytes);
        part_layout = ExrLayout{};
        part_bytes = EXR_HEADER_BYTES;
        return std::nullopt;
    };
    if (auto fault = exr_walk_headers(b, version, request, visit, end)) return std::unexpected(*fault);
    return headers;
}

// The sum, over the first part's channels, of the bytes of a row of samples
// `across` pixels wide: for the picture's width and for a tile's.
struct ExrRowBytes {
    std::uint64_t picture = 0, tile = 0;
};

ExrRowBytes exr_row_bytes(ImageBytes b, std::uint32_t version, const ExrHeaders& headers, const DecodeRequest& request) {
    ExrRowBytes sums;
    const std::uint64_t width = headers.layout.width();
    const std::uint64_t tile = headers.layout.tiles ? std::max(headers.layout.tiles->x_size, 1u) : 1;
    ExrWalk walk(request);
    auto visit = [&](std::uint64_t part, std::string_view name, std::string_view type, ImageBytes value,
                     std::uint64_t) -> std::optional<std::string> {
        if (part == 0 && name == "channels" && type == "chlist")
            exr_channels(value, walk, [&](const ExrChannel& c) {
                sums.picture = saturating_add(sums.picture, (width + c.x_sampling - 1) / c.x_sampling * c.bytes);
                sums.tile = saturating_add(sums.tile, (tile + c.x_sampling - 1) / c.x_sampling * c.bytes);
            });
        return std::nullopt;
    };
    // Past the first part there is nothing to add: the walk ends there.
    auto end = [](std::uint64_t) -> std::optional<std::string> { return std::string(); };
    (void)exr_walk_headers(b, version, request, visit, end);
    return sums;
}

// Bytes of the library's own buffers for reading the pixels of a picture
// `width` wide: its line buffers hold the samples of every channel of the file
// for a block of lines, whose height the compression sets, twice (compressed
// and not) in each of its two buffers; luminance pictures are made RGBA through
// a few dozen lines of their own. A tiled picture's buffers hold a tile each,
// at the size its header declares whatever the picture's (a 4 x 6 picture in
// tiles of 65028 x 1028 made the library allocate 510 MiB a buffer), beside a
// row of tiles the picture's width for reading it by lines.
std::uint64_t exr_buffer_bytes(const ExrLayout& layout, const ExrRowBytes& rows) {
    const std::uint64_t converted = layout.width() * sizeof(Imf::Rgba) * 64;
    if (layout.tiles) {
        const std::uint64_t down = std::max(layout.tiles->y_size, 1u);
        const std::uint64_t buffers = saturating_mul(saturating_mul(rows.tile, down), 4);
        const std::uint64_t row_of_tiles = saturating_mul(rows.picture, down);
        return saturating_add(saturating_add(buffers, row_of_tiles), converted);
    }
    return saturating_add(saturating_mul(rows.picture, exr_lines_per_block(layout.compression, 256) * 4), converted);
}

// Everything the library holds to decode the picture beside its pixels: its
// buffers, the copies of the headers (the input file's and its reader's; a
// multi-part file also keeps every header twice more, and copies them as its
// list of headers grows), the state it keeps for each channel, and the tables.
std::uint64_t exr_library_bytes(const ExrHeaders& headers, const ExrRowBytes& rows) {
    const std::uint64_t copies = headers.multipart ? saturating_add(saturating_mul(headers.all_bytes, 3),
                                                                    saturating_mul(headers.first_bytes, 2))
                                                   : saturating_mul(headers.first_bytes, 2);
    const std::uint64_t state = saturating_mul(headers.channels, EXR_CHANNEL_STATE_BYTES);
    return saturating_add(saturating_add(exr_buffer_bytes(headers.layout, rows), copies), saturating_add(state, headers.extra));
}

}  // namespace

DecodeResult decode_exr(ImageBytes bytes, const DecodeRequest& request) {
    try {
        // The headers are walked and counted before the library reads them:
        // reading one already builds what it declares.
        if (bytes.size() < 8) return std::unexpected("OpenEXR header is truncated");
        const std::uint32_t version = read_le32(bytes.data() + 4);
        const auto headers = exr_headers(bytes, version, request);
        if (!headers) return std::unexpected(headers.error());
        const ExrLayout& layout = headers->layout;
        const std::int64_t w = layout.max_x - layout.min_x + 1;
        const std::int64_t h = layout.max_y - layout.min_y + 1;
        // A deep picture keeps any number of samples in each pixel, told only by
        // its data, and the library composites all the samples of the lines it
        // reads at once: 4 x 4 pixels of a million samples each, a 311 kB file,
        // took 630 MB.
        // (A single part's type counts only when the file says it is not a plain picture.)
        if (layout.deep && (version & 0x1800) != 0) return std::unexpected("OpenEXR deep pictures are not supported");
        if (w <= 0 || h <= 0) return std::unexpected(std::string(NO_PIXELS));  // an empty or inverted window
        if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4))
            return std::unexpected(*err);
        // The library decompresses the samples of every channel, shown or not,
        // and walks every channel on every line: a thousand channels made a
        // 1 MB file cost a minute. They are held to the decoding limit as if
        // they were the picture's own (a channel sampled sparsely across lines
        // still counts each line).
        const ExrRowBytes rows = exr_row_bytes(bytes, version, *headers, request);
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        if (saturating_mul(rows.picture, static_cast<std::uint64_t>(h)) > IMAGE_DECODE_LIMIT)
            return std::unexpected("image of " + dimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)) +
                                   " in " + std::to_string(headers->channels) + " channels exceeds the decoding limit of " +
                                   std::to_string(IMAGE_DECODE_LIMIT) + " bytes");
        // Beside the library's buffers, headers and tables: the band of pixels
        // read at a time, and 1 MiB to spare.
        const std::uint64_t library = exr_library_bytes(*headers, rows);
        const std::uint64_t others = EXR_BAND_BYTES + (1u << 20);
        auto memory = hold_for_decode(request, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4,
                                      saturating_add(library, others));
        if (!memory) return std::unexpected(memory.error());

        ExrMemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream, 1);
        // The frame buffer below is placed by the window walked above: the
        // library must have read the same one.
        const Imath::Box2i window = file.dataWindow();
        if (window.min.x != layout.min_x || window.min.y != layout.min_y || window.max.x != layout.max_x ||
            window.max.y != layout.max_y)
            return std::unexpected("OpenEXR header is malformed");
        const std::int64_t band = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(EXR_BAND_BYTES / (static_cast<std::size_t>(w) * sizeof(Imf::Rgba))), 1, h);
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(band * w));
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(w * h) * 4);
        for (std::int64_t top = 0; top < h; top += band) {
            if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
            const std::int64_t rows = std::min(band, h - top);
            const std::int64_t first = window.min.y + top;
            // The frame buffer's origin is where pixel (0, 0) would be. A data
            // window far from the origin puts that address outside the process, so
            // it is computed as an integer: the decoder only adds the window back.
            const std::int64_t origin_offset =
                (std::int64_t{window.min.x} + first * w) * static_cast<std::int64_t>(sizeof(Imf::Rgba));
            const auto origin = reinterpret_cast<std::uintptr_t>(pixels.data()) - static_cast<std::uintptr_t>(origin_offset);
            file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(w));
            file.readPixels(static_cast<int>(first), static_cast<int>(first + rows - 1));
            float* out = append_samples(samples, static_cast<std::size_t>(rows * w) * 4);
            for (std::size_t i = 0, n = static_cast<std::size_t>(rows * w); i < n; ++i) {
                out[i * 4] = pixels[i].r;
                out[i * 4 + 1] = pixels[i].g;
                out[i * 4 + 2] = pixels[i].b;
                out[i * 4 + 3] = pixels[i].a;
            }
        }
        return image_of(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, std::move(samples),
                        std::move(*memory));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kelvanto
