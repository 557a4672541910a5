/*
 * Picks a decoder for an image and runs it, giving either the decoded picture or a grey bitmap at
 * a size chosen from the picture's own. The decoder is chosen in one of two ways: from a file
 * extension, which must also agree with the input's leading bytes, or from the first entry of
 * `formats` whose signature test accepts the bytes. Each entry of `formats` holds a signature
 * test, a whole-image decoder and, for some formats, a decoder that goes straight to grey;
 * `extensions` points into `formats` through format_named, resolved at compile time. decode_with
 * and decode_grey_with run the chosen entry and turn std::bad_alloc into an "out of memory" error.
 */
#include "image/image_decode.hpp"

#include <cstring>
#include <new>

#include "base/ascii.hpp"
#include "image/codec_exr.hpp"
#include "image/codec_gif.hpp"
#include "image/codec_jpeg.hpp"
#include "image/codec_png.hpp"
#include "image/codec_qoi.hpp"
#include "image/codec_stb.hpp"
#include "image/codec_tiff.hpp"
#include "image/codec_webp.hpp"

namespace kelvanto {

namespace {

// TGA has no signature; this is the plausibility test of its 18-byte header.
bool looks_like_tga(ImageBytes b) {
    // Only bytes 1, 2, 7 and 16 are read, so the 18 bytes of the fixed header are all that is
    // needed.
    if (b.size() < 18) return false;
    // In the TGA header, byte 1 is the colour-map flag, byte 2 the image type and byte 16 the
    // pixel depth.
    const unsigned colour_map = b[1], type = b[2], bpp = b[16];
    const bool mapped = type == 1 || type == 9;
    const bool plain = type == 2 || type == 3 || type == 10 || type == 11;
    // The colour-map flag must be 0 or 1 and must be 1 for the mapped types 1 and 9; an unmapped
    // type that still declares a map (type 2 with flag 1) passes.
    if (!(mapped || plain) || colour_map > 1 || (mapped && colour_map != 1)) return false;
    if (mapped) {
        // Byte 7 is the bit size of one colour-map entry.
        const unsigned entry_bits = b[7];
        if (entry_bits != 8 && entry_bits != 15 && entry_bits != 16 && entry_bits != 24 && entry_bits != 32) return false;
        if (bpp != 8 && bpp != 16) return false;
    } else if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) {
        return false;
    }
    // A zero width or height is left to the decoder, which names it.
    return true;
}

// The PNG callback captures `request` by reference, so PNG images inside an icon decode under the
// same control; it is only called during decode_ico.
DecodeResult decode_ico_file(ImageBytes bytes, const DecodeRequest& request) {
    return decode_ico(bytes, [&](ImageBytes png) { return decode_png(png, request); }, request);
}

// A decoder that reads from memory, given the whole of an input: a file is
// read whole first.
template <DecodeResult (*decode)(ImageBytes, const DecodeRequest&)>
DecodeResult in_memory(const ImageInput& input, const DecodeRequest& request) {
    // A memory input is decoded directly; a read_all failure below is passed on unchanged.
    if (const ImageBytes* bytes = input.memory()) return decode(*bytes, request);
    const auto bytes = input.read_all();
    if (!bytes) return std::unexpected(bytes.error());
    return decode(ImageBytes(*bytes), request);
}

// ---------------------------------------------------------------- tables

using Decoder = DecodeResult (*)(const ImageInput&, const DecodeRequest&);
using GreyDecoder = GreyResult (*)(const ImageInput&, const GreySizing&, const DecodeRequest&);

// One row of the decoder table: a display name used in errors and by format_named, a signature
// test, and the decoders.
struct ImageFormat {
    std::string_view name;
    // For a file input, format_of_file hands this test at most the first 32 bytes, so a test may
    // look only at the start; the WebP test needs 12 of them and the TGA test 18.
    bool (*matches)(ImageBytes);
    Decoder decode;
    // Straight to grey at the size it is shown; the others are decoded whole and
    // then sampled (grey_at_size).
    GreyDecoder decode_grey = nullptr;
};

// In signature order; TGA, the only one without a signature, comes last.
constexpr ImageFormat formats[] = {
    {"PNG", [](ImageBytes b) { return starts_with(b, "\x89PNG\r\n\x1a\n"); }, decode_png, decode_png_grey},
    {"JPEG", [](ImageBytes b) { return starts_with(b, "\xFF\xD8\xFF"); }, decode_jpeg, decode_jpeg_grey},
    {"GIF", [](ImageBytes b) { return starts_with(b, "GIF87a") || starts_with(b, "GIF89a"); }, in_memory<decode_gif>},
    {"WebP", [](ImageBytes b) { return starts_with(b, "RIFF") && b.size() >= 12 && std::memcmp(b.data() + 8, "WEBP", 4) == 0; }, in_memory<decode_webp>},
    {"BMP", [](ImageBytes b) { return starts_with(b, "BM"); }, in_memory<decode_bmp>},
    {"ICO", [](ImageBytes b) { return starts_with(b, std::string_view("\0\0\1\0", 4)); }, in_memory<decode_ico_file>},
    {"TIFF", [](ImageBytes b) { return starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)); }, in_memory<decode_tiff>},
    {"PNM", [](ImageBytes b) { return b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7'; }, in_memory<decode_pnm>},
    {"DDS", [](ImageBytes b) { return starts_with(b, "DDS "); }, in_memory<decode_dds>},
    {"Radiance HDR", [](ImageBytes b) { return starts_with(b, "#?RADIANCE\n") || starts_with(b, "#?RGBE\n"); }, in_memory<decode_hdr>},
    {"OpenEXR", [](ImageBytes b) { return starts_with(b, "\x76\x2F\x31\x01"); }, in_memory<decode_exr>},
    {"farbfeld", [](ImageBytes b) { return starts_with(b, "farbfeld"); }, in_memory<decode_farbfeld>},
    {"QOI", [](ImageBytes b) { return starts_with(b, "qoif"); }, in_memory<decode_qoi>},
    {"TGA", looks_like_tga, in_memory<decode_tga>},
};

// A name missing from the list above fails the build.
consteval const ImageFormat* format_named(std::string_view name) {
    // The scan stops at the first entry of that name, so a duplicated name would always resolve to
    // the earlier entry.
    for (const auto& f : formats)
        if (f.name == name) return &f;
    throw "unknown image format name";
}

struct ExtensionEntry {
    std::string_view extension;
    const ImageFormat* format;
};

// Keys are lowercase because format_for_extension lowercases its argument before comparing;
// several keys may share one format.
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

// Only '/' separates components, and the extension keeps its case: "dir/photo.tar.PNG" gives
// "PNG", "dir/.png" gives none, and "a." gives an empty view, which unsupported_extension reports
// as a name with no extension.
std::optional<std::string_view> image_file_extension(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // ".." needs its own case: its last dot is at index 1, not 0, so it would otherwise yield an
    // empty extension.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

namespace {

const ImageFormat* format_for_extension(std::string_view extension) {
    // Lowercased first so that "JPG" and "Jpg" find the "jpg" key; a linear scan, giving null when
    // no key matches.
    const std::string ext = ascii_lowercase(extension);
    for (const auto& entry : extensions)
        if (entry.extension == ext) return entry.format;
    return nullptr;
}

// The decoders reserve the memory an image needs before they decode it; when
// the system cannot give that much, the image fails like any other.
DecodeResult decode_with(const ImageFormat& format, const ImageInput& input, const DecodeControl& control) {
    try {
        // The request carries only `control`, with no budget and no output-size callback.
        return format.decode(input, DecodeRequest{.budget = nullptr, .output_bytes = {}, .control = control});
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    }
}

// The grey bitmap is made while the decode still holds its share, so the share
// counts it too: its pixels and a column index per pixel of a row.
DecodeRequest grey_request(const GreySizing& sizing, const DecodeControl& control) {
    // The callback captures `sizing` by reference, so the request must not outlive it;
    // decode_grey_with uses it only inside its own call. For a 100 x 50 target it counts 100 * 50
    // + 100 * 4 = 5400 bytes.
    return {.budget = nullptr,
            .output_bytes =
                [&sizing](std::uint32_t width, std::uint32_t height) {
                    const PixelSize target = sizing(width, height);
                    return std::uint64_t{target.width} * target.height +
                           std::uint64_t{target.width} * sizeof(std::uint32_t);
                },
            .control = control};
}

GreyResult decode_grey_with(const ImageFormat& format, const ImageInput& input, const GreySizing& sizing,
                            const DecodeControl& control) {
    try {
        const DecodeRequest request = grey_request(sizing, control);
        // Only entries with a direct grey decoder (PNG and JPEG in the table) take this path; the
        // others decode the whole picture first and sample it with grey_at_size.
        if (format.decode_grey != nullptr) return format.decode_grey(input, sizing, request);
        auto image = format.decode(input, request);
        if (!image) return std::unexpected(std::move(image.error()));
        return grey_at_size(*image, sizing);
    } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
    }
}

// The format that `extension` names, when the input's leading bytes are of it:
// a file's name chooses its decoder, but stb_image would otherwise pick its own
// from the content.
std::expected<const ImageFormat*, std::string> format_of_file(std::string_view extension, const ImageInput& input) {
    // An unknown extension yields the same text unsupported_extension gives, which always has a
    // message when the lookup fails.
    const ImageFormat* format = format_for_extension(extension);
    if (format == nullptr) return std::unexpected(*unsupported_extension(extension));
    // A file input is read for at most 32 leading bytes; a shorter file gives fewer, and the
    // signature test then sees only those.
    std::uint8_t leading[32];
    ImageBytes bytes;
    if (const ImageBytes* memory = input.memory()) {
        bytes = *memory;
    } else {
        const auto n = input.read_at(0, leading, sizeof leading);
        if (!n) return std::unexpected(n.error());
        bytes = ImageBytes(leading, *n);
    }
    // For instance, JPEG bytes in a file named ".png" fail here with "the content is not a PNG
    // image" before any decoder runs.
    if (!format->matches(bytes)) return std::unexpected("the content is not a " + std::string(format->name) + " image");
    return format;
}

}  // namespace

std::optional<std::string> unsupported_extension(std::string_view extension) {
    if (format_for_extension(extension) != nullptr) return std::nullopt;
    if (extension.empty()) return "the file name has no extension naming an image format";
    return "the file extension \"" + std::string(extension) + "\" names no supported image format";
}

DecodeResult decode_image_by_extension(std::string_view extension, const ImageInput& input,
                                       const DecodeControl& control) {
    // The format check and the decode read the same input, the check from offset 0 only.
    const auto format = format_of_file(extension, input);
    if (!format) return std::unexpected(format.error());
    return decode_with(**format, input, control);
}

DecodeResult decode_image_by_signature(ImageBytes bytes, const DecodeControl& control) {
    // The first accepting entry in table order wins, so TGA's header test is reached only when no
    // signature matched.
    for (const auto& format : formats)
        if (format.matches(bytes)) return decode_with(format, bytes, control);
    // Reached when no test accepts the bytes, the TGA header test included.
    return std::unexpected("the image format could not be determined");
}

GreyResult decode_grey_by_extension(std::string_view extension, const ImageInput& input, const GreySizing& sizing,
                                    const DecodeControl& control) {
    const auto format = format_of_file(extension, input);
    if (!format) return std::unexpected(format.error());
    return decode_grey_with(**format, input, sizing, control);
}

// Same selection as decode_image_by_signature, but the result is the grey bitmap.
GreyResult decode_grey_by_signature(ImageBytes bytes, const GreySizing& sizing, const DecodeControl& control) {
    for (const auto& format : formats)
        if (format.matches(bytes)) return decode_grey_with(format, bytes, sizing, control);
    return std::unexpected("the image format could not be determined");
}

}  // namespace kelvanto
