#include "image/codec_tiff.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "image/codec_jpeg.hpp"
#include "image/codec_support.hpp"
#include "image/codec_webp.hpp"

namespace kelvanto {

namespace {

// The text of a directory whose values would have libtiff read the file more than once.
constexpr std::string_view DIRECTORY_VALUES_SHARED = "TIFF directory entries share their values";

struct TiffMemory {
    ImageBytes bytes;
    const DecodeControl* control = nullptr;  // asked before each read
    std::uint64_t pos = 0;
    std::string error;
    // What libjpeg, decoding JPEG-compressed strips for libtiff, said of their data.
    std::string jpeg_warning;
    // The bytes libtiff has read, and the most it may read: while it opens the
    // file it reads the directory and the values of its entries, each kept in
    // memory of its own, so that entries naming the same bytes would cost their
    // size again and again (a directory of 100 entries naming one 1 MiB value
    // held 100 MiB). Entries whose values lie apart read at most the file.
    std::uint64_t read = 0;
    std::uint64_t most = UINT64_MAX;
    bool read_too_much = false;
};

tmsize_t tiff_read(thandle_t handle, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(handle);
    if (m->control->stopped()) {
        m->error = DECODE_CANCELLED;  // the read fails, and with it the decode
        return 0;
    }
    if (size < 0 || m->pos >= m->bytes.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
    if (n > m->most - m->read) {
        m->read_too_much = true;
        return 0;
    }
    m->read += n;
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

std::string tiff_message(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return (module != nullptr && *module != '\0') ? std::string(module) + ": " + text : std::string(text);
}

int tiff_error(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user_data);
    if (m->error.empty()) m->error = tiff_message(module, fmt, ap);
    return 1;
}

// libtiff warns of much that costs nothing (unknown tags, byte counts it
// corrects); libjpeg's warnings, which libtiff passes on under the module names
// below (for JPEG and old-style JPEG), are about the data of a JPEG strip,
// which libjpeg then invents, and fail the picture as they fail a JPEG file.
bool tiff_jpeg_module(const char* module) {
    return module != nullptr && (std::string_view(module) == "JPEGLib" || std::string_view(module) == "LibJpeg");
}

int tiff_warning(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TiffMemory*>(user_data);
    if (tiff_jpeg_module(module) && m->jpeg_warning.empty()) m->jpeg_warning = tiff_message(module, fmt, ap);
    return 1;
}

// The bytes of a strip or tile once decoded: a tile's are all alike, a strip
// of the last rows of a plane may have fewer.
std::uint64_t tiff_piece_size(TIFF* tif, std::uint32_t piece, std::uint32_t height) {
    if (TIFFIsTiled(tif)) return TIFFTileSize64(tif);
    std::uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, std::max<std::uint32_t>(height, 1));
    const std::uint64_t strips_per_plane = (std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip;
    const std::uint64_t first_row = (piece % strips_per_plane) * rows_per_strip;
    return TIFFVStripSize64(tif, static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_per_strip, height - first_row)));
}

std::uint32_t tiff_pieces(TIFF* tif) { return TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif); }

// A JPEG file may not buy more work with its scans than a few passes over its
// coefficients; libtiff decodes JPEG strips and tiles with a set-up of its own,
// which counts nothing and lets a progressive strip's scans repeat at will (16
// strips of 99 scans each took 12 s and 557 MB). libtiff's writer makes
// baseline strips only, so only sequential Huffman-coded ones (one pass over
// each component's data, each block costing bits of the file) are decoded: each
// strip or tile must begin with its markers up to such a frame header, with no
// stray byte between them, which libjpeg would pass over with a warning.
// (libtiff itself refuses old-style JPEG data other than sequential.)
//
// libjpeg holds a piece's rows as it decodes them, and every coefficient of
// the frame when the first scan does not code all its components (a scan per
// component: 2 bytes a sample, twice the strip itself), so the walk goes on to
// the first scan header; the frame's own size counts, which may exceed the
// strip's. Pieces may all point at the same bytes, or into each other's:
// those at one offset are walked once, and the walks together may not read
// more than the file holds, which pieces apart from each other never do.
std::expected<TiffJpegPieces, std::string> walk_jpeg_pieces(TIFF* tif, ImageBytes bytes, const DecodeControl& control) {
    TiffJpegPieces found;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_JPEG) return found;
    const std::uint32_t pieces = tiff_pieces(tif);
    auto offset = [&](std::uint32_t i) { return TIFFGetStrileOffset(tif, i); };
    // The bytes of a piece that the file holds.
    auto length = [&](std::uint32_t i) {
        const std::uint64_t after = bytes.size() - std::min<std::uint64_t>(offset(i), bytes.size());
        return std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), after);
    };
    // By offset, the longest first: a shorter piece at the same offset sees
    // what the longer one saw, when its walk ended within it. Writers store
    // pieces in that order, so they are sorted only when they are not.
    std::vector<std::uint32_t> order(pieces);
    for (std::uint32_t i = 0; i < pieces; ++i) order[i] = i;
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        return std::tuple(offset(a), length(b), a) < std::tuple(offset(b), length(a), b);
    };
    if (!std::ranges::is_sorted(order, before)) std::ranges::sort(order, before);
    std::optional<std::uint64_t> walked_at;  // the offset last walked
    JpegHeaders headers;
    for (const std::uint32_t i : order) {
        if (control.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        const std::uint64_t at = offset(i), size = length(i);
        if (at > bytes.size()) return std::unexpected("TIFF pixel data is truncated");
        if (walked_at != at || headers.end > size) {
            const std::uint64_t allowed = bytes.size() - found.bytes_walked;
            auto walked = read_jpeg_headers(bytes.subspan(at, std::min(size, allowed)), control);
            if (!walked) return std::unexpected(walked.error());
            headers = std::move(*walked);
            walked_at = at;
            found.bytes_walked += headers.bytes_walked;
            if (allowed < size && headers.end >= allowed) return std::unexpected("TIFF JPEG data is corrupt");
        }
        if (!headers.frame || headers.stray_after_frame) return std::unexpected("TIFF JPEG data is corrupt");
        if (headers.frame->marker != 0xC0 && headers.frame->marker != 0xC1)
            return std::unexpected("TIFF JPEG data is progressive or arithmetic-coded, which is not supported");
        if (headers.scan_components == 0) continue;  // libjpeg decodes nothing of it
        const bool every_coefficient = headers.scan_components < headers.frame->components;
        found.library_bytes = std::max(found.library_bytes, jpeg_frame_bytes(*headers.frame, every_coefficient));
    }
    return found;
}

// libtiff hands each WebP strip (or tile) to libwebp whole, and libwebp builds
// from a lossless stream's header a table of up to 20 kB for each group of
// codes it names, up to 65,536 groups (a 1024 x 1024 strip of 4096 groups held
// 43 MiB beside a share of 15): what it holds for the costliest piece is read
// from the pieces' own headers before libtiff decodes any. A header is read no
// further than its piece, and the pieces at one offset are read once, as the
// longest of them (a shorter one is cut short, and libwebp builds less of it);
// pieces that lie apart hold at most the file, so pieces whose reads would
// come to more overlap, and are refused.
std::expected<std::uint64_t, std::string> webp_pieces_bytes(TIFF* tif, ImageBytes bytes, const DecodeControl& control) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_WEBP) return 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // offset and length, within the file
    for (std::uint32_t i = 0, n = tiff_pieces(tif); i < n; ++i) {
        const std::uint64_t at = TIFFGetStrileOffset(tif, i);
        if (at >= bytes.size()) return std::unexpected("TIFF pixel data is truncated");
        pieces.emplace_back(at, std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), bytes.size() - at));
    }
    // By offset, the longest first.
    std::ranges::sort(pieces, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::uint64_t most = 0, read = 0;
    std::optional<std::uint64_t> read_at;
    for (const auto& [at, length] : pieces) {
        if (read_at == at) continue;
        read_at = at;
        read += length;
        if (read > bytes.size()) return std::unexpected("TIFF WebP data is corrupt");
        if (control.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        const auto held = webp_library_bytes(bytes.subspan(at, length), control);
        if (!held) {
            if (held.error() == DECODE_CANCELLED) return std::unexpected(held.error());
            return std::unexpected("TIFF WebP data is corrupt");
        }
        most = std::max(most, *held);
    }
    return most;
}

// Uncompressed strips and tiles hold exactly the bytes their rows need, so a
// file that ends before them is refused before anything is allocated. Only the
// end of the data is trusted, not the stored byte counts, which libtiff
// corrects for some writers.
bool tiff_data_missing(TIFF* tif, std::uint32_t height, std::uint64_t size) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE) return false;
    for (std::uint32_t i = 0, n = tiff_pieces(tif); i < n; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
        if (offset > size || tiff_piece_size(tif, i, height) > size - offset) return true;
    }
    return false;
}

// Bytes of strips that libtiff may read beyond both bounds below: about a
// quarter of a second of reading.
constexpr std::uint64_t TIFF_OVERREAD_FLOOR = std::uint64_t{256} << 20;

// libtiff reads each strip's (or tile's) bytes anew, also where several point
// at the same bytes, and its codec goes through them whole: 8000 one-row JPEG
// strips that share 262 kB cost 1.5 s, and a 5 MB file of them would cost
// minutes. Pieces that lie apart hold at most the file, and a piece's bytes are
// hardly ever more than twice what it decodes to; pieces past both, by more
// than a floor that lets small pieces share their bytes, are refused.
bool tiff_pieces_overread(TIFF* tif, std::uint32_t height, std::uint64_t size) {
    std::uint64_t stored = 0, decoded = 0;
    for (std::uint32_t i = 0, n = tiff_pieces(tif); i < n; ++i) {
        const std::uint64_t offset = std::min<std::uint64_t>(TIFFGetStrileOffset(tif, i), size);
        stored = saturating_add(stored, std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), size - offset));
        decoded = saturating_add(decoded, tiff_piece_size(tif, i, height));
    }
    return stored > TIFF_OVERREAD_FLOOR && stored > size && stored / 2 > decoded;
}

// jbigkit allocates the whole picture that a JBIG stream's header declares and
// decodes all of it before libtiff compares its size with the strip's (a
// 666-byte file declared 32768 x 32768 pixels, 128 MiB, for a strip of 512
// bytes): each strip's header is read first. It begins the strip: a byte of
// layers twice, the planes, a reserved byte, then the width and height, 32 bits
// big-endian each. libtiff hands jbigkit the strip's bytes reversed bit by bit
// when the file declares the usual fill order, most significant bit first.
bool tiff_jbig_too_large(TIFF* tif, std::uint32_t height, ImageBytes bytes) {
    std::uint16_t compression = COMPRESSION_NONE, fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_JBIG) return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
    for (std::uint32_t i = 0, n = tiff_pieces(tif); i < n; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
        std::uint8_t header[20];
        if (offset > bytes.size() || bytes.size() - offset < sizeof header) continue;  // jbigkit allocates nothing without it
        std::memcpy(header, bytes.data() + offset, sizeof header);
        if (fill_order == FILLORDER_MSB2LSB) TIFFReverseBits(header, sizeof header);
        const std::uint64_t row = (std::uint64_t{read_be32(header + 4)} + 7) / 8;
        const std::uint64_t declared = saturating_mul(row * read_be32(header + 8), header[2]);
        if (declared > tiff_piece_size(tif, i, height)) return true;
    }
    return false;
}

// Whether the first directory gives the image a zero width or height. libtiff
// refuses such a directory while it opens the file, with a text about scanline
// sizes, so the two tags are looked up here first: classic TIFF (16-bit entry
// count, 12-byte entries) and BigTIFF (64-bit count, 20-byte entries), in
// either byte order.
bool tiff_declares_no_pixels(ImageBytes b) {
    if (b.size() < 8) return false;
    const bool little = b[0] == 'I';
    auto number = [&](std::uint64_t at, unsigned size) -> std::optional<std::uint64_t> {
        if (at > b.size() || size > b.size() - at) return std::nullopt;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{b[at + (little ? i : size - 1 - i)]} << (8 * i);
        return v;
    };
    const bool big = number(2, 2) == 43u;
    const auto first = number(big ? 8 : 4, big ? 8 : 4);
    const auto count = first ? number(*first, big ? 8 : 2) : std::nullopt;
    if (!count) return false;
    const unsigned entry_size = big ? 20 : 12, value_at = big ? 12 : 8;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t entry = *first + (big ? 8 : 2) + i * entry_size;
        const auto tag = number(entry, 2), type = number(entry + 2, 2);
        if (!tag || !type) return false;
        if (*tag != TIFFTAG_IMAGEWIDTH && *tag != TIFFTAG_IMAGELENGTH) continue;
        const unsigned size = *type == TIFF_SHORT ? 2 : *type == TIFF_LONG ? 4 : *type == TIFF_LONG8 ? 8 : 0;
        if (size == 0 || size > (big ? 8u : 4u)) continue;
        if (number(entry + value_at, size) == 0u) return true;
    }
    return false;
}

// What libtiff holds beside the samples while its reader decodes them.
std::uint64_t tiff_library_bytes(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint64_t opening_read,
                                 std::uint64_t file_size) {
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples_per_pixel = 1, compression = COMPRESSION_NONE, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // The reader has two codecs give it 8-bit samples, and sets them up so
    // itself: libjpeg gives YCbCr strips as RGB, upsampled (twice what 4:2:0
    // takes), SGILog its colours as 8 bits (a quarter of its floats). Set up
    // first, the strip's size here is the size of what they decode.
    if (compression == COMPRESSION_JPEG && planar == PLANARCONFIG_CONTIG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if ((compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24) &&
        (photometric == PHOTOMETRIC_LOGLUV || photometric == PHOTOMETRIC_LOGL))
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
    // The reader decodes a strip (or a tile) at a time, one per plane when the
    // planes are stored apart, from its compressed bytes (at most the file).
    std::uint32_t piece_width = width, piece_rows = height;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &piece_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &piece_rows);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &piece_rows);
        piece_rows = std::clamp<std::uint32_t>(piece_rows, 1, height);
    }
    const std::uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    const std::uint64_t piece_pixels = std::uint64_t{piece_width} * piece_rows;
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::max<std::uint64_t>(samples_per_pixel, 1) : 1;
    // Codecs that keep more beside a piece, as measured: PixarLog inflates it
    // into 16-bit samples before it converts them, LERC into a piece of its
    // own with a mask beside it (a 410 kB PixarLog picture of 8000 x 8000
    // pixels in one strip once held 400 MiB beyond its share); jbigkit keeps
    // the picture it decodes with its lower resolutions (1.2 pieces); zstd and
    // liblzma keep a window of what they decoded, up to as much again; SGILog
    // keeps a 32-bit value a pixel before it converts them. (What libwebp
    // keeps is read from the WebP pieces themselves: webp_pieces_bytes.)
    std::uint64_t copies = 1, bytes_per_pixel = 0;
    switch (compression) {
        case COMPRESSION_PIXARLOG:
        case COMPRESSION_LERC:
        case COMPRESSION_JBIG: copies = 3; break;
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA: copies = 2; break;
        case COMPRESSION_SGILOG:
        case COMPRESSION_SGILOG24: bytes_per_pixel = 4; break;
        default: break;
    }
    const std::uint64_t buffers =
        saturating_add(saturating_mul(saturating_mul(piece, planes), copies), saturating_mul(piece_pixels, bytes_per_pixel));
    // The values of the directory's entries it read, a piece's offset and byte
    // count in 64 bits each (also where the file stores them in 16), and 2 MiB
    // for its codecs' state.
    const std::uint64_t directory = saturating_add(opening_read, saturating_mul(tiff_pieces(tif), 16));
    return saturating_add(saturating_add(buffers, directory), saturating_add(file_size, 2u << 20));
}

// libtiff reading a file in memory, with what its handlers were told.
struct TiffFile {
    TiffMemory memory;
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif{nullptr, TIFFClose};
    // The bytes read to open it: its directory and the values libtiff keeps.
    std::uint64_t opening_read = 0;

    TiffFile(ImageBytes bytes, const DecodeControl& control) : memory{bytes, &control, 0, {}, {}} {
        std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &memory);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &memory);
        // No single buffer of libtiff's own beyond what the decoding limit allows.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(IMAGE_DECODE_LIMIT));
        memory.most = bytes.size();
        tif.reset(TIFFClientOpenExt("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                    tiff_map, tiff_unmap, options.get()));
        opening_read = memory.read;
        memory.most = UINT64_MAX;
    }
    TiffFile(const TiffFile&) = delete;  // libtiff keeps the address of `memory`
    TiffFile& operator=(const TiffFile&) = delete;

    // libtiff's error, or `fallback` when it gave none.
    std::string error_or(const char* fallback) const {
        if (memory.read_too_much) return std::string(DIRECTORY_VALUES_SHARED);
        return memory.error.empty() ? std::string(fallback) : memory.error;
    }
};

}  // namespace

std::expected<TiffJpegPieces, std::string> walk_tiff_jpeg(ImageBytes bytes, const DecodeControl& control) {
    TiffFile file(bytes, control);
    if (!file.tif || file.memory.read_too_much) return std::unexpected(file.error_or("invalid TIFF data"));
    return walk_jpeg_pieces(file.tif.get(), bytes, control);
}

DecodeResult decode_tiff(ImageBytes bytes, const DecodeRequest& request) {
    if (tiff_declares_no_pixels(bytes)) return std::unexpected(std::string(NO_PIXELS));
    TiffFile file(bytes, request.control);
    TIFF* const tif = file.tif.get();
    auto failure = [&](const char* fallback) { return std::unexpected(file.error_or(fallback)); };
    // libtiff passes over an entry whose values it could not read; one cut off
    // here is refused.
    if (tif == nullptr || file.memory.read_too_much) return failure("invalid TIFF data");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return failure("TIFF image has no size");
    if (auto err = check_decode_limit(w, h, 4, 1)) return std::unexpected(*err);
    if (tiff_data_missing(tif, h, bytes.size())) return std::unexpected("TIFF pixel data is truncated");
    if (tiff_jbig_too_large(tif, h, bytes)) return std::unexpected("TIFF JBIG data declares more pixels than its strip");
    if (tiff_pieces_overread(tif, h, bytes.size()))
        return std::unexpected("TIFF strips share more data than their pixels need");
    // The job's bound and the budget's refusal are asked before the JPEG and
    // WebP pieces are walked, then what libjpeg or libwebp holds is added to
    // the share.
    const auto share = decode_share(request, w, h, 4, 1, tiff_library_bytes(tif, w, h, file.opening_read, bytes.size()));
    if (!share) return std::unexpected(share.error());
    const auto jpeg = walk_jpeg_pieces(tif, bytes, request.control);
    if (!jpeg) return std::unexpected(jpeg.error());
    const auto webp = webp_pieces_bytes(tif, bytes, request.control);
    if (!webp) return std::unexpected(webp.error());
    auto hold = hold_share(request, saturating_add(*share, saturating_add(jpeg->library_bytes, *webp)));
    if (!hold) return std::unexpected(hold.error());

    char message[1024] = {};
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&reader, tif, 1, message))
        return std::unexpected(std::string(message));
    const std::unique_ptr<TIFFRGBAImage, decltype(&TIFFRGBAImageEnd)> end_reader(&reader, TIFFRGBAImageEnd);
    reader.req_orientation = ORIENTATION_TOPLEFT;

    // The reader's 32-bit pixels hold R, G, B and A from the lowest byte up:
    // in memory on a little-endian machine, the RGBA samples themselves. It
    // writes a band of rows at a time (a strip or a row of tiles) into the
    // samples; a file stored bottom-up fills them from the end.
    std::uint32_t band = h;
    if (TIFFIsTiled(tif)) TIFFGetFieldDefaulted(tif, TIFFTAG_TILELENGTH, &band);
    else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
    band = std::clamp<std::uint32_t>(band, 1, h);
    const bool bottom_up = reader.orientation == ORIENTATION_BOTLEFT || reader.orientation == ORIENTATION_BOTRIGHT ||
                           reader.orientation == ORIENTATION_LEFTBOT || reader.orientation == ORIENTATION_RIGHTBOT;
    const std::size_t row_samples = std::size_t{w} * 4;
    std::vector<std::uint8_t> samples;
    samples.reserve(row_samples * h);
    if (bottom_up) samples.resize(row_samples * h);
    for (std::uint32_t row = 0; row < h; row += band) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        const std::uint32_t rows = std::min(band, h - row);
        std::uint8_t* dest = bottom_up ? samples.data() + (h - row - rows) * row_samples
                                       : append_samples(samples, rows * row_samples);
        reader.row_offset = static_cast<int>(row);
        reader.col_offset = 0;
        if (!TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(dest), w, rows))
            return failure("TIFF image could not be decoded");
        if (!file.memory.jpeg_warning.empty()) return std::unexpected(file.memory.jpeg_warning);
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < samples.size(); i += 4) std::reverse(&samples[i], &samples[i] + 4);
    }
    return image_of(w, h, 4, std::move(samples), std::move(*hold));
}

}  // namespace kelvanto
