/*
 * Decoders for PNM (P1 to P7), farbfeld, ICO and DDS, plus check_decode_limit, which these
 * decoders use to reject oversized dimensions. The decoders follow one order: validate the header,
 * check the dimensions against the limit, confirm the input holds enough pixel data, take a memory
 * hold with hold_for_decode, and only then allocate and fill the samples. Between rows (or rows of
 * blocks) each filling loop checks request.stopped() and returns DECODE_CANCELLED. The hold
 * travels in DecodedImage::memory with 8-bit or 16-bit samples. ICO entries stored as PNG are
 * passed to a decoder the caller supplies; BMP entries, and DDS masked or DXT1/DXT3/DXT5 data, are
 * decoded here.
 */
#include "image/image_formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace kelvanto {

namespace {

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The image takes ownership of the hold; the sample buffer is zero-filled at width * height * 4
// bytes, and callers check the decoding limit before calling, so that product has already been
// bounded.
DecodedImage make_rgba8(std::uint32_t width, std::uint32_t height, DecodeBudget::Hold memory) {
    DecodedImage img;
    img.memory = std::move(memory);
    img.width = width;
    img.height = height;
    img.channels = 4;
    img.samples = std::vector<std::uint8_t>(std::size_t{width} * height * 4);
    return img;
}

// ---------------------------------------------------------------- PNM

class PnmReader {
public:
    // A cursor over the bytes that never reads past their end; skip() alone may move the position
    // beyond it, which at_end and rest both accept.
    explicit PnmReader(ImageBytes bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ >= bytes_.size(); }
    std::size_t pos() const { return pos_; }
    // No bounds check: the position may pass the end, after which at_end is true.
    void skip(std::size_t n) { pos_ += n; }

    // Skips white space and comments ("#" to the end of the line).
    void skip_space() {
        // A comment stops at its newline without consuming it; the next pass then skips that
        // newline as white space.
        while (!at_end()) {
            const auto c = bytes_[pos_];
            if (c == '#') {
                while (!at_end() && bytes_[pos_] != '\n') ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    std::optional<std::uint64_t> number() {
        skip_space();
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (!at_end() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
            // Refuses a digit once the value could overflow in value * 10 + 9, which also refuses
            // a few values just below UINT64_MAX.
            if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
            value = value * 10 + (bytes_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        // No digit at all gives nothing, with the position left after any white space skipped.
        if (digits == 0) return std::nullopt;
        return value;
    }

    // One "0" or "1" of a plain bitmap, which need not be separated.
    std::optional<unsigned> bit() {
        skip_space();
        if (at_end() || (bytes_[pos_] != '0' && bytes_[pos_] != '1')) return std::nullopt;
        // Exactly one character is consumed, so "0110" yields four bits.
        return bytes_[pos_++] - '0';
    }

    std::string_view line() {
        const std::size_t start = pos_;
        while (!at_end() && bytes_[pos_] != '\n') ++pos_;
        // A view into the bytes without the newline; a trailing '\r' is kept, which
        // read_pam_header trims.
        const std::string_view text(reinterpret_cast<const char*>(bytes_.data()) + start, pos_ - start);
        if (!at_end()) ++pos_;
        return text;
    }

    // The min covers a position moved past the end by skip, as when a header ends with no
    // separator byte after its last number.
    ImageBytes rest() const { return bytes_.subspan(std::min(pos_, bytes_.size())); }

private:
    ImageBytes bytes_;
    std::size_t pos_ = 0;
};

// `kind` is the digit after "P"; `depth` is the number of channels per pixel and `maxval` the
// largest sample value.
struct PnmHeader {
    char kind = 0;
    std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
};

std::expected<PnmHeader, std::string> read_pam_header(PnmReader& in) {
    // Fields a PAM header leaves out stay 0: a zero width or height fails check_decode_limit, a
    // zero maxval fails decode_pnm's range check, and a zero depth fails below.
    PnmHeader h{'7', 0, 0, 0, 0};
    in.line();  // the rest of the "P7" line
    for (;;) {
        // Running out of input before ENDHDR fails, including a header with no lines after "P7".
        if (in.at_end()) return std::unexpected("PAM header has no ENDHDR");
        std::string_view line = in.line();
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // Blank lines and comment lines are skipped.
        if (line.empty() || line.front() == '#') continue;
        if (line == "ENDHDR") break;
        // The key runs to the first space or tab, or is the whole line when there is none.
        const auto space = line.find_first_of(" \t");
        const std::string_view key = line.substr(0, space);
        if (key == "TUPLTYPE") continue;
        // A repeated key overwrites the earlier value, so the last one counts.
        std::uint64_t* field = key == "WIDTH" ? &h.width : key == "HEIGHT" ? &h.height
                               : key == "DEPTH" ? &h.depth : key == "MAXVAL" ? &h.maxval : nullptr;
        if (field == nullptr) return std::unexpected("unknown PAM header line: " + std::string(key));
        // Read where it stands: a header line may be as long as the file.
        const std::string_view value = line.substr(space == std::string_view::npos ? line.size() : space);
        // The reader is bounded to this line, so a key with no value cannot pick up digits from
        // the next line.
        PnmReader number_reader(ImageBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        const auto n = number_reader.number();
        if (!n) return std::unexpected("invalid PAM " + std::string(key) + " value");
        *field = *n;
    }
    // Depth becomes the channel count, stored in a uint8_t; 1 to 4 are accepted.
    if (h.depth < 1 || h.depth > 4) return std::unexpected("unsupported PAM depth " + decimal(h.depth));
    return h;
}

std::expected<PnmHeader, std::string> read_pnm_header(PnmReader& in, char kind) {
    // P1 and P4 bitmaps keep maxval 1 and depth 1; greymaps keep depth 1, and P3/P6 get 3 below.
    PnmHeader h{kind, 0, 0, 1, 1};
    // Steps over the "P" and the kind digit.
    in.skip(2);
    const auto width = in.number();
    const auto height = in.number();
    if (!width || !height) return std::unexpected("invalid PNM header");
    h.width = *width;
    h.height = *height;
    if (kind == '2' || kind == '3' || kind == '5' || kind == '6') {
        const auto maxval = in.number();
        if (!maxval) return std::unexpected("invalid PNM header");
        h.maxval = *maxval;
    }
    if (kind == '3' || kind == '6') h.depth = 3;
    // Exactly one byte is skipped: for "P5 2 2 255\n" the data starts right after the newline, so
    // a first data byte that looks like white space is kept. For P4 the byte follows the height,
    // since it has no maxval.
    if (kind == '4' || kind == '5' || kind == '6') in.skip(1);  // the single white-space byte before raw data
    return h;
}

}  // namespace

// Zero in either dimension gives NO_PIXELS. Both channels and bytes_per_sample are expected to be
// non-zero, since per_pixel divides the limit.
std::optional<std::string> check_decode_limit(std::uint64_t width, std::uint64_t height, unsigned channels,
                                              unsigned bytes_per_sample) {
    if (width == 0 || height == 0) return std::string(NO_PIXELS);
    const std::uint64_t per_pixel = std::uint64_t{channels} * bytes_per_sample;
    // The order keeps the product in range: once width is within the limit and height is at most
    // limit / width, width * height cannot overflow, and the byte count is then compared by
    // division. For example 4 x 3 pixels of 4 one-byte channels compares 12 pixels with
    // IMAGE_DECODE_LIMIT / 4.
    const bool too_large = (width > IMAGE_DECODE_LIMIT || height > IMAGE_DECODE_LIMIT / width ||
                            width * height > IMAGE_DECODE_LIMIT / per_pixel);
    if (!too_large) return std::nullopt;
    return "image of " + decimal(width) + " x " + decimal(height) + " pixels exceeds the decoding limit of " +
           decimal(IMAGE_DECODE_LIMIT) + " bytes";
}

DecodeResult decode_pnm(ImageBytes bytes, const DecodeRequest& request) {
    // Checked again here because decode_pnm is callable without the table's signature test.
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7')
        return std::unexpected("not a PNM image");
    const char kind = static_cast<char>(bytes[1]);
    PnmReader in(bytes);
    auto header = kind == '7' ? read_pam_header(in) : read_pnm_header(in, kind);
    if (!header) return std::unexpected(header.error());
    const PnmHeader h = *header;
    // P1 and P4 pass with the default maxval of 1; a PAM without MAXVAL fails here.
    if (h.maxval < 1 || h.maxval > 65535) return std::unexpected("invalid PNM maximum value " + decimal(h.maxval));
    const bool wide = h.maxval > 255;
    // Two-byte samples are counted when maxval exceeds 255; the limit check comes before the
    // 32-bit size check and the allocation.
    if (auto err = check_decode_limit(h.width, h.height, static_cast<unsigned>(h.depth), wide ? 2 : 1))
        return std::unexpected(*err);
    if (h.width > UINT32_MAX || h.height > UINT32_MAX) return std::unexpected("PNM image too large");

    DecodedImage img;
    img.width = static_cast<std::uint32_t>(h.width);
    img.height = static_cast<std::uint32_t>(h.height);
    img.channels = static_cast<std::uint8_t>(h.depth);
    // The limit check has bounded this product, so it fits in size_t.
    const std::size_t count = std::size_t{img.width} * img.height * img.channels;
    const std::string truncated = "PNM pixel data is truncated or invalid";
    // Checked before anything is allocated, so that a short header claiming a
    // large image costs nothing: raw data has a fixed size, and every sample
    // written as text takes at least one byte.
    const ImageBytes data = in.rest();
    // P4 rows are padded to whole bytes: a width of 10 takes 2 bytes per row.
    const std::size_t stride = (std::size_t{img.width} + 7) / 8;
    // Division keeps the comparison free of overflow. P4 needs one stride per row, raw kinds one
    // or two bytes per sample, and text kinds at least one byte per sample.
    const bool short_data = kind == '4'   ? data.size() / stride < img.height
                            : kind >= '5' ? data.size() / (wide ? 2 : 1) < count
                                          : data.size() < count;
    if (short_data) return std::unexpected(truncated);
    // Taken only after the data length has been checked, so a short file is rejected without
    // reserving anything.
    auto memory = hold_for_decode(request, img.width, img.height, img.channels, wide ? 2 : 1, 0);
    if (!memory) return std::unexpected(memory.error());
    img.memory = std::move(*memory);

    // Samples are scaled straight into the result: 0..maxval onto 0..255, or
    // onto 0..65535 when the maximum is above 255.
    const std::uint64_t maxval = h.maxval;
    const std::uint64_t full = wide ? 65535 : 255;
    // Only one of the two vectors is given a size; the other stays empty.
    std::vector<std::uint8_t> narrow_samples(wide ? 0 : count);
    std::vector<std::uint16_t> wide_samples(wide ? count : 0);
    auto put = [&](std::size_t i, std::uint64_t v) {
        // Rounded to nearest: with maxval 15, a value of 7 gives (7 * 255 + 7) / 15 = 119; with
        // maxval 1, values 0 and 1 give 0 and 255.
        const std::uint64_t scaled = (v * full + maxval / 2) / maxval;
        if (wide) wide_samples[i] = static_cast<std::uint16_t>(scaled);
        else narrow_samples[i] = static_cast<std::uint8_t>(scaled);
    };

    // Row by row, each sample of a row from `sample`(y, index in the image):
    // false when the data holds no valid sample there. A decode given up stops
    // between rows.
    const std::size_t row_samples = std::size_t{img.width} * img.channels;
    // Samples are produced in image order, i running over one row at a time; the first missing or
    // invalid sample ends the decode with the truncation text.
    auto rows = [&](auto sample) -> std::optional<std::string> {
        for (std::size_t y = 0; y < img.height; ++y) {
            if (request.stopped()) return std::string(DECODE_CANCELLED);
            for (std::size_t i = y * row_samples, end = i + row_samples; i < end; ++i)
                if (!sample(y, i)) return truncated;
        }
        return std::nullopt;
    };
    std::optional<std::string> failed;
    if (kind == '1') {
        failed = rows([&](std::size_t, std::size_t i) {
            const auto b = in.bit();
            // With maxval 1, bit 1 is written as 0 and bit 0 as 1, which put scales to 0 and 255.
            if (b) put(i, *b ? 0 : 1);  // 1 is black in a bitmap
            return b.has_value();
        });
    } else if (kind == '4') {
        failed = rows([&](std::size_t y, std::size_t i) {
            // P4 has one channel, so a sample's index within its row is its x.
            const std::size_t x = i - y * img.width;
            // Bits are read most significant first: x = 9 reads bit 6 of the row's byte 1.
            put(i, ((data[y * stride + x / 8] >> (7 - x % 8)) & 1) ? 0 : 1);
            return true;
        });
    } else if (kind == '2' || kind == '3') {
        failed = rows([&](std::size_t, std::size_t i) {
            const auto n = in.number();
            // A text sample above maxval is as invalid as a missing one.
            if (!n || *n > h.maxval) return false;
            put(i, *n);
            return true;
        });
    } else {  // '5', '6' and '7': raw samples, big-endian when 16-bit
        failed = rows([&](std::size_t, std::size_t i) {
            // `data` starts at the first sample, so sample i is byte i, or bytes 2i and 2i + 1
            // with the high byte first.
            const std::uint64_t v = wide ? (std::uint64_t{data[2 * i]} << 8) | data[2 * i + 1] : data[i];
            if (v > h.maxval) return false;
            put(i, v);
            return true;
        });
    }
    if (failed) return std::unexpected(*failed);

    // The samples variant receives the vector that matches the sample width.
    if (wide) img.samples = std::move(wide_samples);
    else img.samples = std::move(narrow_samples);
    return img;
}

// ---------------------------------------------------------------- farbfeld

DecodeResult decode_farbfeld(ImageBytes bytes, const DecodeRequest& request) {
    // The 16-byte header is the 8-byte magic followed by a big-endian 32-bit width and height.
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "farbfeld", 8) != 0) return std::unexpected("not a farbfeld image");
    const std::uint32_t width = read_be32(bytes.data() + 8);
    const std::uint32_t height = read_be32(bytes.data() + 12);
    // Four 16-bit channels per pixel.
    if (auto err = check_decode_limit(width, height, 4, 2)) return std::unexpected(*err);
    const std::size_t count = std::size_t{width} * height * 4;
    // The subtraction cannot wrap because the header check ensured at least 16 bytes.
    if ((bytes.size() - 16) / 2 < count) return std::unexpected("farbfeld pixel data is truncated");
    // The hold is taken before the sample vector is allocated.
    auto memory = hold_for_decode(request, width, height, 4, 2, 0);
    if (!memory) return std::unexpected(memory.error());
    std::vector<std::uint16_t> samples(count);
    const std::size_t row_samples = std::size_t{width} * 4;
    for (std::size_t row = 0; row < count; row += row_samples) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        // Samples are big-endian RGBA stored unscaled as 16-bit values; cancellation is checked
        // once per row.
        for (std::size_t i = row; i < row + row_samples; ++i)
            samples[i] = static_cast<std::uint16_t>((bytes[16 + 2 * i] << 8) | bytes[16 + 2 * i + 1]);
    }
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.channels = 4;
    img.samples = std::move(samples);
    img.memory = std::move(*memory);
    return img;
}

// ---------------------------------------------------------------- ICO

namespace {

// A BMP image inside an icon: a BITMAPINFOHEADER, a palette for 8 bits or
// fewer, the colour rows bottom-up, then the 1-bit transparency mask.
DecodeResult decode_icon_dib(ImageBytes dib, const DecodeRequest& request) {
    // The fixed BITMAPINFOHEADER is 40 bytes, and every field read below lies inside it.
    if (dib.size() < 40) return std::unexpected("ICO bitmap header is truncated");
    // Offsets follow BITMAPINFOHEADER: header size at 0, width 4, height 8, bit count 14,
    // compression 16, colours used 32.
    const std::uint32_t header_size = read_le32(dib.data());
    const auto width = static_cast<std::int32_t>(read_le32(dib.data() + 4));
    const auto double_height = static_cast<std::int32_t>(read_le32(dib.data() + 8));
    const unsigned bpp = read_le16(dib.data() + 14);
    const std::uint32_t compression = read_le32(dib.data() + 16);
    const std::uint32_t colours_used = read_le32(dib.data() + 32);
    // A header larger than 40 bytes is accepted and its extra bytes skipped, since the palette is
    // read from header_size on; keeping it within the data also keeps the subtractions below from
    // wrapping.
    if (header_size < 40 || header_size > dib.size()) return std::unexpected("invalid ICO bitmap header");
    if (width < 0 || double_height < 0) return std::unexpected("invalid ICO bitmap size");
    if (compression != 0) return std::unexpected("unsupported ICO bitmap compression");
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
        return std::unexpected("unsupported ICO bit depth " + decimal(bpp));
    const auto w = static_cast<std::uint32_t>(width);
    // The height counts both the colour rows and the mask rows, so it is halved: a 32 x 64 header
    // gives 32 rows, and an odd value drops its last row.
    const auto h = static_cast<std::uint32_t>(double_height / 2);
    if (auto err = check_decode_limit(w, h, 4, 1)) return std::unexpected(*err);

    std::size_t pos = header_size;
    std::vector<std::array<std::uint8_t, 3>> palette;
    if (bpp <= 8) {
        // Zero colours used means a full palette of 1 << bpp entries, for example 16 at 4 bits;
        // more than 256 is refused.
        const std::uint64_t n = colours_used != 0 ? colours_used : (1u << bpp);
        if (n > 256 || (dib.size() - pos) / 4 < n) return std::unexpected("ICO palette is truncated");
        // Entries are stored blue, green, red, reserved, and are kept as red, green, blue.
        for (std::size_t i = 0; i < n; ++i, pos += 4) palette.push_back({dib[pos + 2], dib[pos + 1], dib[pos]});
    }
    // Rows are padded to 32 bits: 3 pixels at 24 bits take (72 + 31) / 32 * 4 = 12 bytes.
    const std::size_t stride = (std::size_t{w} * bpp + 31) / 32 * 4;
    // The stride is non-zero because the limit check refused a zero width, and the division avoids
    // overflow in stride * h.
    if ((dib.size() - pos) / stride < h) return std::unexpected("ICO pixel data is truncated");
    const std::size_t mask_pos = pos + stride * h;
    const std::size_t mask_stride = (std::size_t{w} + 31) / 32 * 4;
    // Some writers leave the mask out; the colour data alone is then opaque.
    const bool has_mask = (dib.size() - mask_pos) / mask_stride >= h;

    // The palette's bytes are counted in the hold along with the pixels.
    auto memory = hold_for_decode(request, w, h, 4, 1, palette.size() * sizeof(palette[0]));
    if (!memory) return std::unexpected(memory.error());
    DecodedImage img = make_rgba8(w, h, std::move(*memory));
    auto& out = std::get<std::vector<std::uint8_t>>(img.samples);
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        // Rows are stored bottom-up, so output row y comes from stored row h - 1 - y.
        const std::uint8_t* row = dib.data() + pos + stride * (h - 1 - y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = &out[(std::size_t{y} * w + x) * 4];
            if (bpp <= 8) {
                const std::size_t bit = std::size_t{x} * bpp;
                // Pixels are packed from the high bits: at 4 bits, x = 0 is the high nibble (shift
                // 4) and x = 1 the low nibble (shift 0).
                const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                // A palette shorter than the depth allows, set by colours used, makes larger
                // indices an error.
                if (index >= palette.size()) return std::unexpected("ICO palette index out of range");
                std::copy(palette[index].begin(), palette[index].end(), px);
                px[3] = 255;
            } else {
                // Direct colour is stored blue, green, red (and alpha at 32 bits), 3 or 4 bytes
                // per pixel.
                const std::uint8_t* s = row + std::size_t{x} * (bpp / 8);
                px[0] = s[2];
                px[1] = s[1];
                px[2] = s[0];
                px[3] = bpp == 32 ? s[3] : 255;
                // Records whether any 32-bit pixel has non-zero alpha, which decides below between
                // the image's own alpha and the mask.
                any_alpha = any_alpha || (bpp == 32 && s[3] != 0);
            }
        }
    }
    // A 32-bit image carries its own alpha; an all-zero alpha channel comes from
    // older writers, whose transparency is in the mask like that of lower depths.
    if (has_mask && !(bpp == 32 && any_alpha)) {
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* mask = dib.data() + mask_pos + mask_stride * (h - 1 - y);
            // A set mask bit makes the pixel fully transparent and a clear bit opaque, replacing
            // whatever alpha the colour loop wrote.
            for (std::uint32_t x = 0; x < w; ++x)
                out[(std::size_t{y} * w + x) * 4 + 3] = ((mask[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        }
    } else if (bpp == 32 && !any_alpha) {
        // A 32-bit image with all-zero alpha and no mask is made opaque rather than left
        // invisible.
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    }
    return img;
}

}  // namespace

DecodeResult decode_ico(ImageBytes bytes, const std::function<DecodeResult(ImageBytes)>& decode_png,
                        const DecodeRequest& request) {
    // The directory header needs reserved 0 and type 1; any other type, such as 2, is refused.
    if (bytes.size() < 6 || read_le16(bytes.data()) != 0 || read_le16(bytes.data() + 2) != 1)
        return std::unexpected("not an ICO image");
    const std::size_t count = read_le16(bytes.data() + 4);
    if (count == 0) return std::unexpected("ICO file holds no image");
    // Each directory entry is 16 bytes after the 6-byte header; the division keeps 16 * count from
    // overflowing.
    if ((bytes.size() - 6) / 16 < count) return std::unexpected("ICO directory is truncated");
    std::size_t best = 0;
    std::uint64_t best_rank = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = bytes.data() + 6 + 16 * i;
        // A stored width or height of 0 stands for 256.
        const std::uint64_t w = e[0] == 0 ? 256 : e[0];
        const std::uint64_t h = e[1] == 0 ? 256 : e[1];
        // Area in the high bits and the 16-bit field at offset 6 (the bit count) in the low 16, so
        // a larger image always wins and depth breaks ties: 32 x 32 at 32 bits ranks 1024 << 16 |
        // 32, above 32 x 32 at 8 bits and below any 48 x 48. Equal ranks keep the earlier entry.
        const std::uint64_t rank = (w * h) << 16 | read_le16(e + 6);
        if (i == 0 || rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    const std::uint8_t* e = bytes.data() + 6 + 16 * best;
    const std::uint64_t size = read_le32(e + 8);
    const std::uint64_t offset = read_le32(e + 12);
    // Written so that offset + size is never computed and cannot overflow.
    if (offset > bytes.size() || size > bytes.size() - offset) return std::unexpected("ICO image data is out of bounds");
    const ImageBytes entry = bytes.subspan(offset, size);
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // PNG entries go to the caller's decoder, which brings its own request; any other entry is
    // decoded as a headerless BMP.
    if (entry.size() >= 8 && std::memcmp(entry.data(), png_signature, 8) == 0) return decode_png(entry);
    return decode_icon_dib(entry, request);
}

// ---------------------------------------------------------------- DDS

namespace {

// Pixel-format flags of the DDS header.
constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1;
constexpr std::uint32_t DDPF_ALPHA = 0x2;
constexpr std::uint32_t DDPF_FOURCC = 0x4;
constexpr std::uint32_t DDPF_RGB = 0x40;
constexpr std::uint32_t DDPF_LUMINANCE = 0x20000;

// Each field is widened by repeating its top bits: 5-bit 31 becomes 255 and 16 becomes 132.
std::array<std::uint8_t, 3> expand_565(std::uint16_t c) {
    const unsigned r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    return {static_cast<std::uint8_t>((r << 3) | (r >> 2)), static_cast<std::uint8_t>((g << 2) | (g >> 4)),
            static_cast<std::uint8_t>((b << 3) | (b >> 2))};
}

// Writes the 16 RGBA texels of one 4x4 colour block (BC1 layout). `with_punch_through`:
// BC1 alone reads c0 <= c1 as three colours and transparent black.
void decode_colour_block(const std::uint8_t* block, bool with_punch_through, std::array<std::uint8_t, 64>& texels) {
    // c0 and c1 are compared as raw 16-bit values, which picks the block's mode.
    const std::uint16_t c0 = read_le16(block), c1 = read_le16(block + 2);
    const auto a = expand_565(c0), b = expand_565(c1);
    std::array<std::array<std::uint8_t, 4>, 4> palette{};
    for (int k = 0; k < 3; ++k) {
        palette[0][k] = a[k];
        palette[1][k] = b[k];
        if (c0 > c1 || !with_punch_through) {
            // Four-colour mode: endpoints 255 and 0 give 170 and 85 for the two colours between
            // them.
            palette[2][k] = static_cast<std::uint8_t>((2 * a[k] + b[k]) / 3);
            palette[3][k] = static_cast<std::uint8_t>((a[k] + 2 * b[k]) / 3);
        } else {
            palette[2][k] = static_cast<std::uint8_t>((a[k] + b[k]) / 2);
            palette[3][k] = 0;
        }
    }
    palette[0][3] = palette[1][3] = palette[2][3] = 255;
    // Only the fourth entry can be transparent, and only in BC1's three-colour mode.
    palette[3][3] = (c0 > c1 || !with_punch_through) ? 255 : 0;
    const std::uint32_t indices = read_le32(block + 4);
    // Two index bits per texel, texel 0 in the lowest bits, in rows of four.
    for (int i = 0; i < 16; ++i) std::copy_n(palette[(indices >> (2 * i)) & 3].begin(), 4, &texels[i * 4]);
}

// BC2: sixteen explicit 4-bit alpha values.
void decode_explicit_alpha(const std::uint8_t* block, std::array<std::uint8_t, 64>& texels) {
    // Texel 0 takes the low nibble of the first byte; 15 * 17 = 255 spreads 4 bits over the full
    // range.
    for (int i = 0; i < 16; ++i) texels[i * 4 + 3] = static_cast<std::uint8_t>(((block[i / 2] >> (4 * (i % 2))) & 15) * 17);
}

// BC3: two alpha end points and sixteen 3-bit indices into the ramp between them.
void decode_interpolated_alpha(const std::uint8_t* block, std::array<std::uint8_t, 64>& texels) {
    const unsigned a0 = block[0], a1 = block[1];
    std::array<std::uint8_t, 8> ramp{static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
    // When a0 > a1 the ramp has eight steps; with 255 and 0, ramp[2] = 6 * 255 / 7 = 218.
    // Otherwise it has six, plus fixed 0 and 255.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i) ramp[i + 1] = static_cast<std::uint8_t>(((7 - i) * a0 + i * a1) / 7);
    } else {
        for (unsigned i = 1; i < 5; ++i) ramp[i + 1] = static_cast<std::uint8_t>(((5 - i) * a0 + i * a1) / 5);
        ramp[6] = 0;
        ramp[7] = 255;
    }
    std::uint64_t indices = 0;
    // The 48 index bits are bytes 2 to 7, read little-endian.
    for (int i = 0; i < 6; ++i) indices |= std::uint64_t{block[2 + i]} << (8 * i);
    // Three bits per texel select a ramp entry, texel 0 lowest.
    for (int i = 0; i < 16; ++i) texels[i * 4 + 3] = ramp[(indices >> (3 * i)) & 7];
}

// Selects the block layout: BC1 blocks are 8 bytes, BC2 and BC3 blocks are 16.
enum class BlockFormat { Bc1, Bc2, Bc3 };

DecodeResult decode_dds_blocks(ImageBytes data, std::uint32_t w, std::uint32_t h, BlockFormat format,
                               const DecodeRequest& request) {
    const std::size_t block_size = format == BlockFormat::Bc1 ? 8 : 16;
    // Counts are rounded up to whole blocks: a width of 5 takes 2 blocks.
    const std::size_t bw = (std::size_t{w} + 3) / 4, bh = (std::size_t{h} + 3) / 4;
    // bw is non-zero because the limit check refused a zero width; dividing twice avoids overflow
    // in the product.
    if (data.size() / block_size / bw < bh) return std::unexpected("DDS pixel data is truncated");
    auto memory = hold_for_decode(request, w, h, 4, 1, 0);
    if (!memory) return std::unexpected(memory.error());
    DecodedImage img = make_rgba8(w, h, std::move(*memory));
    auto& out = std::get<std::vector<std::uint8_t>>(img.samples);
    std::array<std::uint8_t, 64> texels{};
    for (std::size_t by = 0; by < bh; ++by) {
        if (request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        for (std::size_t bx = 0; bx < bw; ++bx) {
            // Blocks are stored row by row with no padding between rows.
            const std::uint8_t* block = data.data() + (by * bw + bx) * block_size;
            if (format == BlockFormat::Bc1) {
                decode_colour_block(block, true, texels);
            } else {
                // In BC2 and BC3 the alpha is the first 8 bytes and the colour the second 8,
                // always decoded in four-colour mode.
                decode_colour_block(block + 8, false, texels);
                if (format == BlockFormat::Bc2) decode_explicit_alpha(block, texels);
                else decode_interpolated_alpha(block, texels);
            }
            // Blocks on the right and bottom edges are clipped when a dimension is not a multiple
            // of 4.
            for (std::size_t ty = 0; ty < 4 && by * 4 + ty < h; ++ty)
                for (std::size_t tx = 0; tx < 4 && bx * 4 + tx < w; ++tx)
                    std::copy_n(&texels[(ty * 4 + tx) * 4], 4, &out[((by * 4 + ty) * w + bx * 4 + tx) * 4]);
        }
    }
    return img;
}

// One channel cut out of a pixel by its bit mask and scaled to 8 bits.
std::uint8_t masked_channel(std::uint32_t value, std::uint32_t mask) {
    // The mask must be non-zero: callers test that before calling. For mask 0xF800 the shift is 11
    // and max is 31.
    const int shift = std::countr_zero(mask);
    const std::uint64_t max = (std::uint64_t{mask} >> shift);
    // The field is scaled to 0..255: with max 31, 31 gives 255 and 16 gives 16 * 255 / 31 = 131.
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max);
}

DecodeResult decode_dds_masked(ImageBytes data, std::uint32_t w, std::uint32_t h, std::uint32_t flags,
                               unsigned bit_count, const std::array<std::uint32_t, 4>& masks,
                               const DecodeRequest& request) {
    if (bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32)
        return std::unexpected("unsupported DDS bit count " + decimal(bit_count));
    const std::size_t pixel_bytes = bit_count / 8;
    const std::size_t stride = std::size_t{w} * pixel_bytes;
    // Rows are taken as packed at width * pixel bytes; no pitch from the header is used. The
    // stride is non-zero because the width was checked.
    if (data.size() / stride < h) return std::unexpected("DDS pixel data is truncated");
    const bool luminance = (flags & DDPF_LUMINANCE) != 0;
    // Alpha is read only when a flag asks for it and the alpha mask is non-zero; otherwise pixels
    // are opaque.
    const bool alpha = (flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) != 0 && masks[3] != 0;
    auto memory = hold_for_decode(request, w, h, 4, 1, 0);
    if (!memory) return std::unexpected(memory.error());
    DecodedImage img = make_rgba8(w, h, std::move(*memory));
    auto& out = std::get<std::vector<std::uint8_t>>(img.samples);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        // Cancellation is checked at the start of each row.
        if (i % w == 0 && request.stopped()) return std::unexpected(std::string(DECODE_CANCELLED));
        std::uint32_t v = 0;
        // Pixel bytes are assembled little-endian.
        for (std::size_t b = 0; b < pixel_bytes; ++b) v |= std::uint32_t{data[i * pixel_bytes + b]} << (8 * b);
        std::uint8_t* px = &out[i * 4];
        for (int c = 0; c < 3; ++c) {
            // Luminance takes all three colour channels from the first mask, so the pixel comes
            // out grey.
            const std::uint32_t mask = luminance ? masks[0] : masks[c];
            // A channel with a zero mask is written as 0.
            px[c] = mask == 0 ? 0 : masked_channel(v, mask);
        }
        px[3] = alpha ? masked_channel(v, masks[3]) : 255;
    }
    return img;
}

}  // namespace

DecodeResult decode_dds(ImageBytes bytes, const DecodeRequest& request) {
    if (bytes.size() < 128 || std::memcmp(bytes.data(), "DDS ", 4) != 0) return std::unexpected("not a DDS image");
    const std::uint8_t* hdr = bytes.data() + 4;
    // The header's own size field must be 124 and its pixel-format size 32.
    if (read_le32(hdr) != 124 || read_le32(hdr + 72) != 32) return std::unexpected("invalid DDS header");
    // Height is stored before width.
    const std::uint32_t h = read_le32(hdr + 8);
    const std::uint32_t w = read_le32(hdr + 12);
    const std::uint32_t pf_flags = read_le32(hdr + 76);
    const std::string_view four_cc(reinterpret_cast<const char*>(hdr + 80), 4);
    const unsigned bit_count = read_le32(hdr + 84);
    const std::array<std::uint32_t, 4> masks{read_le32(hdr + 88), read_le32(hdr + 92), read_le32(hdr + 96),
                                             read_le32(hdr + 100)};
    // Checked for 8-bit RGBA output, which both DDS paths produce.
    if (auto err = check_decode_limit(w, h, 4, 1)) return std::unexpected(*err);
    // Pixel data follows the 4-byte magic and the 124-byte header; only the first width x height
    // surface is read from it.
    const ImageBytes data = bytes.subspan(128);
    if (pf_flags & DDPF_FOURCC) {
        if (four_cc == "DXT1") return decode_dds_blocks(data, w, h, BlockFormat::Bc1, request);
        if (four_cc == "DXT3") return decode_dds_blocks(data, w, h, BlockFormat::Bc2, request);
        if (four_cc == "DXT5") return decode_dds_blocks(data, w, h, BlockFormat::Bc3, request);
        std::string shown;
        // Non-printable bytes of the code are shown as '?' so the error text stays readable.
        for (char c : four_cc) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
        return std::unexpected("unsupported DDS compression " + shown);
    }
    // Uncompressed pixel formats go through the channel masks.
    if (pf_flags & (DDPF_RGB | DDPF_LUMINANCE | DDPF_ALPHA))
        return decode_dds_masked(data, w, h, pf_flags, bit_count, masks, request);
    return std::unexpected("unsupported DDS pixel format");
}

}  // namespace kelvanto
