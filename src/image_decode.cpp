/*
 * Turns image bytes into a DecodedImage through stb_image, libwebp, libtiff, OpenEXR, qoi.h and
 * the decode_ico, decode_pnm, decode_dds and decode_farbfeld decoders. The formats table pairs
 * each format's signature test with its decoder; the extensions table maps lowercase file
 * extensions onto entries of that table. A decode is chosen either by extension, where the content
 * must also pass that format's signature test, or by signature, where the first matching entry
 * wins. Before a library allocates pixels, these decoders (all but the ICO adapter) read the size
 * from the header and pass it to check_decode_limit. Library buffers are copied into the image's
 * samples vector and released, and failures come back as text.
 */
#include "image_decode.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <ImfArray.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

// qoi.h is a single-header library: this is the one source that holds its code.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "ascii.hpp"

namespace kelvanto {

namespace {

// Compares raw bytes, so a prefix holding NUL bytes must be given with its length, as the ICO and
// TIFF tests do; data shorter than the prefix never matches.
bool starts_with(ImageBytes bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Lets unique_ptr release the malloc'd pixel buffers that stb_image and qoi.h hand back.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};

constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

// ---------------------------------------------------------------- stb_image
// PNG, JPEG, GIF (first frame), BMP, TGA and Radiance HDR.

std::uint32_t read_be32(const std::uint8_t* p) {
    // Big-endian; bytes 00 00 03 20 give 800. The caller ensures four bytes are there.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The image library refuses a PNG above its own size bound while reading the
// header, with a text that names no limit, and its header query leaves out the
// alpha channel that a tRNS chunk adds; the limit is checked here first, with
// the channels the pixels decode to: a palette gives RGB, or RGBA with tRNS,
// and tRNS adds alpha to grey and RGB.
std::optional<std::string> check_png_header(ImageBytes b) {
    // Needs 26 bytes: the 8-byte signature, the IHDR length and type at 8 and 12, width at 16,
    // height at 20, depth at 24 and colour type at 25. Anything else returns no error and is left
    // to stb_image.
    if (!starts_with(b, png_signature) || b.size() < 26 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const unsigned depth = b[24], colour_type = b[25];
    bool transparency = false;
    // Chunks before the image data: 4-byte length, 4-byte type, data, 4-byte CRC.
    for (std::size_t at = 8; b.size() - at >= 12;) {
        const std::uint32_t length = read_be32(b.data() + at);
        const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        if (type == "IDAT") break;
        if (type == "tRNS") {
            transparency = true;
            break;
        }
        // A length running past the data ends the walk, which also keeps `at` within the data so
        // the subtraction above cannot wrap.
        if (length > b.size() - at - 12) break;
        at += 12 + std::size_t{length};
    }
    // Grey (0) gives 1, grey with alpha (4) gives 2, RGBA (6) gives 4; RGB (2) and palette (3)
    // give 3.
    unsigned channels = colour_type == 0 ? 1 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 3;
    // A palette image with tRNS thus counts 4 channels, a grey one 2.
    if (transparency && (colour_type == 0 || colour_type == 2 || colour_type == 3)) ++channels;
    // Two bytes a sample at depth 16; depths up to 8 count one.
    return check_decode_limit(read_be32(b.data() + 16), read_be32(b.data() + 20), channels, depth == 16 ? 2 : 1);
}

DecodeResult decode_with_stb(ImageBytes bytes) {
    // stb_image takes an int length, so larger data is refused before the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image data too large");
    if (auto err = check_png_header(bytes)) return std::unexpected(*err);
    const auto* data = bytes.data();
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    // The info query reads only the header, so the limit is checked before any pixel is decoded.
    if (!stbi_info_from_memory(data, len, &w, &h, &channels)) return std::unexpected(std::string(stbi_failure_reason()));
    // The same flags choose both the bytes counted per sample and the loader called below: 4 for
    // HDR floats, 2 for 16-bit, 1 otherwise.
    const bool is_float = stbi_is_hdr_from_memory(data, len) != 0;
    const bool is_16 = !is_float && stbi_is_16_bit_from_memory(data, len) != 0;
    if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h),
                                      static_cast<unsigned>(channels), is_float ? 4 : is_16 ? 2 : 1))
        return std::unexpected(*err);

    DecodedImage img;
    int cw = 0, ch = 0, cc = 0;
    // Generic over the sample type of the three loaders. `owned` frees the buffer on every path
    // out, including a throw from the vector copy. The size uses the channels the loader reports,
    // because a request of 0 keeps the file's own count.
    auto take = [&]<typename T>(T* pixels) -> DecodeResult {
        if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
        std::unique_ptr<T, FreeDeleter<T>> owned(pixels);
        img.width = static_cast<std::uint32_t>(cw);
        img.height = static_cast<std::uint32_t>(ch);
        img.channels = static_cast<std::uint8_t>(cc);
        img.samples = std::vector<std::remove_const_t<T>>(pixels, pixels + std::size_t(cw) * ch * cc);
        return img;
    };
    if (is_float) return take(stbi_loadf_from_memory(data, len, &cw, &ch, &cc, 0));
    if (is_16) return take(stbi_load_16_from_memory(data, len, &cw, &ch, &cc, 0));
    return take(stbi_load_from_memory(data, len, &cw, &ch, &cc, 0));
}

// TGA has no signature; this is the plausibility test of its 18-byte header.
bool looks_like_tga(ImageBytes b) {
    // Reads fields of the fixed TGA header: colour-map type at 1, image type at 2, colour-map
    // entry bits at 7, little-endian width and height at 12 to 15, and bits per pixel at 16.
    if (b.size() < 18) return false;
    const unsigned colour_map = b[1], type = b[2], bpp = b[16];
    // Types 1 and 9 are colour-mapped (plain and run-length), 2 and 10 true colour, and 3 and 11
    // grey.
    const bool mapped = type == 1 || type == 9;
    const bool plain = type == 2 || type == 3 || type == 10 || type == 11;
    // A mapped image must carry a colour map; the others may carry one or not.
    if (!(mapped || plain) || colour_map > 1 || (mapped && colour_map != 1)) return false;
    if (mapped) {
        const unsigned entry_bits = b[7];
        if (entry_bits != 8 && entry_bits != 15 && entry_bits != 16 && entry_bits != 24 && entry_bits != 32) return false;
        if (bpp != 8 && bpp != 16) return false;
    } else if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) {
        return false;
    }
    // Bytes 20 03 give a width of 800. A zero width or height rejects the data.
    const unsigned w = b[12] | (b[13] << 8), h = b[14] | (b[15] << 8);
    return w != 0 && h != 0;
}

// ---------------------------------------------------------------- libwebp

DecodeResult decode_webp(ImageBytes bytes) {
    // Reads only the container and bitstream headers, so the size limit is checked before libwebp
    // allocates the picture.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP header");
    // The alpha flag chooses both the channel count that is checked and the RGBA or RGB decoder.
    const unsigned channels = features.has_alpha ? 4 : 3;
    if (auto err = check_decode_limit(static_cast<std::uint64_t>(features.width),
                                      static_cast<std::uint64_t>(features.height), channels, 1))
        return std::unexpected(*err);
    int w = 0, h = 0;
    std::uint8_t* pixels = features.has_alpha ? WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h)
                                              : WebPDecodeRGB(bytes.data(), bytes.size(), &w, &h);
    if (pixels == nullptr) return std::unexpected("WebP data could not be decoded");
    DecodedImage img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.channels = static_cast<std::uint8_t>(channels);
    img.samples = std::vector<std::uint8_t>(pixels, pixels + std::size_t(w) * h * channels);
    WebPFree(pixels);
    return img;
}

// ---------------------------------------------------------------- libtiff

struct TiffMemory {
    // The in-memory file that libtiff reaches through the callbacks' handle. `error` keeps the
    // first error text that libtiff reports.
    ImageBytes bytes;
    std::uint64_t pos = 0;
    std::string error;
};

// Copies at most what remains from `pos`. A negative size, or a position at or past the end, reads
// nothing.
tmsize_t tiff_read(thandle_t handle, void* buf, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(handle);
    if (size < 0 || m->pos >= m->bytes.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->pos);
    std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return static_cast<tmsize_t>(n);
}
// The file is opened read-only, so writes are refused.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// Any position is accepted, including one past the end; tiff_read then returns 0 bytes there.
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

// Only the first error is kept, formatted into 512 bytes (longer text is cut), with the module
// name in front when libtiff gives one.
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

DecodeResult decode_tiff(ImageBytes bytes) {
    TiffMemory memory{bytes, 0, {}};
    // The handlers receive &memory, which is declared before tif and so is destroyed after it;
    // errors then land in memory.error instead of going to libtiff's global handlers.
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &memory);
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
        TIFFClientOpenExt("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                          tiff_unmap, options.get()),
        TIFFClose);
    // Prefers the text libtiff reported over the fixed fallback.
    auto failure = [&](const char* fallback) {
        return std::unexpected(memory.error.empty() ? std::string(fallback) : memory.error);
    };
    if (!tif) return failure("invalid TIFF data");
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return failure("TIFF image has no size");
    // Counted as four one-byte channels, the RGBA raster's own size, before the raster is
    // allocated.
    if (auto err = check_decode_limit(w, h, 4, 1)) return std::unexpected(*err);
    std::vector<std::uint32_t> raster(std::size_t{w} * h);
    // ORIENTATION_TOPLEFT puts the first row at the top; the final 0 asks libtiff not to stop at
    // the first error.
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return failure("TIFF image could not be decoded");
    DecodedImage img;
    img.width = w;
    img.height = h;
    img.channels = 4;
    std::vector<std::uint8_t> samples(raster.size() * 4);
    // Unpacks each packed 32-bit raster value into R, G, B, A bytes in that order.
    for (std::size_t i = 0; i < raster.size(); ++i) {
        samples[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        samples[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
        samples[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
        samples[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
    }
    img.samples = std::move(samples);
    return img;
}

// ---------------------------------------------------------------- OpenEXR

class ExrMemoryStream final : public Imf::IStream {
public:
    explicit ExrMemoryStream(ImageBytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}
    // Throws when fewer than n bytes remain, which OpenEXR reports as an exception; it returns
    // false once a read ends exactly at the end. The pos_ test covers a seek past the end.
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

DecodeResult decode_exr(ImageBytes bytes) {
    try {
        // The header is read on its own first: opening the file for pixels
        // already sizes line buffers from the data window.
        if (bytes.size() < 8) return std::unexpected("OpenEXR header is truncated");
        ExrMemoryStream header_stream(bytes);
        // The header's attributes start after the magic number and the version, which is read
        // little-endian below.
        header_stream.seekg(8);
        int version = static_cast<int>(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint32_t{bytes[7]} << 24));
        Imf::Header header;
        header.readFrom(header_stream, version);
        const Imath::Box2i window = header.dataWindow();
        // In 64 bits because max − min + 1 can exceed int: a window from −2^31 to 2^31−1 is 2^32
        // wide.
        const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
        // A window whose max lies below its min yields no pixels.
        if (w <= 0 || h <= 0) return std::unexpected("OpenEXR image has no pixels");
        // Counted at 4 bytes a sample, the size of the float output.
        if (auto err = check_decode_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4, 4))
            return std::unexpected(*err);

        ExrMemoryStream stream(bytes);
        // The second argument runs the decode on one thread.
        Imf::RgbaInputFile file(stream, 1);
        // Rows first: h rows of w pixels.
        Imf::Array2D<Imf::Rgba> pixels(h, w);
        // The frame buffer's origin is where pixel (0, 0) would be. A data window
        // far from the origin puts that address outside the process, so it is
        // computed as an integer: the decoder only adds the window back to it.
        const std::int64_t origin_offset = (std::int64_t{window.min.x} + std::int64_t{window.min.y} * w) *
                                           static_cast<std::int64_t>(sizeof(Imf::Rgba));
        // Example: a window whose min is (10, 5) with w = 100 gives (10 + 500) × 8 = 4080 bytes,
        // since an Rgba is four 2-byte halves. The subtraction is done on integers, and the x and
        // y strides passed below are 1 and w pixels.
        const auto origin = reinterpret_cast<std::uintptr_t>(&pixels[0][0]) - static_cast<std::uintptr_t>(origin_offset);
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(w));
        file.readPixels(window.min.y, window.max.y);
        DecodedImage img;
        img.width = static_cast<std::uint32_t>(w);
        img.height = static_cast<std::uint32_t>(h);
        img.channels = 4;
        // Each half is widened to float. w × h fits because the limit check has passed.
        std::vector<float> samples(static_cast<std::size_t>(w * h) * 4);
        for (std::int64_t y = 0; y < h; ++y) {
            for (std::int64_t x = 0; x < w; ++x) {
                const Imf::Rgba& p = pixels[y][x];
                float* out = &samples[static_cast<std::size_t>(y * w + x) * 4];
                out[0] = p.r;
                out[1] = p.g;
                out[2] = p.b;
                out[3] = p.a;
            }
        }
        img.samples = std::move(samples);
        return img;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---------------------------------------------------------------- qoi.h

DecodeResult decode_qoi(ImageBytes bytes) {
    // The header is 14 bytes: "qoif", big-endian width at 4 and height at 8, channels at 12 and
    // colour space at 13.
    if (bytes.size() < 14) return std::unexpected("QOI header is truncated");
    const std::uint32_t w = read_be32(bytes.data() + 4);
    const std::uint32_t h = read_be32(bytes.data() + 8);
    const unsigned channels = bytes[12];
    if (channels != 3 && channels != 4) return std::unexpected("invalid QOI channel count");
    // Checked from the header before qoi_decode allocates the pixels.
    if (auto err = check_decode_limit(w, h, channels, 1)) return std::unexpected(*err);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image data too large");
    qoi_desc desc{};
    std::unique_ptr<std::uint8_t, FreeDeleter<std::uint8_t>> pixels(
        static_cast<std::uint8_t*>(qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0)));
    if (!pixels) return std::unexpected("invalid QOI data");
    DecodedImage img;
    img.width = desc.width;
    img.height = desc.height;
    img.channels = desc.channels;
    img.samples = std::vector<std::uint8_t>(pixels.get(), pixels.get() + std::size_t{desc.width} * desc.height * desc.channels);
    return img;
}

// Binds decode_with_stb into decode_ico so that the pair fits the one-argument Decoder the table
// needs.
DecodeResult decode_ico_file(ImageBytes bytes) { return decode_ico(bytes, decode_with_stb); }

// ---------------------------------------------------------------- tables

using Decoder = DecodeResult (*)(ImageBytes);

// `name` is used for error text and for format_named; `matches` is the content test.
struct ImageFormat {
    std::string_view name;
    bool (*matches)(ImageBytes);
    Decoder decode;
};

// In signature order; TGA, the only one without a signature, comes last.
constexpr ImageFormat formats[] = {
    {"PNG", [](ImageBytes b) { return starts_with(b, png_signature); }, decode_with_stb},
    {"JPEG", [](ImageBytes b) { return starts_with(b, "\xFF\xD8\xFF"); }, decode_with_stb},
    {"GIF", [](ImageBytes b) { return starts_with(b, "GIF87a") || starts_with(b, "GIF89a"); }, decode_with_stb},
    {"WebP", [](ImageBytes b) { return starts_with(b, "RIFF") && b.size() >= 12 && std::memcmp(b.data() + 8, "WEBP", 4) == 0; }, decode_webp},
    {"BMP", [](ImageBytes b) { return starts_with(b, "BM"); }, decode_with_stb},
    {"ICO", [](ImageBytes b) { return starts_with(b, std::string_view("\0\0\1\0", 4)); }, decode_ico_file},
    {"TIFF", [](ImageBytes b) { return starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)); }, decode_tiff},
    {"PNM", [](ImageBytes b) { return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7'; }, decode_pnm},
    {"DDS", [](ImageBytes b) { return starts_with(b, "DDS "); }, decode_dds},
    {"Radiance HDR", [](ImageBytes b) { return starts_with(b, "#?RADIANCE\n") || starts_with(b, "#?RGBE\n"); }, decode_with_stb},
    {"OpenEXR", [](ImageBytes b) { return starts_with(b, "\x76\x2F\x31\x01"); }, decode_exr},
    {"farbfeld", [](ImageBytes b) { return starts_with(b, "farbfeld"); }, decode_farbfeld},
    {"QOI", [](ImageBytes b) { return starts_with(b, "qoif"); }, decode_qoi},
    {"TGA", looks_like_tga, decode_with_stb},
};

// A name missing from the list above fails the build.
consteval const ImageFormat* format_named(std::string_view name) {
    for (const auto& f : formats)
        if (f.name == name) return &f;
    throw "unknown image format name";
}

struct ExtensionEntry {
    std::string_view extension;
    const ImageFormat* format;
};

// Keys are lowercase, because format_for_extension lowercases before comparing.
constexpr ExtensionEntry extensions[] = {
    {"png", format_named("PNG")},
    {"jpg", format_named("JPEG")}, {"jpeg", format_named("JPEG")}, 
    {"jpe", format_named("JPEG")}, {"jfif", format_named("JPEG")},
    {"gif", format_named("GIF")},
    {"webp", format_named("WebP")},
    {"bmp", format_named("BMP")}, {"dib", format_named("BMP")},
    {"ico", format_named("ICO")},
    {"tif", format_named("TIFF")}, {"tiff", format_named("TIFF")},
    {"tga", format_named("TGA")}, {"icb", format_named("TGA")},
    {"vda", format_named("TGA")}, {"vst", format_named("TGA")},
    {"pbm", format_named("PNM")}, {"pgm", format_named("PNM")}, {"ppm", format_named("PNM")},
    {"pnm", format_named("PNM")}, {"pam", format_named("PNM")},
    {"dds", format_named("DDS")},
    {"hdr", format_named("Radiance HDR")},
    {"exr", format_named("OpenEXR")},
    {"ff", format_named("farbfeld")}, {"farbfeld", format_named("farbfeld")},
    {"qoi", format_named("QOI")},
};

}  // namespace

// Only '/' separates folders. "a/b.tar.PNG" gives "PNG", and "photo." gives an empty extension;
// ".png" (dot at 0), "." and ".." give none.
std::optional<std::string_view> image_file_extension(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

namespace {

const ImageFormat* format_for_extension(std::string_view extension) {
    // Case-insensitive: "JPG" and "jpg" find the same entry.
    const std::string ext = ascii_lowercase(extension);
    for (const auto& entry : extensions)
        if (entry.extension == ext) return entry.format;
    return nullptr;
}

}  // namespace

std::optional<std::string> unsupported_extension(std::string_view extension) {
    if (format_for_extension(extension) != nullptr) return std::nullopt;
    // An empty extension reaches this line because no table key is empty.
    if (extension.empty()) return "the file name has no extension naming an image format";
    return "the file extension \"" + std::string(extension) + "\" names no supported image format";
}

DecodeResult decode_image_by_extension(std::string_view extension, ImageBytes bytes) {
    const ImageFormat* format = format_for_extension(extension);
    // The format is null here, so unsupported_extension always returns text.
    if (format == nullptr) return std::unexpected(*unsupported_extension(extension));
    // Checked here because the image library would otherwise pick its
    // decoder from the content and ignore the name.
    if (!format->matches(bytes)) return std::unexpected("the content is not a " + std::string(format->name) + " image");
    return format->decode(bytes);
}

// Table order decides: the first format whose test passes decodes, and a decoder's failure is
// returned without trying the next format.
DecodeResult decode_image_by_signature(ImageBytes bytes) {
    for (const auto& format : formats)
        if (format.matches(bytes)) return format.decode(bytes);
    return std::unexpected("the image format could not be determined");
}

}  // namespace kelvanto
