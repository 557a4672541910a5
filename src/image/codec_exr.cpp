#include "image/codec_exr.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfHeader.h>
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
// exactly where its size says. What the library then allocates for the header
// is bounded by the bytes there are.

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

// Whether the library's read of a value of `type` ends exactly at the end of
// `value` and stays within it.
bool exr_value_fits(std::string_view type, ImageBytes value) {
    if (const auto fixed = exr_fixed_size(type)) return value.size() == *fixed;
    if (type == "chlist") {  // channels (name, 16 bytes) up to an empty name
        std::size_t at = 0;
        for (;;) {
            const auto name = exr_name(value, at);
            if (!name) return false;
            if (name->empty()) return at == value.size();
            if (value.size() - at < 16) return false;
            at += 16;
        }
    }
    if (type == "preview") {  // width, height, then 4 bytes a pixel
        if (value.size() < 8) return false;
        return std::uint64_t{read_le32(value.data())} * read_le32(value.data() + 4) * 4 == value.size() - 8;
    }
    if (type == "stringvector") {  // strings, each after its 32-bit length
        for (std::size_t at = 0; at < value.size();) {
            if (value.size() - at < 4) return false;
            const std::uint32_t length = read_le32(value.data() + at);
            at += 4;
            if (length > value.size() - at) return false;
            at += length;
        }
        return true;
    }
    if (type == "floatvector") return value.size() % 4 == 0;
    // This version of the library reads an ID manifest 4 bytes past its declared
    // end, so whatever follows one is read out of step.
    if (type == "idmanifest") return false;
    return true;  // a string, or a type the library keeps as opaque bytes: its declared size
}

std::optional<std::string> exr_header_fault(ImageBytes b, std::uint32_t version) {
    const std::string truncated = "OpenEXR header is truncated";
    const bool multipart = (version & 0x1000) != 0;
    std::string fault = truncated;  // why a name could not be read
    std::size_t at = 8;
    for (;;) {
        for (;;) {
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
            // Only a value of a type the library knows can be malformed: its name is one of those above.
            if (!exr_value_fits(*type, b.subspan(at, size)))
                return "OpenEXR header holds a malformed " + std::string(*type) + " attribute";
            at += size;
        }
        if (!multipart) return std::nullopt;
        if (at >= b.size()) return truncated;
        if (b[at] == 0) return std::nullopt;
    }
}

// Bytes of the library's own buffers for reading the pixels of a picture
// `width` wide: its line buffers hold the samples of every channel of the file
// for a block of lines, whose height the compression sets, twice (compressed
// and not) in each of its two buffers; luminance pictures are made RGBA through
// a few dozen lines of their own. A tiled picture's buffers hold a tile each,
// at the size its header declares whatever the picture's (a 4 x 6 picture in
// tiles of 65028 x 1028 made the library allocate 510 MiB a buffer), beside a
// row of tiles the picture's width for reading it by lines.
std::uint64_t exr_library_bytes(const Imf::Header& header, std::uint64_t width) {
    auto row_bytes = [&](std::uint64_t across) {
        std::uint64_t bytes = 0;
        for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
            const std::uint64_t step = static_cast<std::uint64_t>(std::max(c.channel().xSampling, 1));
            bytes += (across + step - 1) / step * (c.channel().type == Imf::HALF ? 2 : 4);
        }
        return bytes;
    };
    const std::uint64_t converted = width * sizeof(Imf::Rgba) * 64;
    if (header.hasTileDescription()) {
        const Imf::TileDescription& tile = header.tileDescription();
        const std::uint64_t across = std::max(tile.xSize, 1u), down = std::max(tile.ySize, 1u);
        const std::uint64_t buffers = saturating_mul(saturating_mul(row_bytes(across), down), 4);
        const std::uint64_t row_of_tiles = saturating_mul(row_bytes(width), down);
        return saturating_add(saturating_add(buffers, row_of_tiles), converted);
    }
    std::uint64_t lines = 256;
    switch (header.compression()) {
        case Imf::NO_COMPRESSION:
        case Imf::RLE_COMPRESSION:
        case Imf::ZIPS_COMPRESSION: lines = 1; break;
        case Imf::ZIP_COMPRESSION:
        case Imf::PXR24_COMPRESSION: lines = 16; break;
        case Imf::PIZ_COMPRESSION:
        case Imf::B44_COMPRESSION:
        case Imf::B44A_COMPRESSION:
        case Imf::DWAA_COMPRESSION: lines = 32; break;
        default: break;
    }
    return saturating_add(saturating_mul(row_bytes(width), lines * 4), converted);
}

}  // namespace

DecodeResult decode_exr(ImageBytes bytes, const DecodeRequest& request) {
    try {
        // The header is read on its own first: opening the file for pixels
        // already sizes line buffers from the data window.
        if (bytes.size() < 8) return std::unexpected("OpenEXR header is truncated");
        ExrMemoryStream header_stream(bytes);
        header_stream.seekg(8);
        const std::uint32_t version = read_le32(bytes.data() + 4);
        if (auto fault = exr_header_fault(bytes, version)) return std::unexpected(*fault);
        Imf::Header header;
        int read_version = static_cast<int>(version);  // the reader may update it
        header.readFrom(header_stream, read_version);
        const Imath::Box2i window = header.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0) return std::unexpected(std::string(NO_PIXELS));  // an empty or inverted window
        if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4))
            return std::unexpected(*err);
        // Beside the library's buffers: the band of pixels read at a time, and 1 MiB to spare.
        const std::uint64_t library = exr_library_bytes(header, static_cast<std::uint64_t>(w));
        const std::uint64_t others = EXR_BAND_BYTES + (1u << 20);
        auto memory = hold_for_decode(request, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4,
                                      saturating_add(library, others));
        if (!memory) return std::unexpected(memory.error());

        ExrMemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream, 1);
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
