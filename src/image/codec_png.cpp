#include "image/codec_png.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <variant>

#include <spng.h>

#include "image/codec_support.hpp"
#include "image/image_input.hpp"

namespace kelvanto {

namespace {

// ---------------------------------------------------------------- PNG (libspng)

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// The text of a PNG whose data ends before its rows do: inside or before its
// image data, or where the library wants more.
constexpr std::string_view PNG_TRUNCATED = "PNG data is truncated";

// What decoding a PNG needs to know before the library sees it, from a walk
// over its chunks (4-byte length, 4-byte type, data, 4-byte CRC) that reads
// their headers only.
struct PngLayout {
    bool transparency = false;     // a tRNS chunk before the image data
    std::uint64_t image_data = 0;  // bytes of IDAT data present
    bool cut = false;              // the data ends before the end chunk
};

// Ancillary chunks other than tRNS never reach the library: it would keep their
// text, profiles and Exif in memory, inflating compressed ones a thousandfold,
// for nothing that is printed.
bool png_chunk_skipped(const std::uint8_t* type) {
    const bool ancillary = (type[0] & 0x20) != 0;
    return ancillary && std::memcmp(type, "tRNS", 4) != 0;
}

// The walk stops at the end chunk, or where the data ends: between two chunks
// or inside one. Whether a cut matters is for the rows to tell: a picture
// whose rows are all there decodes, whatever was lost after them.
std::expected<PngLayout, std::string> png_layout(const ImageInput& input) {
    PngLayout layout;
    InputReader reader(input);
    bool image_data_seen = false;
    const std::uint64_t end = input.size();
    for (std::uint64_t at = png_signature.size();;) {
        if (at >= end) {
            layout.cut = true;
            break;
        }
        reader.seek(at);
        std::uint8_t header[8];
        const auto n = reader.read(header, sizeof header);
        if (!n) return std::unexpected(n.error());
        if (*n < sizeof header) {
            layout.cut = true;
            break;
        }
        const std::uint64_t length = read_be32(header), left = end - at - sizeof header;
        if (std::memcmp(header + 4, "IDAT", 4) == 0) {
            image_data_seen = true;
            layout.image_data += std::min(length, left);
        }
        if (std::memcmp(header + 4, "tRNS", 4) == 0 && !image_data_seen) layout.transparency = true;
        if (std::memcmp(header + 4, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    return layout;
}

// Bytes of filtered image data (a filter byte before each row) that the
// compressed stream must inflate to, over the seven passes when interlaced.
std::uint64_t png_filtered_size(std::uint64_t w, std::uint64_t h, std::uint64_t bits_per_pixel, bool interlaced) {
    auto rows = [&](std::uint64_t pw, std::uint64_t ph) { return pw == 0 ? 0 : ph * (1 + (pw * bits_per_pixel + 7) / 8); };
    if (!interlaced) return rows(w, h);
    return rows((w + 7) / 8, (h + 7) / 8) + rows((w + 3) / 8, (h + 7) / 8) + rows((w + 3) / 4, (h + 3) / 8) +
           rows((w + 1) / 4, (h + 3) / 4) + rows((w + 1) / 2, (h + 1) / 4) + rows(w / 2, (h + 1) / 2) + rows(w, h / 2);
}

// The limit is checked before the library reads anything: it refuses a large
// header with a text that names no limit. The channels are those the pixels
// decode to: a palette gives RGB, or RGBA with tRNS, and tRNS adds alpha to
// grey and RGB.
std::optional<std::string> check_png(const ImageInput& input, const PngLayout& layout) {
    std::uint8_t b[26];
    const auto n = input.read_at(0, b, sizeof b);
    if (!n) return n.error();
    if (*n < sizeof b || !starts_with(ImageBytes(b), png_signature) || std::memcmp(b + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const std::uint32_t w = read_be32(b + 16), h = read_be32(b + 20);
    const unsigned depth = b[24], colour_type = b[25];
    unsigned channels = colour_type == 0 ? 1 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 3;
    if (layout.transparency && (colour_type == 0 || colour_type == 2 || colour_type == 3)) ++channels;
    return check_decode_limit(w, h, channels, depth == 16 ? 2 : 1);
}

// DEFLATE writes at most 258 bytes for a match, whose length and distance codes
// take at least one bit each: one compressed byte never inflates to more than
// 4 * 258 = 1032 bytes, so image data below that bound cannot hold the rows.
// A file cut short says so, as the library would once it reached the cut.
std::optional<std::string> check_png_data(const spng_ihdr& ihdr, const PngLayout& layout) {
    const unsigned type = ihdr.color_type;
    const unsigned stored_samples = type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    const std::uint64_t filtered = png_filtered_size(ihdr.width, ihdr.height, std::uint64_t{ihdr.bit_depth} * stored_samples,
                                                     ihdr.interlace_method == SPNG_INTERLACE_ADAM7);
    if ((filtered + 1031) / 1032 <= layout.image_data) return std::nullopt;
    if (layout.cut) return std::string(PNG_TRUNCATED);
    return too_short("PNG image", ihdr.width, ihdr.height);
}

// Serves a PNG to the library as it asks for it: the signature, then each
// chunk but those it is not to see, read as it goes, up to the end chunk. The
// data ends where it ended when the walk saw it, however the chunks' lengths
// point, so a file and bytes in memory end alike. The library asks for bytes
// only while it still wants rows (it reads the image data chunk it ends in to
// its end, but not that chunk's checksum nor anything after it): an image data
// chunk cut short is served as far as it goes, and a cut anywhere else is told
// when the library reaches it.
struct PngStream {
    PngStream(const ImageInput& input, const DecodeControl& control) : reader(input), end(input.size()), control(&control) {}
    InputReader reader;
    std::uint64_t end;                           // where the data ends
    const DecodeControl* control;                // asked before each read
    std::uint8_t header[8] = {};
    std::size_t header_at = 0, header_left = 0;  // the current chunk's header, still to serve
    std::uint64_t body_left = 8;                 // its data and CRC (at first: the signature)
    bool ended = false;                          // the end chunk was reached
    std::string error;                           // why the input could not be read
};

int png_read(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto& s = *static_cast<PngStream*>(user);
    auto* out = static_cast<std::uint8_t*>(dest);
    if (s.control->stopped()) {
        s.error = DECODE_CANCELLED;
        return SPNG_IO_ERROR;
    }
    // Where the data ends before the library has what it asks for.
    auto cut = [&] {
        s.error = PNG_TRUNCATED;
        return SPNG_IO_EOF;
    };
    while (length > 0) {
        if (s.header_left > 0) {
            const std::size_t n = std::min(length, s.header_left);
            std::memcpy(out, s.header + s.header_at, n);
            s.header_at += n;
            s.header_left -= n;
            out += n;
            length -= n;
            continue;
        }
        const std::uint64_t left = s.end - std::min(s.end, s.reader.position());
        if (s.body_left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({length, s.body_left, left}));
            if (want == 0) return cut();
            const auto n = s.reader.read(out, want);
            if (!n) {
                s.error = n.error();
                return SPNG_IO_ERROR;
            }
            if (*n == 0) return cut();  // a file that has shrunk since it was opened
            s.body_left -= *n;
            out += *n;
            length -= *n;
            continue;
        }
        if (s.ended) return SPNG_IO_EOF;
        if (left < sizeof s.header) return cut();
        const auto n = s.reader.read(s.header, sizeof s.header);
        if (!n) {
            s.error = n.error();
            return SPNG_IO_ERROR;
        }
        if (*n < sizeof s.header) return cut();
        const std::uint64_t chunk = read_be32(s.header), after = left - sizeof s.header;
        if (png_chunk_skipped(s.header + 4)) {
            s.reader.skip(std::min(chunk + 4, after));
            continue;
        }
        if (std::memcmp(s.header + 4, "IDAT", 4) == 0) {
            if (chunk > after) {  // the rows it holds are what there is of it
                const auto served = static_cast<std::uint32_t>(after);
                s.header[0] = static_cast<std::uint8_t>(served >> 24);
                s.header[1] = static_cast<std::uint8_t>(served >> 16);
                s.header[2] = static_cast<std::uint8_t>(served >> 8);
                s.header[3] = static_cast<std::uint8_t>(served);
            }
        } else if (chunk + 4 > after) {
            return cut();
        }
        s.header_at = 0;
        s.header_left = sizeof s.header;
        s.body_left = std::min(chunk + 4, after);
        s.ended = std::memcmp(s.header + 4, "IEND", 4) == 0;
    }
    return 0;
}

}  // namespace

namespace {

// A PNG decoded whole, or (given a sizing) grey at the chosen size: then the rows
// of a non-interlaced image are made grey as they are decoded, and an
// interlaced one, whose passes each touch every part of it, is decoded whole first.
std::expected<std::variant<DecodedImage, GreyBitmap>, std::string> png_decode(const ImageInput& input,
                                                                              const GreySizing* sizing,
                                                                              const DecodeRequest& request) {
    const auto layout = png_layout(input);
    if (!layout) return std::unexpected(layout.error());
    if (auto err = check_png(input, *layout)) return std::unexpected(*err);

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return std::unexpected("out of memory");
    // Beside the decoding limit, the library's own bounds: no dimension beyond
    // what the limit could allow, and no chunk (IDAT aside) or cache of chunks
    // beyond 1 MiB, far above the largest palette and tRNS that reach it.
    constexpr auto widest = static_cast<std::uint32_t>(std::min<std::uint64_t>(IMAGE_DECODE_LIMIT, INT32_MAX));
    spng_set_image_limits(ctx.get(), widest, widest);
    spng_set_chunk_limits(ctx.get(), 1 << 20, 1 << 20);
    PngStream stream(input, request.control);
    spng_set_png_stream(ctx.get(), png_read, &stream);
    // The library's text, or why the input could not be read.
    auto text = [&](int code) { return stream.error.empty() ? std::string(spng_strerror(code)) : stream.error; };
    auto failure = [&](int code) { return std::unexpected(text(code)); };

    spng_ihdr ihdr{};
    if (const int e = spng_get_ihdr(ctx.get(), &ihdr)) return failure(e);
    // Reads the chunks before the image data: a fault there is the file's, and the
    // library answers every later call with a text that no longer says which.
    spng_trns trns{};
    const int trns_error = spng_get_trns(ctx.get(), &trns);
    if (trns_error != 0 && trns_error != SPNG_ECHUNKAVAIL) return failure(trns_error);
    const bool transparency = trns_error == 0;
    const unsigned colour_type = ihdr.color_type, depth = ihdr.bit_depth;
    const bool wide = depth == 16;
    // The stored format where it is already one of DecodedImage's; otherwise the
    // conversion that keeps its channels: sub-byte grey to 8 bits, a palette to
    // RGB, tRNS to an alpha channel.
    int format = SPNG_FMT_PNG;
    unsigned channels = colour_type == 0 ? 1 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 3;
    if (colour_type == SPNG_COLOR_TYPE_INDEXED) {
        format = transparency ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    } else if (transparency && colour_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        format = wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
    } else if (transparency && colour_type == SPNG_COLOR_TYPE_TRUECOLOR) {
        format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    } else if (colour_type == SPNG_COLOR_TYPE_GRAYSCALE && depth < 8) {
        format = SPNG_FMT_G8;
    }
    if (transparency && (colour_type == 0 || colour_type == 2 || colour_type == 3)) ++channels;
    if (auto err = check_decode_limit(ihdr.width, ihdr.height, channels, wide ? 2 : 1)) return std::unexpected(*err);
    if (auto err = check_png_data(ihdr, *layout)) return std::unexpected(*err);
    const std::size_t row_bytes = std::size_t{ihdr.width} * channels * (wide ? 2 : 1);
    const bool by_rows = sizing != nullptr && ihdr.interlace_method != SPNG_INTERLACE_ADAM7;
    // The library keeps the row being filtered and the one above it, its
    // inflater, and at most 1 MiB of chunks; rows made grey at once need one
    // row of their own, the others the whole picture.
    const std::uint64_t library_bytes = 3 * (std::uint64_t{row_bytes} + 8) + (1u << 20) + 65536;
    auto memory = hold_for_decode(request, ihdr.width, ihdr.height, channels, wide ? 2 : 1,
                                  library_bytes + (by_rows ? row_bytes : 0), !by_rows);
    if (!memory) return std::unexpected(memory.error());

    if (const int e = spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        return failure(e);
    if (by_rows) {
        GreyRows grey({ihdr.width, ihdr.height}, (*sizing)(ihdr.width, ihdr.height));
        auto grey_rows = [&]<typename T>(std::vector<T>& row) -> std::optional<std::string> {
            row.resize(row_bytes / sizeof(T));
            int e = 0;
            do {
                if (request.stopped()) return std::string(DECODE_CANCELLED);
                spng_row_info info{};
                if ((e = spng_get_row_info(ctx.get(), &info)) != 0) break;
                if ((e = spng_decode_row(ctx.get(), row.data(), row_bytes)) != 0 && e != SPNG_EOI) break;
                grey.put(info.row_num, row.data(), channels);
            } while (e == 0);
            if (e != SPNG_EOI) return text(e);
            return std::nullopt;
        };
        std::optional<std::string> err;
        if (wide) {
            std::vector<std::uint16_t> row;
            err = grey_rows(row);
        } else {
            std::vector<std::uint8_t> row;
            err = grey_rows(row);
        }
        if (err) return std::unexpected(*err);
        return std::move(grey).take();
    }
    auto whole = [&](DecodedImage image) -> std::variant<DecodedImage, GreyBitmap> {
        if (sizing != nullptr) return grey_at_size(image, *sizing);
        return image;
    };
    // Rows are decoded straight into the samples; an interlaced pass writes its
    // pixels into their final rows, which are grown as the passes reach them.
    auto decode_rows = [&]<typename T>(std::vector<T>& samples) -> std::optional<std::string> {
        const std::size_t row_samples = row_bytes / sizeof(T);
        samples.reserve(row_samples * ihdr.height);
        int e = 0;
        do {
            if (request.stopped()) return std::string(DECODE_CANCELLED);
            spng_row_info row{};
            if ((e = spng_get_row_info(ctx.get(), &row)) != 0) break;
            const std::size_t end = (std::size_t{row.row_num} + 1) * row_samples;
            if (samples.size() < end) samples.resize(end);
            e = spng_decode_row(ctx.get(), samples.data() + end - row_samples, row_bytes);
        } while (e == 0);
        if (e != SPNG_EOI) return text(e);
        samples.resize(row_samples * ihdr.height);
        return std::nullopt;
    };
    if (wide) {
        std::vector<std::uint16_t> samples;
        if (auto err = decode_rows(samples)) return std::unexpected(*err);
        return whole(image_of(ihdr.width, ihdr.height, channels, std::move(samples), std::move(*memory)));
    }
    std::vector<std::uint8_t> samples;
    if (auto err = decode_rows(samples)) return std::unexpected(*err);
    return whole(image_of(ihdr.width, ihdr.height, channels, std::move(samples), std::move(*memory)));
}

}  // namespace

DecodeResult decode_png(const ImageInput& input, const DecodeRequest& request) {
    auto decoded = png_decode(input, nullptr, request);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::get<DecodedImage>(std::move(*decoded));
}

GreyResult decode_png_grey(const ImageInput& input, const GreySizing& sizing, const DecodeRequest& request) {
    auto decoded = png_decode(input, &sizing, request);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::get<GreyBitmap>(std::move(*decoded));
}

}  // namespace kelvanto
