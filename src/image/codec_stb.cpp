#include "image/codec_stb.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include <stb_image.h>

#include "image/codec_support.hpp"

namespace kelvanto {

namespace {

// Refuses data too short for the pixels of a width x height image, before the
// library allocates them; nothing when the data may hold them.
using DataCheck = std::optional<std::string> (*)(ImageBytes, std::uint64_t width, std::uint64_t height);

// stb_image pads data that ends early with zeros, so a short file would cost
// the work and memory of the image it claims. It is meant for trusted input and
// reads only the three formats here, each checked before it allocates.
DecodeResult decode_with_stb(ImageBytes bytes, DataCheck check_data, const DecodeRequest& request) {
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
    if (auto err = check_data(bytes, width, height)) return std::unexpected(*err);
    // The library's buffer, the samples it is copied into a band at a time
    // (samples_of_buffer), and a Radiance row of 4 bytes a pixel.
    auto memory = hold_for_decode(request, width, height, static_cast<unsigned>(channels), is_float ? 4 : 1,
                                  BUFFER_BAND_BYTES + width * 4 + 65536);
    if (!memory) return std::unexpected(memory.error());

    int cw = 0, ch = 0, cc = 0;
    auto take = [&]<typename T>(T* pixels) -> DecodeResult {
        if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
        std::unique_ptr<T, FreeDeleter<T>> owned(pixels);
        // What the library decoded is what its header said: the share was taken for that.
        if (static_cast<std::uint64_t>(cw) != width || static_cast<std::uint64_t>(ch) != height || cc != channels)
            return std::unexpected("the decoded picture does not match its header");
        const std::size_t count = std::size_t(cw) * ch * cc;
        return image_of(static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), static_cast<unsigned>(cc),
                        samples_of_buffer(std::move(owned), count), std::move(*memory));
    };
    auto decode = [&]<typename T>(T* (*load)(const stbi_uc*, int, int*, int*, int*, int)) {
        T* pixels = nullptr;
        {
            const UnstoppableCall unstoppable;  // the library has no way to be stopped
            pixels = load(data, len, &cw, &ch, &cc, 0);
        }
        if (request.stopped()) {
            std::free(pixels);
            return DecodeResult(std::unexpected(std::string(DECODE_CANCELLED)));
        }
        return take(pixels);
    };
    if (is_float) return decode(stbi_loadf_from_memory);
    return decode(stbi_load_from_memory);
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
    // The library reads the field as a signed number and refuses only 1, 2 and 4
    // upwards before it allocates; any other value (a negative one too) is
    // decoded as uncompressed rows or bit fields, so those are checked here.
    const auto compression =
        header_size == 12 ? std::int32_t{0} : static_cast<std::int32_t>(read_le32(b.data() + 30));
    if (compression == 1 || compression == 2 || compression >= 4) return std::nullopt;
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

DecodeResult decode_bmp(ImageBytes bytes, const DecodeRequest& request) {
    return decode_with_stb(bytes, check_bmp_data, request);
}
DecodeResult decode_tga(ImageBytes bytes, const DecodeRequest& request) {
    // The library takes a zero width or height for another format's header.
    if (bytes.size() >= 18 && (read_le16(bytes.data() + 12) == 0 || read_le16(bytes.data() + 14) == 0))
        return std::unexpected(std::string(NO_PIXELS));
    return decode_with_stb(bytes, check_tga_data, request);
}
DecodeResult decode_hdr(ImageBytes bytes, const DecodeRequest& request) {
    return decode_with_stb(bytes, check_hdr_data, request);
}

}  // namespace kelvanto
