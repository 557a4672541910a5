#include "image/codec_exr.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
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

// Bytes of the library's own buffers for reading the pixels of a picture
// `width` wide: its line (or tile) buffers hold the samples of every channel
// of the file for a block of lines, whose height the compression sets, twice
// (compressed and not) in each of its two buffers; luminance pictures are made
// RGBA through a few dozen lines of their own.
std::uint64_t exr_library_bytes(const Imf::Header& header, std::uint64_t width) {
    std::uint64_t line = 0;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
        const std::uint64_t step = static_cast<std::uint64_t>(std::max(c.channel().xSampling, 1));
        line += (width + step - 1) / step * (c.channel().type == Imf::HALF ? 2 : 4);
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
    if (header.hasTileDescription()) lines = std::max<std::uint64_t>(header.tileDescription().ySize, 1);
    return line * lines * 4 + width * sizeof(Imf::Rgba) * 64;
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
        if (!exr_attributes_fit(bytes, version)) return std::unexpected("OpenEXR header is truncated");
        Imf::Header header;
        int read_version = static_cast<int>(version);  // the reader may update it
        header.readFrom(header_stream, read_version);
        const Imath::Box2i window = header.dataWindow();
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        if (w <= 0 || h <= 0) return std::unexpected(std::string(NO_PIXELS));  // an empty or inverted window
        if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4))
            return std::unexpected(*err);
        auto memory = hold_for_decode(request, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4,
                                      EXR_BAND_BYTES + exr_library_bytes(header, static_cast<std::uint64_t>(w)) + (1u << 20));
        if (!memory) return std::unexpected(memory.error());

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
        return image_of(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, std::move(samples),
                        std::move(*memory));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kelvanto
