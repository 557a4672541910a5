#include "image/codec_webp.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <webp/decode.h>

#include "image/codec_support.hpp"
#include "image/webp_lossless.hpp"

namespace kelvanto {

namespace {

// The data is handed to libwebp's incremental decoder a piece at a time, so
// that a decode given up stops between pieces: pieces of 4 KiB at first, which
// a small file whose every byte stands for many pixels fills at once, growing to
// 256 KiB for the long data of a large photograph, where a piece decodes quickly
// and more pieces would only add calls. (The pixels of a lossy picture follow
// the modes of all its blocks: one whose data is nearly all modes decodes in the
// last piece.)
constexpr std::size_t WEBP_FIRST_PIECE = 4096;
constexpr std::size_t WEBP_LARGEST_PIECE = 256 * 1024;

// libwebp's lossy decoder allocates about 125 bytes a column for a few rows
// of macroblocks (a flat picture of 16383 columns touches 1.5 MB of them); its
// other records, and those of the lossless decoder, stay under 1 MiB.
constexpr std::uint64_t LOSSY_BYTES_PER_COLUMN = 128;
constexpr std::uint64_t DECODER_RECORDS = 1u << 20;

struct WebPDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// Where a file's picture lies, found as libwebp's decoder finds it: past the
// RIFF header, a VP8X chunk and the chunks after it, the bitstream of a VP8
// (lossy) or VP8L (lossless) chunk, or a bare bitstream; and the last ALPH
// chunk before it, a lossy picture's alpha.
struct Layout {
    std::size_t image = 0;       // where the bitstream begins
    std::uint64_t declared = 0;  // the size its chunk declares (a bare one: the rest)
    bool lossless = false;
    std::optional<ImageBytes> alpha;
};

bool tag_is(ImageBytes bytes, std::size_t at, std::string_view tag) {
    return bytes.size() - at >= 4 && std::memcmp(bytes.data() + at, tag.data(), 4) == 0;
}

// Nothing where libwebp finds no picture to decode, or an animation (which it
// does not decode).
std::optional<Layout> layout_of(ImageBytes bytes) {
    constexpr std::uint32_t CHUNK_HEADER = 8, MOST_PAYLOAD = ~0u - CHUNK_HEADER - 1, ANIMATION = 0x02;
    Layout layout;
    std::size_t at = 0;
    std::uint32_t riff = 0;
    if (bytes.size() >= 12 && tag_is(bytes, 0, "RIFF")) {
        riff = read_le32(bytes.data() + 4);
        if (!tag_is(bytes, 8, "WEBP") || riff < 12 || riff > MOST_PAYLOAD) return std::nullopt;
        at = 12;
    }
    const auto left = [&] { return bytes.size() - at; };
    if (left() < CHUNK_HEADER) return std::nullopt;
    const bool extended = tag_is(bytes, at, "VP8X");
    if (extended) {
        if (riff == 0 || read_le32(bytes.data() + at + 4) != 10 || left() < 18 ||
            (read_le32(bytes.data() + at + 8) & ANIMATION) != 0)
            return std::nullopt;
        at += 18;
    }
    if (left() < 4) return std::nullopt;
    if (extended || (riff == 0 && tag_is(bytes, at, "ALPH"))) {
        std::uint32_t walked = 4 + CHUNK_HEADER + 10;  // "WEBP", and VP8X with its data
        for (;;) {
            if (left() < CHUNK_HEADER) return std::nullopt;
            const std::uint32_t size = read_le32(bytes.data() + at + 4);
            if (size > MOST_PAYLOAD) return std::nullopt;
            const std::uint32_t on_disk = (CHUNK_HEADER + size + 1) & ~1u;
            walked += on_disk;
            if (riff > 0 && walked > riff) return std::nullopt;
            if (tag_is(bytes, at, "VP8 ") || tag_is(bytes, at, "VP8L")) break;
            if (left() < on_disk) return std::nullopt;
            if (tag_is(bytes, at, "ALPH")) layout.alpha = bytes.subspan(at + CHUNK_HEADER, size);
            at += on_disk;
        }
    }
    if (left() < CHUNK_HEADER) return std::nullopt;
    if (tag_is(bytes, at, "VP8 ") || tag_is(bytes, at, "VP8L")) {
        layout.lossless = tag_is(bytes, at, "VP8L");
        layout.declared = read_le32(bytes.data() + at + 4);
        if (riff >= 12 && layout.declared > riff - 12) return std::nullopt;
        at += CHUNK_HEADER;
    } else {
        layout.lossless = left() >= 5 && bytes[at] == 0x2f && (bytes[at + 4] >> 5) == 0;
        layout.declared = left();
    }
    layout.image = at;
    return layout;
}

// The memory libwebp holds beside the samples it writes, and where the first
// piece handed to it should end: past the chunks before the picture's own,
// which it walks again for every piece until it has them all, and for a
// lossless picture past its whole header, which it parses again from its start
// for every piece that ends inside it (before: minutes for a header of 60 MB).
struct LibraryUse {
    std::uint64_t working = 0;
    std::size_t first_piece = 0;
};

std::expected<LibraryUse, std::string> library_use(ImageBytes bytes, const Layout& layout, std::uint32_t w,
                                                   std::uint32_t h, const DecodeControl& control) {
    LibraryUse use;
    // libwebp tries the header once it has an eighth of the lossless data.
    std::uint64_t first = layout.image + (layout.lossless ? layout.declared / 8 : 16);
    if (layout.lossless) {
        const auto header = read_lossless_header(bytes.subspan(layout.image), LosslessStream::Picture, w, h, control);
        if (!header) return std::unexpected(header.error());
        use.working = header->library_bytes;
        first = std::max(first, layout.image + header->header_bytes);
    } else {
        use.working = LOSSY_BYTES_PER_COLUMN * w;
        if (layout.alpha) {
            // libwebp decodes an ALPH chunk into a plane of its own, and fails
            // the picture where the chunk's first byte names no compression it
            // knows (none or lossless), nor pre-processing, or sets the two
            // bits that must be zero, or where uncompressed data are short.
            const ImageBytes alpha = *layout.alpha;
            const std::uint64_t plane = std::uint64_t{w} * h;
            if (alpha.size() <= 1) return std::unexpected(std::string(WEBP_UNDECODABLE));
            const unsigned method = alpha[0] & 3, preprocessing = (alpha[0] >> 4) & 3;
            if (method > 1 || preprocessing > 1 || (alpha[0] >> 6) != 0 || (method == 0 && alpha.size() - 1 < plane))
                return std::unexpected(std::string(WEBP_UNDECODABLE));
            use.working = saturating_add(use.working, plane);
            if (method == 1) {
                const auto header = read_lossless_header(alpha.subspan(1), LosslessStream::Alpha, w, h, control);
                if (!header) return std::unexpected(header.error());
                use.working = saturating_add(use.working, header->library_bytes);
            }
        }
    }
    use.working = saturating_add(use.working, DECODER_RECORDS);
    use.first_piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), std::max<std::uint64_t>(first, WEBP_FIRST_PIECE)));
    return use;
}

}  // namespace

std::expected<std::uint64_t, std::string> webp_library_bytes(ImageBytes bytes, const DecodeControl& control) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    const auto layout = layout_of(bytes);
    if (!layout) return std::unexpected(std::string(WEBP_UNDECODABLE));
    const auto use = library_use(bytes, *layout, static_cast<std::uint32_t>(features.width),
                                 static_cast<std::uint32_t>(features.height), control);
    if (!use) return std::unexpected(use.error());
    return use->working;
}

DecodeResult decode_webp(ImageBytes bytes, const DecodeRequest& request) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    const unsigned channels = features.has_alpha ? 4 : 3;
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    if (auto err = check_decode_limit(w, h, channels, 1)) return std::unexpected(*err);
    // The incremental decoder stops once it has every pixel, where the whole
    // file was once required: the size its container declares must be there.
    if (starts_with(bytes, "RIFF") && bytes.size() >= 8 && read_le32(bytes.data() + 4) > bytes.size() - 8)
        return std::unexpected("WebP data is truncated");
    const auto layout = layout_of(bytes);
    if (!layout) return std::unexpected(std::string(WEBP_UNDECODABLE));
    const auto use = library_use(bytes, *layout, w, h, request.control);
    if (!use) return std::unexpected(use.error());
    auto memory = hold_for_decode(request, w, h, channels, 1, use->working);
    if (!memory) return std::unexpected(memory.error());
    // libwebp writes the rows straight into the samples.
    const int stride = static_cast<int>(w * channels);
    std::vector<std::uint8_t> samples(std::size_t{w} * h * channels);
    const std::unique_ptr<WebPIDecoder, WebPDecoderDeleter> decoder(
        WebPINewRGB(features.has_alpha ? MODE_RGBA : MODE_RGB, samples.data(), samples.size(), stride));
    if (!decoder) return std::unexpected("out of memory");
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    std::size_t given = 0, piece = use->first_piece, doubling = WEBP_FIRST_PIECE;
    while (status == VP8_STATUS_SUSPENDED && given < bytes.size()) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        given = std::min(given + piece, bytes.size());
        status = WebPIUpdate(decoder.get(), bytes.data(), given);
        doubling = std::min(doubling * 2, WEBP_LARGEST_PIECE);
        piece = doubling;
    }
    if (status != VP8_STATUS_OK) return std::unexpected(std::string(WEBP_UNDECODABLE));
    return image_of(w, h, channels, std::move(samples), std::move(*memory));
}

}  // namespace kelvanto
