#include "image/image_codecs.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <variant>

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <spng.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

// qoi.h is a single-header library: this is the one source that holds its code.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

namespace kelvanto {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};

std::string dimensions(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// The error of data that cannot hold the pixels its header declares.
std::string too_short(std::string_view format, std::uint64_t width, std::uint64_t height) {
    return std::string(format) + " data is too short for " + dimensions(width, height);
}

// Appends `count` samples to samples reserved for the whole image and returns
// where they begin: the decoder writes the next rows there. Within the
// reservation nothing moves, and what is never reached is never touched.
template <typename T>
T* append_samples(std::vector<T>& samples, std::size_t count) {
    const std::size_t at = samples.size();
    samples.resize(at + count);
    return samples.data() + at;
}

template <typename T>
DecodedImage image_of(std::uint32_t width, std::uint32_t height, unsigned channels, std::vector<T> samples) {
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.channels = static_cast<std::uint8_t>(channels);
    img.samples = std::move(samples);
    return img;
}

// ---------------------------------------------------------------- PNG (libspng)

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// What decoding a PNG needs to know before the library sees it, from a walk
// over its chunks (4-byte length, 4-byte type, data, 4-byte CRC).
struct PngLayout {
    bool transparency = false;     // a tRNS chunk before the image data
    std::uint64_t image_data = 0;  // bytes of IDAT data present
    // The signature and the chunks the pixels depend on. Ancillary chunks other
    // than tRNS are left out: the library would keep their text, profiles and
    // Exif in memory, inflating compressed ones a thousandfold, for nothing
    // that is printed.
    std::vector<ImageBytes> kept;
};

PngLayout png_layout(ImageBytes b) {
    PngLayout layout;
    layout.kept.push_back(b.first(std::min(b.size(), png_signature.size())));
    bool image_data_seen = false;
    for (std::size_t at = png_signature.size(); b.size() - at >= 8;) {
        const std::uint64_t length = read_be32(b.data() + at);
        const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(12 + length, b.size() - at));
        const bool ancillary = (type[0] & 0x20) != 0;
        if (type == "IDAT") {
            image_data_seen = true;
            layout.image_data += std::min<std::uint64_t>(length, present - 8);
        }
        if (type == "tRNS" && !image_data_seen) layout.transparency = true;
        if (!ancillary || type == "tRNS") layout.kept.push_back(b.subspan(at, present));
        if (present < 12 + length || type == "IEND") break;
        at += present;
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
std::optional<std::string> check_png(ImageBytes b, const PngLayout& layout) {
    if (!starts_with(b, png_signature) || b.size() < 26 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const std::uint32_t w = read_be32(b.data() + 16), h = read_be32(b.data() + 20);
    const unsigned depth = b[24], colour_type = b[25];
    unsigned channels = colour_type == 0 ? 1 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 3;
    if (layout.transparency && (colour_type == 0 || colour_type == 2 || colour_type == 3)) ++channels;
    return check_decode_limit(w, h, channels, depth == 16 ? 2 : 1);
}

// DEFLATE writes at most 258 bytes for a match, whose length and distance codes
// take at least one bit each: one compressed byte never inflates to more than
// 4 * 258 = 1032 bytes, so image data below that bound cannot hold the rows.
std::optional<std::string> check_png_data(const spng_ihdr& ihdr, const PngLayout& layout) {
    const unsigned type = ihdr.color_type;
    const unsigned stored_samples = type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4;
    const std::uint64_t filtered = png_filtered_size(ihdr.width, ihdr.height, std::uint64_t{ihdr.bit_depth} * stored_samples,
                                                     ihdr.interlace_method == SPNG_INTERLACE_ADAM7);
    if ((filtered + 1031) / 1032 > layout.image_data) return too_short("PNG image", ihdr.width, ihdr.height);
    return std::nullopt;
}

// Serves the kept pieces of a PNG to the library one after the other.
struct PngStream {
    const std::vector<ImageBytes>* pieces;
    std::size_t piece = 0, offset = 0;
};

int png_read(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto& s = *static_cast<PngStream*>(user);
    auto* out = static_cast<std::uint8_t*>(dest);
    while (length > 0) {
        if (s.piece == s.pieces->size()) return SPNG_IO_EOF;
        const ImageBytes piece = (*s.pieces)[s.piece];
        const std::size_t n = std::min(length, piece.size() - s.offset);
        std::memcpy(out, piece.data() + s.offset, n);
        out += n;
        length -= n;
        s.offset += n;
        if (s.offset == piece.size()) {
            ++s.piece;
            s.offset = 0;
        }
    }
    return 0;
}

}  // namespace

namespace {

// A PNG decoded whole, or (given a sizing) grey at the chosen size: then the rows
// of a non-interlaced image are made grey as they are decoded, and an
// interlaced one, whose passes each touch every part of it, is decoded whole first.
std::expected<std::variant<DecodedImage, GreyBitmap>, std::string> png_decode(ImageBytes bytes, const GreySizing* sizing) {
    const PngLayout layout = png_layout(bytes);
    if (auto err = check_png(bytes, layout)) return std::unexpected(*err);

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return std::unexpected("out of memory");
    // Beside the decoding limit, the library's own bounds: no dimension beyond
    // what the limit could allow, and no chunk (IDAT aside) or cache of chunks
    // beyond 1 MiB, far above the largest palette and tRNS that reach it.
    constexpr auto widest = static_cast<std::uint32_t>(std::min<std::uint64_t>(IMAGE_DECODE_LIMIT, INT32_MAX));
    spng_set_image_limits(ctx.get(), widest, widest);
    spng_set_chunk_limits(ctx.get(), 1 << 20, 1 << 20);
    PngStream stream{&layout.kept};
    spng_set_png_stream(ctx.get(), png_read, &stream);
    auto failure = [](int code) { return std::unexpected(std::string(spng_strerror(code))); };

    spng_ihdr ihdr{};
    if (const int e = spng_get_ihdr(ctx.get(), &ihdr)) return failure(e);
    spng_trns trns{};
    const bool transparency = spng_get_trns(ctx.get(), &trns) == 0;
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
    if (auto err = check_png_data(ihdr, layout)) return std::unexpected(*err);

    if (const int e = spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        return failure(e);
    const std::size_t row_bytes = std::size_t{ihdr.width} * channels * (wide ? 2 : 1);
    if (sizing != nullptr && ihdr.interlace_method != SPNG_INTERLACE_ADAM7) {
        GreyRows grey({ihdr.width, ihdr.height}, (*sizing)(ihdr.width, ihdr.height));
        auto grey_rows = [&]<typename T>(std::vector<T>& row) -> std::optional<std::string> {
            row.resize(row_bytes / sizeof(T));
            int e = 0;
            do {
                spng_row_info info{};
                if ((e = spng_get_row_info(ctx.get(), &info)) != 0) break;
                if ((e = spng_decode_row(ctx.get(), row.data(), row_bytes)) != 0 && e != SPNG_EOI) break;
                grey.put(info.row_num, row.data(), channels);
            } while (e == 0);
            if (e != SPNG_EOI) return std::string(spng_strerror(e));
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
            spng_row_info row{};
            if ((e = spng_get_row_info(ctx.get(), &row)) != 0) break;
            const std::size_t end = (std::size_t{row.row_num} + 1) * row_samples;
            if (samples.size() < end) samples.resize(end);
            e = spng_decode_row(ctx.get(), samples.data() + end - row_samples, row_bytes);
        } while (e == 0);
        if (e != SPNG_EOI) return std::string(spng_strerror(e));
        samples.resize(row_samples * ihdr.height);
        return std::nullopt;
    };
    if (wide) {
        std::vector<std::uint16_t> samples;
        if (auto err = decode_rows(samples)) return std::unexpected(*err);
        return whole(image_of(ihdr.width, ihdr.height, channels, std::move(samples)));
    }
    std::vector<std::uint8_t> samples;
    if (auto err = decode_rows(samples)) return std::unexpected(*err);
    return whole(image_of(ihdr.width, ihdr.height, channels, std::move(samples)));
}

}  // namespace

DecodeResult decode_png(ImageBytes bytes) {
    auto decoded = png_decode(bytes, nullptr);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::get<DecodedImage>(std::move(*decoded));
}

GreyResult decode_png_grey(ImageBytes bytes, const GreySizing& sizing) {
    auto decoded = png_decode(bytes, &sizing);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::get<GreyBitmap>(std::move(*decoded));
}

// ---------------------------------------------------------------- JPEG (libjpeg)

namespace {

// Most scans a JPEG may have: each scan of a progressive image passes over the
// whole image again, so a few bytes per scan could otherwise buy endless work.
constexpr int JPEG_MAX_SCANS = 500;

// The dimensions of the first frame header (SOFn), read before the library
// sees the data: the library refuses dimensions above its own maximum with a
// text that names no limit. One channel for grey, three for anything else.
std::optional<std::string> check_jpeg_header(ImageBytes b) {
    for (std::size_t at = 2; at + 4 <= b.size();) {
        if (b[at] != 0xFF) {  // stray bytes between markers, which libjpeg skips too
            ++at;
            continue;
        }
        const unsigned marker = b[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan data or end before any frame
        const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && length >= 8 && at + 10 <= b.size()) {
            const std::uint32_t height = (std::uint32_t{b[at + 5]} << 8) | b[at + 6];
            const std::uint32_t width = (std::uint32_t{b[at + 7]} << 8) | b[at + 8];
            return check_decode_limit(width, height, b[at + 9] == 1 ? 1 : 3, 1);
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// libjpeg reports a fatal error by calling back, and the callback may not
// return: it longjmps back to the session's jump buffer. The session and the
// functions that set that buffer hold nothing with a destructor.
struct JpegSession {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;
    // Data that ends early is read by libjpeg as the end of the image, with a
    // warning. A scan that needs bytes it does not have always fails; the end of
    // the data before the end-of-image marker fails where earlier scans or an
    // arithmetic decoder would leave the rest of the image invented (several
    // scans, arithmetic coding), and is harmless after one Huffman-coded scan
    // that had every byte it needed.
    bool end_is_fatal = false;
    std::uint64_t working_memory = 0;
};

JpegSession& session_of(j_common_ptr info) { return *static_cast<JpegSession*>(info->client_data); }

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    JpegSession& s = session_of(info);
    if (info->err->msg_code == JERR_NO_BACKING_STORE) {
        // libjpeg would hold a progressive image's coefficients beyond its memory
        // bound in a temporary file, which it is not given.
        const auto* d = reinterpret_cast<j_decompress_ptr>(info);
        std::snprintf(s.message, sizeof s.message,
                      "progressive JPEG of %u x %u pixels needs more than the %llu bytes of working memory that the "
                      "decoding limit leaves beside its pixels",
                      d->image_width, d->image_height, static_cast<unsigned long long>(s.working_memory));
    } else {
        info->err->format_message(info, s.message);
    }
    std::longjmp(s.jump, 1);
}

void jpeg_warning(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    const int code = info->err->msg_code;
    if (code == JWRN_HIT_MARKER || (code == JWRN_JPEG_EOF && session_of(info).end_is_fatal)) jpeg_fail(info);
}

void jpeg_progress(j_common_ptr info) {
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= JPEG_MAX_SCANS) return;
    JpegSession& s = session_of(info);
    std::snprintf(s.message, sizeof s.message, "JPEG image has more than %d scans", JPEG_MAX_SCANS);
    std::longjmp(s.jump, 1);
}

// Reads the headers. False with the message in the session on failure.
bool read_jpeg_header(JpegSession& s, ImageBytes bytes) {
    if (setjmp(s.jump) != 0) return false;
    s.info.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = jpeg_fail;
    s.errors.emit_message = jpeg_warning;
    s.info.client_data = &s;
    jpeg_create_decompress(&s.info);
    s.created = true;
    jpeg_mem_src(&s.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&s.info, TRUE);
    return true;
}

// Where the decoded rows go: told the output size once decompression has
// started, then handed each row (1 sample per pixel for grey, 3 for colour).
struct JpegRowSink {
    virtual ~JpegRowSink() = default;
    virtual void start(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::uint8_t* row(std::uint32_t y) = 0;  // where row y is decoded
    virtual void done(std::uint32_t y) = 0;          // row y is complete
};

// Decodes the pixels a row at a time into `sink`. CMYK arrives in `cmyk_row`
// and is converted into the sink's row. False with the message in the session
// on failure. The sink's calls hold nothing that the error's jump would skip.
bool read_jpeg_pixels(JpegSession& s, JpegRowSink& sink, std::vector<std::uint8_t>& cmyk_row) {
    if (setjmp(s.jump) != 0) return false;
    s.progress.progress_monitor = jpeg_progress;
    s.info.progress = &s.progress;
    s.info.mem->max_memory_to_use = static_cast<long>(s.working_memory);
    s.end_is_fatal = jpeg_has_multiple_scans(&s.info) || s.info.arith_code;
    jpeg_start_decompress(&s.info);
    const bool cmyk = s.info.out_color_space == JCS_CMYK;
    if (cmyk) cmyk_row.resize(std::size_t{s.info.output_width} * 4);
    sink.start(s.info.output_width, s.info.output_height);
    while (s.info.output_scanline < s.info.output_height) {
        const std::uint32_t y = s.info.output_scanline;
        std::uint8_t* out = sink.row(y);
        JSAMPROW row = cmyk ? cmyk_row.data() : out;
        if (jpeg_read_scanlines(&s.info, &row, 1) != 1) {
            std::snprintf(s.message, sizeof s.message, "JPEG data could not be decoded");
            return false;
        }
        if (cmyk) {
            // Adobe writes CMYK inverted, 255 meaning no ink: each colour is its
            // own value scaled by black's.
            auto scale = [](unsigned v, unsigned k) {
                const unsigned t = v * k + 128;
                return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
            };
            for (std::size_t x = 0; x < s.info.output_width; ++x) {
                const std::uint8_t* p = &cmyk_row[x * 4];
                out[x * 3] = scale(p[0], p[3]);
                out[x * 3 + 1] = scale(p[1], p[3]);
                out[x * 3 + 2] = scale(p[2], p[3]);
            }
        }
        sink.done(y);
    }
    return true;
}

// A JPEG session with its headers read and its output colour space chosen.
struct JpegStart {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 3;
};

std::optional<std::string> start_jpeg(JpegSession& s, ImageBytes bytes, JpegStart& start) {
    if (auto err = check_jpeg_header(bytes)) return err;
    if (!read_jpeg_header(s, bytes)) return std::string(s.message);
    switch (s.info.jpeg_color_space) {
        case JCS_GRAYSCALE: start.channels = 1; break;
        case JCS_YCbCr:
        case JCS_RGB: s.info.out_color_space = JCS_RGB; break;
        case JCS_CMYK:
        case JCS_YCCK: s.info.out_color_space = JCS_CMYK; break;
        default: return "unsupported JPEG colour space";
    }
    start.width = s.info.image_width;
    start.height = s.info.image_height;
    if (auto err = check_decode_limit(start.width, start.height, start.channels, 1)) return err;
    // The pixels and libjpeg's own memory (a progressive image keeps every
    // coefficient until its last scan) share the decoding limit; 0 would mean
    // no bound at all.
    const std::uint64_t pixel_bytes = std::uint64_t{start.width} * start.height * start.channels;
    s.working_memory = std::max<std::uint64_t>(1, IMAGE_DECODE_LIMIT - pixel_bytes);
    return std::nullopt;
}

struct JpegSessionEnd {
    JpegSession& s;
    ~JpegSessionEnd() {
        if (s.created) jpeg_destroy_decompress(&s.info);
    }
};

}  // namespace

DecodeResult decode_jpeg(ImageBytes bytes) {
    JpegSession s;
    const JpegSessionEnd end{s};
    JpegStart start;
    if (auto err = start_jpeg(s, bytes, start)) return std::unexpected(*err);

    // Rows are decoded straight into the samples, reserved for the whole image.
    struct Samples final : JpegRowSink {
        std::vector<std::uint8_t> samples;
        std::size_t row_samples = 0;
        void start(std::uint32_t width, std::uint32_t) override { row_samples = std::size_t{width} * channels; }
        std::uint8_t* row(std::uint32_t) override { return append_samples(samples, row_samples); }
        void done(std::uint32_t) override {}
        unsigned channels = 3;
    } sink;
    sink.channels = start.channels;
    sink.samples.reserve(std::size_t{start.width} * start.height * start.channels);
    std::vector<std::uint8_t> cmyk_row;
    if (!read_jpeg_pixels(s, sink, cmyk_row)) return std::unexpected(std::string(s.message));
    return image_of(start.width, start.height, start.channels, std::move(sink.samples));
}

GreyResult decode_jpeg_grey(ImageBytes bytes, const GreySizing& sizing) {
    JpegSession s;
    const JpegSessionEnd end{s};
    JpegStart start;
    if (auto err = start_jpeg(s, bytes, start)) return std::unexpected(*err);
    const PixelSize target = sizing(start.width, start.height);
    // libjpeg can leave out the finer frequencies of each 8 x 8 block and give
    // the picture at 1/2, 1/4 or 1/8 of its size for a fraction of the work
    // and memory: the smallest of those that still covers the target is taken.
    // A picture already at or below its target is decoded at its own size.
    auto covers = [&](std::uint32_t denominator) {
        return (start.width + denominator - 1) / denominator >= target.width &&
               (start.height + denominator - 1) / denominator >= target.height;
    };
    for (const std::uint32_t denominator : {8u, 4u, 2u}) {
        if (target.width < start.width && covers(denominator)) {
            s.info.scale_num = 1;
            s.info.scale_denom = denominator;
            break;
        }
    }

    // Each row is made grey as it arrives, from one row of colour.
    struct Grey final : JpegRowSink {
        PixelSize target;
        unsigned channels = 3;
        std::optional<GreyRows> rows;
        std::vector<std::uint8_t> row_samples;
        void start(std::uint32_t width, std::uint32_t height) override {
            rows.emplace(PixelSize{width, height}, target);
            row_samples.resize(std::size_t{width} * channels);
        }
        std::uint8_t* row(std::uint32_t) override { return row_samples.data(); }
        void done(std::uint32_t y) override { rows->put(y, row_samples.data(), channels); }
    } sink;
    sink.target = target;
    sink.channels = start.channels;
    std::vector<std::uint8_t> cmyk_row;
    if (!read_jpeg_pixels(s, sink, cmyk_row)) return std::unexpected(std::string(s.message));
    if (!sink.rows) return GreyRows({start.width, start.height}, target).take();
    return std::move(*sink.rows).take();
}

// ---------------------------------------------------------------- GIF (giflib)

namespace {

struct GifInput {
    ImageBytes bytes;
    std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* dest, int length) {
    auto& in = *static_cast<GifInput*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), in.bytes.size() - in.pos);
    std::memcpy(dest, in.bytes.data() + in.pos, n);
    in.pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// giflib reports a read past the end of the data as a failed read, or not at all.
std::string gif_error(const GifFileType* gif, int code) {
    const auto& in = *static_cast<const GifInput*>(gif->UserData);
    if (in.pos == in.bytes.size() && (code == D_GIF_SUCCEEDED || code == D_GIF_ERR_READ_FAILED)) return "GIF data is truncated";
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "invalid GIF data";
}

}  // namespace

DecodeResult decode_gif(ImageBytes bytes) {
    GifInput input{bytes};
    int open_error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, gif_read, &open_error));
    if (!gif) {
        const char* text = GifErrorString(open_error);
        return std::unexpected(input.pos == bytes.size() ? "GIF data is truncated" : text != nullptr ? text : "invalid GIF data");
    }
    const int sw = gif->SWidth, sh = gif->SHeight;
    if (sw <= 0 || sh <= 0) return std::unexpected("GIF image has no pixels");
    if (auto err = check_decode_limit(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), 4, 1))
        return std::unexpected(*err);

    // Extensions up to the first image; the last graphic control block before
    // it names the transparent colour.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == TERMINATE_RECORD_TYPE) return std::unexpected("GIF file holds no image");
        if (type != EXTENSION_RECORD_TYPE) continue;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            GraphicsControlBlock control{};
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
        }
        while (block != nullptr)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
    const GifImageDesc frame = gif->Image;
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0 || frame.Left > sw - frame.Width ||
        frame.Top > sh - frame.Height)
        return std::unexpected("GIF frame lies outside the logical screen");
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return std::unexpected("GIF image has no colour table");

    // The frame's LZW codes follow. A code of w bits (w from 1 to 12) stands for
    // at most min(2^w, 4096) pixels: the string of dictionary entry k is at most
    // k - clear code long, as each entry adds one pixel to an earlier code. The
    // most pixels per bit is thus 4096 / 12, so a byte gives at most
    // 8 * 4096 / 12 pixels: fewer bytes than pixels * 3 / 8192 cannot hold the frame.
    const std::uint64_t frame_pixels = std::uint64_t(frame.Width) * std::uint64_t(frame.Height);
    if (frame_pixels * 3 > std::uint64_t{bytes.size() - input.pos} * 8192)
        return std::unexpected(too_short("GIF image", static_cast<std::uint64_t>(frame.Width),
                                         static_cast<std::uint64_t>(frame.Height)));

    // The whole logical screen is the image, so it is allocated at once; the
    // frame's rows are written into it as they decode.
    std::vector<std::uint8_t> canvas(std::size_t(sw) * std::size_t(sh) * 4);
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto draw = [&](int y) {
        std::uint8_t* out = &canvas[(std::size_t(frame.Top + y) * std::size_t(sw) + std::size_t(frame.Left)) * 4];
        for (int x = 0; x < frame.Width; ++x, out += 4) {
            const int index = line[static_cast<std::size_t>(x)];
            // The transparent colour, and indexes past the table, leave the canvas as it is.
            if (index == transparent || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            out[0] = c.Red;
            out[1] = c.Green;
            out[2] = c.Blue;
            out[3] = 255;
        }
    };
    // Interlaced frames store every 8th row from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1.
    static constexpr int pass_start[] = {0, 4, 2, 1}, pass_step[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && frame.Width > 0; ++pass) {
        const int start = frame.Interlace ? pass_start[pass] : 0, step = frame.Interlace ? pass_step[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return std::unexpected(gif_error(gif.get(), gif->Error));
            draw(y);
        }
    }

    const int background = gif->SBackGroundColor;
    if (background > 0 && gif->SColorMap != nullptr && background < gif->SColorMap->ColorCount) {
        const GifColorType& c = gif->SColorMap->Colors[background];
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                if (y >= frame.Top && y < frame.Top + frame.Height && x >= frame.Left && x < frame.Left + frame.Width) continue;
                std::uint8_t* out = &canvas[(std::size_t(y) * std::size_t(sw) + std::size_t(x)) * 4];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
                out[3] = 255;
            }
    }
    return image_of(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh), 4, std::move(canvas));
}

// ---------------------------------------------------------------- WebP (libwebp)

DecodeResult decode_webp(ImageBytes bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    const unsigned channels = features.has_alpha ? 4 : 3;
    if (auto err = check_decode_limit(static_cast<std::uint64_t>(features.width),
                                      static_cast<std::uint64_t>(features.height), channels, 1))
        return std::unexpected(*err);
    // libwebp writes the whole image in one call, into the samples themselves.
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    const int stride = static_cast<int>(w * channels);
    std::vector<std::uint8_t> samples(std::size_t{w} * h * channels);
    const std::uint8_t* written =
        features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), samples.data(), samples.size(), stride);
    if (written == nullptr) return std::unexpected("WebP data could not be decoded");
    return image_of(w, h, channels, std::move(samples));
}

// ---------------------------------------------------------------- TIFF (libtiff)

namespace {

struct TiffMemory {
    ImageBytes bytes;
    std::uint64_t pos = 0;
    std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(handle);
    if (size < 0 || m->pos >= m->bytes.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    m->pos = base + offset;
    return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffMemory*>(handle)->bytes.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user_data);
    if (m->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        m->error = (module != nullptr && *module != '\0') ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Uncompressed strips and tiles hold exactly the bytes their rows need, so a
// file that ends before them is refused before anything is allocated. Only the
// end of the data is trusted, not the stored byte counts, which libtiff
// corrects for some writers.
bool tiff_data_missing(TIFF* tif, std::uint32_t height, std::uint64_t size) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE) return false;
    auto within = [&](std::uint32_t strile, std::uint64_t needed) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, strile);
        return offset <= size && needed <= size - offset;
    };
    if (TIFFIsTiled(tif)) {
        const std::uint64_t tile = TIFFTileSize64(tif);
        for (std::uint32_t t = 0, n = TIFFNumberOfTiles(tif); t < n; ++t)
            if (!within(t, tile)) return true;
        return false;
    }
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, std::max<std::uint32_t>(height, 1));
    const std::uint64_t strips_per_plane = (std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip;
    for (std::uint32_t s = 0, n = TIFFNumberOfStrips(tif); s < n; ++s) {
        const std::uint64_t first_row = (s % strips_per_plane) * rows_per_strip;
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_per_strip, height - first_row));
        if (!within(s, TIFFVStripSize64(tif, rows))) return true;
    }
    return false;
}

}  // namespace

DecodeResult decode_tiff(ImageBytes bytes) {
    TiffMemory memory{bytes, 0, {}};
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &memory);
    // No single buffer of libtiff's own beyond what the decoding limit allows.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(IMAGE_DECODE_LIMIT));
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
        TIFFClientOpenExt("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                          tiff_unmap, options.get()),
        TIFFClose);
    auto failure = [&](const char* fallback) {
        return std::unexpected(memory.error.empty() ? std::string(fallback) : memory.error);
    };
    if (!tif) return failure("invalid TIFF data");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return failure("TIFF image has no size");
    if (auto err = check_decode_limit(w, h, 4, 1)) return std::unexpected(*err);
    if (w == 0 || h == 0) return std::unexpected("TIFF image has no pixels");
    if (tiff_data_missing(tif.get(), h, bytes.size())) return std::unexpected("TIFF pixel data is truncated");

    char message[1024] = {};
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&reader, tif.get(), 1, message))
        return std::unexpected(std::string(message));
    const std::unique_ptr<TIFFRGBAImage, decltype(&TIFFRGBAImageEnd)> end_reader(&reader, TIFFRGBAImageEnd);
    reader.req_orientation = ORIENTATION_TOPLEFT;

    // The reader's 32-bit pixels hold R, G, B and A from the lowest byte up:
    // in memory on a little-endian machine, the RGBA samples themselves. It
    // writes a band of rows at a time (a strip or a row of tiles) into the
    // samples; a file stored bottom-up fills them from the end.
    std::uint32_t band = h;
    if (TIFFIsTiled(tif.get())) TIFFGetFieldDefaulted(tif.get(), TIFFTAG_TILELENGTH, &band);
    else TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &band);
    band = std::clamp<std::uint32_t>(band, 1, h);
    const bool bottom_up = reader.orientation == ORIENTATION_BOTLEFT || reader.orientation == ORIENTATION_BOTRIGHT ||
                           reader.orientation == ORIENTATION_LEFTBOT || reader.orientation == ORIENTATION_RIGHTBOT;
    const std::size_t row_samples = std::size_t{w} * 4;
    std::vector<std::uint8_t> samples;
    samples.reserve(row_samples * h);
    if (bottom_up) samples.resize(row_samples * h);
    for (std::uint32_t row = 0; row < h; row += band) {
        const std::uint32_t rows = std::min(band, h - row);
        std::uint8_t* dest = bottom_up ? samples.data() + (h - row - rows) * row_samples
                                       : append_samples(samples, rows * row_samples);
        reader.row_offset = static_cast<int>(row);
        reader.col_offset = 0;
        if (!TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(dest), w, rows))
            return failure("TIFF image could not be decoded");
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < samples.size(); i += 4) std::reverse(&samples[i], &samples[i] + 4);
    }
    return image_of(w, h, 4, std::move(samples));
}

// ---------------------------------------------------------------- OpenEXR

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

// OpenEXR reads each header attribute into a buffer of the size the attribute
// declares before it reads the value, so an 89-byte file can make it allocate and
// clear hundreds of megabytes. The attribute lists are walked here first (name,
// type name, 32-bit size, value; an empty name ends a header; a multi-part file
// ends its headers with an empty one): every declared value must lie within the data.
bool exr_attributes_fit(ImageBytes b, std::uint32_t version) {
    const bool multipart = (version & 0x1000) != 0;
    std::size_t at = 8;
    auto skip_text = [&] {  // a NUL-terminated name; false when it runs off the end
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, b.size() - at));
        if (end == nullptr) return false;
        at = static_cast<std::size_t>(end - b.data()) + 1;
        return true;
    };
    for (;;) {
        for (;;) {
            if (at >= b.size()) return false;
            if (b[at] == 0) {
                ++at;
                break;
            }
            if (!skip_text() || at >= b.size() || !skip_text() || b.size() - at < 4) return false;
            const std::uint32_t size = read_le32(b.data() + at);
            at += 4;
            if (size > b.size() - at) return false;  // a negative size too
            at += size;
        }
        if (!multipart) return true;
        if (at >= b.size()) return false;
        if (b[at] == 0) return true;
    }
}

}  // namespace

DecodeResult decode_exr(ImageBytes bytes) {
    try {
        // The header is read on its own first: opening the file for pixels
        // already sizes line buffers from the data window.
        if (bytes.size() < 8) return std::unexpected("OpenEXR header is truncated");
        ExrMemoryStream header_stream(bytes);
        header_stream.seekg(8);
        const std::uint32_t version = read_le32(bytes.data() + 4);
        if (!exr_attributes_fit(bytes, version)) return std::unexpected("OpenEXR header is truncated");
        Imf::Header header;
        int read_version = static_cast<int>(version);  // the reader may update it
        header.readFrom(header_stream, read_version);
        const Imath::Box2i window = header.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0) return std::unexpected("OpenEXR image has no pixels");
        if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4))
            return std::unexpected(*err);

        ExrMemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream, 1);
        const std::int64_t band = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(EXR_BAND_BYTES / (static_cast<std::size_t>(w) * sizeof(Imf::Rgba))), 1, h);
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(band * w));
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(w * h) * 4);
        for (std::int64_t top = 0; top < h; top += band) {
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
        return image_of(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, std::move(samples));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---------------------------------------------------------------- QOI (qoi.h)

DecodeResult decode_qoi(ImageBytes bytes) {
    if (bytes.size() < 14) return std::unexpected("QOI header is truncated");
    const std::uint32_t w = read_be32(bytes.data() + 4);
    const std::uint32_t h = read_be32(bytes.data() + 8);
    const unsigned channels = bytes[12];
    if (channels != 3 && channels != 4) return std::unexpected("invalid QOI channel count");
    if (auto err = check_decode_limit(w, h, channels, 1)) return std::unexpected(*err);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image data too large");
    // Between the 14-byte header and the 8-byte end marker, every byte gives at
    // most 62 pixels (a run); qoi.h repeats the last pixel where the data runs
    // out, so fewer bytes would cost a whole image's work for nothing.
    if (bytes.size() >= 22 && std::uint64_t{w} * h > 62 * std::uint64_t{bytes.size() - 22})
        return std::unexpected(too_short("QOI", w, h));
    qoi_desc desc{};
    std::unique_ptr<std::uint8_t, FreeDeleter<std::uint8_t>> pixels(
        static_cast<std::uint8_t*>(qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0)));
    if (!pixels) return std::unexpected("invalid QOI data");
    // qoi.h decodes only into a buffer of its own, so its pixels are copied once.
    return image_of(desc.width, desc.height, desc.channels,
                    std::vector<std::uint8_t>(pixels.get(), pixels.get() + std::size_t{desc.width} * desc.height * desc.channels));
}

// ---------------------------------------------------------------- BMP, TGA, Radiance HDR (stb_image)

namespace {

// Refuses data too short for the pixels of a width x height image, before the
// library allocates them; nothing when the data may hold them.
using DataCheck = std::optional<std::string> (*)(ImageBytes, std::uint64_t width, std::uint64_t height);

// stb_image pads data that ends early with zeros, so a short file would cost
// the work and memory of the image it claims. It is meant for trusted input and
// reads only the three formats here, each checked before it allocates.
DecodeResult decode_with_stb(ImageBytes bytes, DataCheck check_data) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image data too large");
    const auto* data = bytes.data();
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &channels)) return std::unexpected(std::string(stbi_failure_reason()));
    const bool is_float = stbi_is_hdr_from_memory(data, len) != 0;
    // A top-down BMP's height is reported negative, as stored.
    const std::uint64_t width = static_cast<std::uint64_t>(std::abs(std::int64_t{w}));
    const std::uint64_t height = static_cast<std::uint64_t>(std::abs(std::int64_t{h}));
    if (auto err = check_decode_limit(width, height, static_cast<unsigned>(channels), is_float ? 4 : 1))
        return std::unexpected(*err);
    if (width > 0 && height > 0)
        if (auto err = check_data(bytes, width, height)) return std::unexpected(*err);

    // stb_image decodes only into a buffer of its own, so its pixels are copied once.
    int cw = 0, ch = 0, cc = 0;
    auto take = [&]<typename T>(T* pixels) -> DecodeResult {
        if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
        std::unique_ptr<T, FreeDeleter<T>> owned(pixels);
        return image_of(static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), static_cast<unsigned>(cc),
                        std::vector<T>(pixels, pixels + std::size_t(cw) * ch * cc));
    };
    if (is_float) return take(stbi_loadf_from_memory(data, len, &cw, &ch, &cc, 0));
    return take(stbi_load_from_memory(data, len, &cw, &ch, &cc, 0));
}

// BMP: uncompressed rows (BI_RGB) and bit fields (BI_BITFIELDS) have a fixed
// size: each row is padded to 4 bytes, except that the last one may end with
// its pixels. They begin where the file header's offset says, for either
// header style; a negative height only turns the rows top-down.
std::optional<std::string> check_bmp_data(ImageBytes b, std::uint64_t width, std::uint64_t height) {
    const std::string truncated = "BMP pixel data is truncated";
    if (b.size() < 18) return truncated;
    const std::uint64_t offset = read_le32(b.data() + 10);
    const std::uint32_t header_size = read_le32(b.data() + 14);
    // The depth, and the compression of the longer headers, before any pixel.
    if (b.size() < (header_size == 12 ? 26u : 34u)) return truncated;
    const unsigned bits = read_le16(b.data() + (header_size == 12 ? 24 : 28));
    const std::uint32_t compression = header_size == 12 ? 0 : read_le32(b.data() + 30);
    if (compression != 0 && compression != 3) return std::nullopt;  // refused by the library before it allocates
    const std::uint64_t row = (width * bits + 7) / 8, stride = (row + 3) / 4 * 4;
    const std::uint64_t available = offset <= b.size() ? b.size() - offset : 0;
    if (row > available || (stride > 0 && (available - row) / stride < height - 1)) return truncated;
    return std::nullopt;
}

// TGA: after the 18-byte header come the ID field, the colour map and the
// pixels. Uncompressed pixels (types 1 to 3) have a fixed size. An RLE packet
// (types 9 to 11) is a header byte and at least one pixel value, and gives at
// most 128 pixels.
std::optional<std::string> check_tga_data(ImageBytes b, std::uint64_t width, std::uint64_t height) {
    if (b.size() < 18) return std::nullopt;
    const unsigned type = b[2], pixel_bytes = (b[16] + 7u) / 8;
    std::uint64_t at = 18 + std::uint64_t{b[0]};
    if (b[1] == 1) at += std::uint64_t{read_le16(b.data() + 5)} * ((b[7] + 7u) / 8);
    const std::uint64_t pixels = width * height;
    const bool rle = type >= 9;
    const std::uint64_t needed = rle ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
    if (at <= b.size() && needed <= b.size() - at) return std::nullopt;
    return rle ? too_short("TGA", width, height) : "TGA pixel data is truncated";
}

// Radiance HDR: header lines up to an empty one, then the resolution line, then
// the rows. stb_image pads short data with zeros and loops forever on a literal
// run of length 0, so the rows are walked here first, as it reads them:
// widths from 8 to 32767 may be run-length encoded (a 4-byte row header, then
// each of the 4 components in runs: a count above 128 repeats the next byte
// count - 128 times, any other count is followed by that many bytes); other
// widths, and every row from a first one that is not encoded, are flat, 4
// bytes a pixel. Rows the library would refuse are refused here, before it
// allocates the image.
std::optional<std::string> check_hdr_data(ImageBytes b, std::uint64_t width, std::uint64_t height) {
    // The lines as the library reads them: each runs to its line feed, and it reads
    // each as a C string, so the header also ends at a line that begins with a NUL.
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    auto after_line = [&](std::size_t from) {
        const auto end = text.find('\n', from);
        return end == std::string_view::npos ? text.size() : end + 1;
    };
    std::size_t at = after_line(0);  // the "#?RADIANCE" line
    while (at < text.size() && text[at] != '\n' && text[at] != '\0') at = after_line(at);
    if (at >= text.size()) return std::nullopt;  // no resolution line: the library refuses the file
    at = after_line(after_line(at));  // past the empty line and the resolution line
    const std::string short_data = too_short("Radiance HDR", width, height);
    const std::string invalid = "Radiance HDR row data is invalid";
    auto flat_fits = [&](std::uint64_t pixels) { return (b.size() - at) / 4 >= pixels; };
    if (width < 8 || width >= 32768) return flat_fits(width * height) ? std::nullopt : std::optional(short_data);
    for (std::uint64_t row = 0; row < height; ++row) {
        if (b.size() - at < 4) return short_data;
        if (b[at] != 2 || b[at + 1] != 2 || (b[at + 2] & 0x80) != 0)  // not encoded: the whole image is read flat
            return flat_fits(width * height) ? std::nullopt : std::optional(short_data);
        if (((std::uint64_t{b[at + 2]} << 8) | b[at + 3]) != width) return invalid;
        at += 4;
        for (int component = 0; component < 4; ++component) {
            for (std::uint64_t x = 0; x < width;) {
                if (at >= b.size()) return short_data;
                const unsigned count = b[at++];
                const std::uint64_t pixels = count > 128 ? count - 128 : count;
                if (pixels == 0 || pixels > width - x) return invalid;
                const std::uint64_t data = count > 128 ? 1 : pixels;
                if (b.size() - at < data) return short_data;
                at += static_cast<std::size_t>(data);
                x += pixels;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

DecodeResult decode_bmp(ImageBytes bytes) { return decode_with_stb(bytes, check_bmp_data); }
DecodeResult decode_tga(ImageBytes bytes) { return decode_with_stb(bytes, check_tga_data); }
DecodeResult decode_hdr(ImageBytes bytes) { return decode_with_stb(bytes, check_hdr_data); }

}  // namespace kelvanto
