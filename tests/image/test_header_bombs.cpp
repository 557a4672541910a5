// Pictures whose headers declare far more than their bytes hold, for every
// decoder: each ends in one error, its memory within the decode budget, and
// nothing a library allocates from what a header declares escapes the budget.
// Also the rules that keep the libraries' own readers in step with the checks
// made before them: OpenEXR's header, JPEG strips in TIFF, PNG chunks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ImfAttribute.h>
#include <ImfBoxAttribute.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfDeepImageStateAttribute.h>
#include <ImfDoubleAttribute.h>
#include <ImfEnvmapAttribute.h>
#include <ImfFloatVectorAttribute.h>
#include <ImfHeader.h>
#include <ImfIDManifest.h>
#include <ImfIDManifestAttribute.h>
#include <ImfIntAttribute.h>
#include <ImfKeyCodeAttribute.h>
#include <ImfMatrixAttribute.h>
#include <ImfPreviewImageAttribute.h>
#include <ImfRationalAttribute.h>
#include <ImfRgbaFile.h>
#include <ImfStringAttribute.h>
#include <ImfStringVectorAttribute.h>
#include <ImfTiledRgbaFile.h>
#include <ImfTimeCodeAttribute.h>
#include <ImfVecAttribute.h>
#include <tiffio.h>
#include <zlib.h>

#include "base/file_io.hpp"
#include "image/codec_png.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::as_bytes;
using testing::be32;
using testing::le16;
using testing::le32;

using testing::png_chunk;

// A PNG of 2 x 2 grey pixels whose image data is split across two IDAT chunks
// with `between` (whole chunks, or a chunk's start) in between.
std::string png_split_by(std::string_view between) {
    std::string raw = std::string("\0\x10\x20\0\x30\x40", 6);
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
    z.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(2) + be32(2) + std::string("\x08\0\0\0\0", 5)) +
           png_chunk("IDAT", z.substr(0, 4)) + std::string(between) + png_chunk("IDAT", z.substr(4)) +
           png_chunk("IEND", "");
}

// OpenEXR's preview of 23170 x 23170 pixels (2 GiB), as the library reads it:
// its own declared size matches its dimensions; no pixel follows.
std::string exr_preview_of_2_gib() {
    return testing::exr_attribute("preview", "preview", 8 + 23170u * 23170u * 4, le32(23170) + le32(23170));
}

// ---------------------------------------------------------------- the table

// A 4 x 6 OpenEXR picture whose header declares tiles of 65028 x 1028 pixels.
std::string exr_of_huge_tiles(const fs::path& path) {
    {
        const Imf::Rgba pixels[24] = {};
        Imf::TiledRgbaOutputFile file(path.c_str(), 4, 6, 4, 4, Imf::ONE_LEVEL);
        file.setFrameBuffer(pixels, 1, 4);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    }
    std::string bytes = testing::file_text(path);
    const std::string tiles = std::string("tiles\0tiledesc\0", 15) + le32(9);
    const auto at = bytes.find(tiles);
    if (at != std::string::npos) bytes.replace(at + tiles.size(), 8, le32(65028) + le32(1028));
    return bytes;
}

// An RGB TIFF of 8000 x 8000 pixels of one colour in a single strip compressed
// by `compression` (written by libtiff).
std::string single_strip_tiff(const fs::path& path, std::uint16_t compression) {
    return testing::tiff_written(path, 8000, 8000,
                                 {.compression = compression,
                                  .samples = 3,
                                  .photometric = PHOTOMETRIC_RGB,
                                  .rows_per_strip = 8000,
                                  .sample = [](std::uint32_t, std::uint32_t, unsigned) { return std::uint8_t{0x80}; }});
}

TEST(HeaderBombs, EveryDecoderEndsInOneErrorWithinTheBudget) {
    TempDir dir;
    const long budget_mib = static_cast<long>(decode_budget().capacity() >> 20);
    const std::string preview = exr_preview_of_2_gib();
    const std::string string_of_2_gib = testing::exr_attribute("comments", "string", 0x7FFFFFFF, "");
    using testing::ProgressiveScan;
    // Each band coded, refined bit by bit and coded again: a progression libjpeg accepts.
    std::vector<ProgressiveScan> repeats{{0, 0, 0, 0}};
    for (int i = 0; i < 200; ++i) {
        const int k = i % 14;
        repeats.push_back(k == 0 ? ProgressiveScan{1, 63, 0, 13} : ProgressiveScan{1, 63, 14 - k, 13 - k});
    }
    // Past its size: no transform, colour cache or entropy image, five codes of one symbol.
    const std::string vp8l = "RIFF" + le32(22) + "WEBPVP8L" + le32(10) + "\x2f" +
                             le32((11584) | (11584u << 14) | (1u << 28)) + std::string("\x88\x88\x08\0\0", 5);
    const std::string png_in_ico = std::string("\x89PNG\r\n\x1a\n", 8) +
                                   png_chunk("IHDR", be32(16384) + be32(8192) + std::string("\x08\x06\0\0\0", 5)) +
                                   png_chunk("IDAT", std::string(16, '\0')) + png_chunk("IEND", "");
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the error, or how it begins
        long most_mib;      // the memory it may add at its peak
    } cases[] = {
        // OpenEXR reads on after a channel list's empty name, and after a value
        // of fixed size, however large their declared sizes: what they hide is
        // read as an attribute of its own (before: 2 GiB allocated and cleared).
        {"OpenEXR preview hidden in the channel list", testing::exr_hiding_in_channel_list(preview),
         "OpenEXR header holds a malformed chlist attribute", 16},
        {"OpenEXR string hidden in the channel list", testing::exr_hiding_in_channel_list(string_of_2_gib),
         "OpenEXR header holds a malformed chlist attribute", 16},
        {"OpenEXR preview hidden after an int",
         testing::exr_header_of(testing::exr_attribute("x", "int", static_cast<std::uint32_t>(4 + preview.size()),
                                                        le32(0) + preview)),
         "OpenEXR header holds a malformed int attribute", 16},
        {"OpenEXR preview of 2 GiB", testing::exr_header_of(preview), "OpenEXR header is truncated", 16},
        // libtiff decodes JPEG strips with scans that may repeat at will (before:
        // 12 s and 557 MB).
        {"TIFF of 16 progressive JPEG strips of 99 scans", testing::tiff_of_progressive_strips(),
         "TIFF JPEG data is progressive or arithmetic-coded, which is not supported", 16},
        // Their codecs' buffers are counted beside the strip's (before: 400 MiB beyond the share).
        {"TIFF of 8000 x 8000 pixels in one PixarLog strip", single_strip_tiff(dir.path() / "pixar.tif", COMPRESSION_PIXARLOG),
         "the picture needs ", 16},
        {"TIFF of 8000 x 8000 pixels in one LERC strip", single_strip_tiff(dir.path() / "lerc.tif", COMPRESSION_LERC),
         "the picture needs ", 16},
        {"PNG chunk of 2 GiB between its image data",
         png_split_by(be32(0x80000000) + "tEXt" + std::string(8, 'x')), "PNG data is truncated", 16},
        // Its coefficients are held within the share; the scans are refused at the ninth pass.
        {"JPEG of 4000 x 4000 whose scans repeat", testing::progressive_runs_jpeg(4000, 4000, repeats),
         "JPEG scans ask for more work than 8 passes over every coefficient of the image", budget_mib},
        {"GIF frame far off its screen", "GIF89a" + le16(1) + le16(1) + std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9) +
                                            "," + le16(0) + le16(0) + le16(65535) + le16(65535) + std::string("\0\x02\x02\x44\x01\0;", 7),
         "GIF frame lies outside the logical screen", 16},
        // Its library's buffers hold a tile each at the size declared (before: 510 MiB each, outside the share).
        {"OpenEXR of 4 x 6 pixels in tiles of 65028 x 1028", exr_of_huge_tiles(dir.path() / "tiles.exr"),
         "the picture needs 20", 16},
        // Its pixels and the library's 32-bit copy of them, with the rows it transforms back.
        {"lossless WebP of 11585 x 11585", vp8l, "the picture needs 1026 MiB", 16},
        {"QOI of 16384 x 8192", "qoif" + be32(16384) + be32(8192) + std::string("\x04\x00", 2) + std::string(16, '\0'),
         "QOI data is too short for 16384 x 8192 pixels", 16},
        {"BMP of 8192 x 8192 with 2^31 colours", "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(8192) +
                                                     le32(8192) + le16(1) + le16(8) + le32(0) + le32(0) + le32(0) +
                                                     le32(0) + le32(0x80000000) + le32(0),
         "BMP pixel data is truncated", 16},
        {"TGA of 65535 x 2000 with a map of 65535 colours",
         std::string("\0\x01\x01\0\0\xFF\xFF\x18", 8) + std::string(4, '\0') + le16(65535) + le16(2000) + "\x08\x20",
         "TGA pixel data is truncated", 16},
        {"Radiance HDR of 4096 x 8192", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 4096\n",
         "Radiance HDR data is too short for 4096 x 8192 pixels", 16},
        {"PAM of 8192 x 8192 x 4 deep samples", "P7\nWIDTH 8192\nHEIGHT 8192\nDEPTH 4\nMAXVAL 65535\nENDHDR\n",
         "PNM pixel data is truncated or invalid", 16},
        {"farbfeld of 8192 x 4096", "farbfeld" + be32(8192) + be32(4096), "farbfeld pixel data is truncated", 16},
        {"DDS of 8192 x 8192 in DXT5", "DDS " + le32(124) + le32(0) + le32(8192) + le32(8192) + std::string(56, '\0') +
                                           le32(32) + le32(0x4) + "DXT5" + std::string(40, '\0'),
         "DDS pixel data is truncated", 16},
        {"ICO holding a PNG of 16384 x 8192",
         le16(0) + le16(1) + le16(1) + std::string(8, '\0') + le32(static_cast<std::uint32_t>(png_in_ico.size())) +
             le32(22) + png_in_ico,
         "PNG image data is too short for 16384 x 8192 pixels", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 500'000u);
        const auto result = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        const long added = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(c.bytes)); });
        EXPECT_GE(added, 0);
        EXPECT_LT(added, c.most_mib);
        EXPECT_EQ(decode_budget().held(), 0u);
    }
}

TEST(HeaderBombs, APamHeaderLineIsReadWhereItStands) {
    // A header line may be as long as the file: its number's leading zeros once
    // cost a copy of the line.
    const std::string pam =
        "P7\nWIDTH " + std::string(48u << 20, '0') + "2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x10\x20";
    const auto image = decode_image_by_signature(as_bytes(pam));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image->samples), (std::vector<std::uint8_t>{0x10, 0x20}));
    const long added = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(pam)); });
    EXPECT_GE(added, 0);
    EXPECT_LT(added, 16);
}

// ---------------------------------------------------------------- OpenEXR headers

// A 2 x 2 OpenEXR file of RGBA pixels written by the library with `header`
// (made for 2 x 2 pixels).
std::string exr_written_with(const fs::path& path, const Imf::Header& header) {
    const Imf::Rgba pixels[4] = {Imf::Rgba(0, 0, 0, 1), Imf::Rgba(1, 1, 1, 1), Imf::Rgba(1, 1, 1, 1), Imf::Rgba(0, 0, 0, 1)};
    {
        Imf::RgbaOutputFile file(path.c_str(), header, Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels, 1, 2);
        file.writePixels(2);
    }
    return testing::file_text(path);
}

TEST(HeaderBombs, OpenExrHeadersOfEveryAttributeTypeDecode) {
    // The header is walked as the library reads it, each type at its own size:
    // a file the library writes with one attribute of every type it knows (and
    // one it does not) decodes as it did.
    Imf::Header extra(2, 2);
    extra.insert("b2i", Imf::Box2iAttribute(Imath::Box2i(Imath::V2i(1, 2), Imath::V2i(3, 4))));
    extra.insert("b2f", Imf::Box2fAttribute(Imath::Box2f(Imath::V2f(1, 2), Imath::V2f(3, 4))));
    extra.insert("chromaticities", Imf::ChromaticitiesAttribute(Imf::Chromaticities()));
    extra.insert("state", Imf::DeepImageStateAttribute(Imf::DIS_TIDY));
    extra.insert("d", Imf::DoubleAttribute(2.5));
    extra.insert("envmap", Imf::EnvmapAttribute(Imf::ENVMAP_CUBE));
    extra.insert("fv", Imf::FloatVectorAttribute(std::vector<float>{1, 2, 3}));
    extra.insert("i", Imf::IntAttribute(7));
    extra.insert("keyCode", Imf::KeyCodeAttribute(Imf::KeyCode(1, 2, 3, 4, 5, 4, 64)));
    extra.insert("m33f", Imf::M33fAttribute(Imath::M33f()));
    extra.insert("m33d", Imf::M33dAttribute(Imath::M33d()));
    extra.insert("m44f", Imf::M44fAttribute(Imath::M44f()));
    extra.insert("m44d", Imf::M44dAttribute(Imath::M44d()));
    extra.insert("preview", Imf::PreviewImageAttribute(Imf::PreviewImage(3, 2)));
    extra.insert("framesPerSecond", Imf::RationalAttribute(Imf::Rational(24, 1)));
    extra.insert("comments", Imf::StringAttribute("a comment"));
    extra.insert("views", Imf::StringVectorAttribute(std::vector<std::string>{"left", "", "right"}));
    extra.insert("timeCode", Imf::TimeCodeAttribute(Imf::TimeCode(1, 2, 3, 4)));
    extra.insert("v2i", Imf::V2iAttribute(Imath::V2i(1, 2)));
    extra.insert("v2f", Imf::V2fAttribute(Imath::V2f(1, 2)));
    extra.insert("v2d", Imf::V2dAttribute(Imath::V2d(1, 2)));
    extra.insert("v3i", Imf::V3iAttribute(Imath::V3i(1, 2, 3)));
    extra.insert("v3f", Imf::V3fAttribute(Imath::V3f(1, 2, 3)));
    extra.insert("v3d", Imf::V3dAttribute(Imath::V3d(1, 2, 3)));
    // Written as a string, then given a type of the same length that the library does not know.
    extra.insert("opaque", Imf::StringAttribute("bytes the library keeps as they are"));
    TempDir dir;
    std::string bytes = exr_written_with(dir.path() / "every.exr", extra);
    const std::string string_type = std::string("opaque\0string\0", 14);
    const auto at = bytes.find(string_type);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, string_type.size(), std::string("opaque\0strang\0", 14));
    const auto image = decode_image_by_signature(as_bytes(bytes));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(std::get<std::vector<float>>(image->samples),
              (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1}));

    // A tiled file's description (a fixed 9 bytes) too.
    {
        Imf::TiledRgbaOutputFile file((dir.path() / "tiled.exr").c_str(), 2, 2, 1, 1, Imf::ONE_LEVEL);
        const Imf::Rgba pixels[4] = {};
        file.setFrameBuffer(pixels, 1, 2);
        file.writeTiles(0, 1, 0, 1);
    }
    const auto tiled = decode_image_by_signature(as_bytes(testing::file_text(dir.path() / "tiled.exr")));
    EXPECT_TRUE(tiled.has_value()) << tiled.error();
}

TEST(HeaderBombs, OpenExrAttributesThatDoNotEndWhereTheySayAreRefused) {
    using testing::exr_attribute;
    TempDir dir;
    // This version of the library reads an ID manifest 4 bytes past its end.
    Imf::Header with_manifest(2, 2);
    Imf::IDManifest manifest;
    manifest.add(Imf::IDManifest::ChannelGroupManifest());
    manifest[0].setChannel("id");
    manifest[0].setComponent("name");
    manifest[0].insert(1, "one");
    with_manifest.insert("idManifest", Imf::IDManifestAttribute(Imf::CompressedIDManifest(manifest)));
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"an int of 8 bytes", testing::exr_header_of(exr_attribute("i", "int", 8, std::string(8, '\0'))),
         "OpenEXR header holds a malformed int attribute"},
        {"an int of 2 bytes", testing::exr_header_of(exr_attribute("i", "int", 2, std::string(2, '\0'))),
         "OpenEXR header holds a malformed int attribute"},
        {"floats in 6 bytes", testing::exr_header_of(exr_attribute("f", "floatvector", 6, std::string(6, '\0'))),
         "OpenEXR header holds a malformed floatvector attribute"},
        {"a channel list with bytes after its end",
         testing::exr_header_of(exr_attribute("channels", "chlist", 20, "R" + std::string(17, '\0') + "xx")),
         "OpenEXR header holds a malformed chlist attribute"},
        {"a channel list without its end",
         testing::exr_header_of(exr_attribute("channels", "chlist", 18, "R" + std::string(17, '\0'))),
         "OpenEXR header holds a malformed chlist attribute"},
        {"strings with bytes after them",
         testing::exr_header_of(exr_attribute("views", "stringvector", 7, le32(1) + "a" + "xx")),
         "OpenEXR header holds a malformed stringvector attribute"},
        {"a preview smaller than its pixels",
         testing::exr_header_of(exr_attribute("preview", "preview", 12, le32(2) + le32(2) + "rgba")),
         "OpenEXR header holds a malformed preview attribute"},
        {"an ID manifest", exr_written_with(dir.path() / "manifest.exr", with_manifest),
         "OpenEXR header holds a malformed idmanifest attribute"},
        {"a name of 256 bytes", testing::exr_header_of(exr_attribute(std::string(256, 'n'), "int", 4, le32(0))),
         "OpenEXR header holds a name longer than 255 bytes"},
        {"a string past the end", testing::exr_header_of(exr_attribute("comments", "string", 100, "short")),
         "OpenEXR header is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}


// ---------------------------------------------------------------- PNG chunks

TEST(HeaderBombs, APngCutOrCorruptSaysTheSameFromAFileAndFromMemory) {
    // The chunks are walked before the library reads them; a chunk that the data
    // ends inside was once skipped past the end, which a file reported as past
    // its size bound and memory as the end of the stream.
    const std::string whole = png_split_by("");
    const auto second_data = whole.rfind("IDAT") - 4;
    const std::string bad_crc = std::string(whole).replace(second_data - 4, 4, std::string(4, '\0'));
    // The library's reason for a chunk before the image data that it refuses.
    auto before_data = [&](std::string_view chunk) { return std::string(whole).insert(33, chunk); };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"an ancillary chunk of 2 GiB between its image data", png_split_by(be32(0x80000000) + "tEXt" + "xxxx"),
         "PNG data is truncated"},
        {"a palette of 2 GiB", png_split_by(be32(0x80000000) + "PLTE" + "xxxx"), "PNG data is truncated"},
        {"cut inside its image data", whole.substr(0, second_data + 10), "PNG data is truncated"},
        {"cut inside a chunk's header", whole.substr(0, second_data + 5), "PNG data is truncated"},
        {"ending before the rest of its image data", whole.substr(0, second_data), "PNG data is truncated"},
        {"a wrong checksum", bad_crc, "invalid chunk checksum"},
        {"an unknown critical chunk", before_data(png_chunk("CRIT", "x")), "unknown critical chunk"},
        {"a palette of 257 colours", before_data(png_chunk("PLTE", std::string(3 * 257, '\0'))), "invalid chunk length"},
    };
    TempDir dir;
    const GreySizing natural = [](std::uint32_t w, std::uint32_t h) { return PixelSize{w, h}; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 900u);
        const auto memory = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(memory.has_value());
        EXPECT_EQ(memory.error(), c.error);
        EXPECT_EQ(decode_grey_by_signature(as_bytes(c.bytes), natural).error(), c.error);
        dir.write("cut.png", c.bytes);
        EXPECT_EQ(load_image_source("cut.png", dir.path()).error(), std::string("image cut.png: ") + c.error);
        EXPECT_EQ(load_grey_image_source("cut.png", dir.path(), natural).error(), std::string("image cut.png: ") + c.error);
    }
    const auto decoded = decode_image_by_signature(as_bytes(whole));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decoded->samples), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40}));
}

// An 8-bit grey PNG of width x height pixels of noise, stored (deflated at level 0,
// so its rows lie where they are written), its image data split in the middle into
// two IDAT chunks; a tEXt chunk before the image data and one after it. The
// offsets of its chunks, for cutting it anywhere.
struct CutPng {
    std::string bytes;
    std::vector<std::uint8_t> pixels;  // as decoded
    std::size_t ihdr, text_before, first_data, second_data, text_after, end;
};

CutPng cut_png(std::uint32_t width, std::uint32_t height, bool interlaced) {
    CutPng png;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) png.pixels.push_back(testing::noise(i));
    // Adam7's seven passes (first column and row, steps), or the picture in one pass.
    struct Pass { std::uint32_t x, y, dx, dy; };
    const std::vector<Pass> passes = interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                                : std::vector<Pass>{{0, 0, 1, 1}};
    std::string raw;
    for (const Pass& p : passes) {
        if (p.x >= width) continue;
        for (std::uint32_t y = p.y; y < height; y += p.dy) {
            raw += '\0';  // no filter
            for (std::uint32_t x = p.x; x < width; x += p.dx) raw += static_cast<char>(png.pixels[std::size_t{y} * width + x]);
        }
    }
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
    z.resize(size);
    std::string& b = png.bytes;
    b = "\x89PNG\r\n\x1a\n";
    png.ihdr = b.size();
    b += png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\0\0\0", 4) + std::string(1, interlaced ? 1 : 0));
    png.text_before = b.size();
    b += png_chunk("tEXt", std::string("Title\0before", 12));
    png.first_data = b.size();
    b += png_chunk("IDAT", z.substr(0, z.size() / 2));
    png.second_data = b.size();
    b += png_chunk("IDAT", z.substr(z.size() / 2));
    png.text_after = b.size();
    b += png_chunk("tEXt", std::string("Comment\0after the pixels", 24));
    png.end = b.size();
    b += png_chunk("IEND", "");
    return png;
}

TEST(HeaderBombs, APngWhoseRowsAreAllThereDecodesWhateverFollowsThem) {
    // A cut before the last row's bytes leaves a picture that cannot be printed
    // whole; after them, only chunks that say nothing of the pixels are lost.
    // libspng never reads the checksum of the last image data chunk, nor the
    // zlib checksum once the rows are complete, so neither is asked for.
    const GreySizing natural = [](std::uint32_t w, std::uint32_t h) { return PixelSize{w, h}; };
    TempDir dir;
    for (const bool interlaced : {false, true}) {
        const CutPng png = cut_png(24, 20, interlaced);
        const std::size_t second_end = png.text_after;
        struct Case {
            const char* name;
            std::size_t length;  // what is left of the file
            bool decodes;
        } cases[] = {
            {"inside the signature", 5, false},
            {"inside the header chunk", png.ihdr + 12, false},
            {"inside a text chunk before the image data", png.text_before + 10, false},
            {"just before the image data", png.first_data, false},
            {"inside the first image data chunk's header", png.first_data + 6, false},
            {"inside the first image data", png.first_data + 20, false},
            {"between the image data chunks", png.second_data, false},
            {"inside the rows of the last image data", png.second_data + 20, false},
            {"inside the zlib checksum after the rows", second_end - 6, true},
            {"inside the last image data chunk's checksum", second_end - 2, true},
            {"just after the image data", second_end, true},
            {"inside a text chunk's header after the image data", png.text_after + 5, true},
            {"inside a text chunk after the image data", png.text_after + 15, true},
            {"just before the end chunk", png.end, true},
            {"inside the end chunk's length", png.end + 2, true},
            {"inside the end chunk's type", png.end + 6, true},
            {"inside the end chunk's checksum", png.end + 10, true},
            {"whole", png.bytes.size(), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (interlaced ? ", interlaced" : ""));
            const std::string bytes = png.bytes.substr(0, c.length);
            const auto path = dir.write("cut.png", bytes);
            const auto file = RegularFile::open(path, 1 << 20);
            ASSERT_TRUE(file.has_value());
            for (const bool from_file : {false, true}) {
                SCOPED_TRACE(from_file ? "from a file" : "from memory");
                const ImageInput input = from_file ? ImageInput(*file) : ImageInput(as_bytes(bytes));
                const auto image = decode_png(input);
                const auto grey = decode_png_grey(input, natural);
                if (!c.decodes) {
                    EXPECT_EQ(image ? "decoded" : image.error(), "PNG data is truncated");
                    EXPECT_EQ(grey ? "decoded" : grey.error(), "PNG data is truncated");
                    continue;
                }
                EXPECT_EQ(image ? std::get<std::vector<std::uint8_t>>(image->samples) : std::vector<std::uint8_t>{},
                          png.pixels)
                    << (image ? "" : image.error());
                EXPECT_EQ(grey ? grey->pixels : std::vector<std::uint8_t>{}, png.pixels) << (grey ? "" : grey.error());
            }
        }
    }
}

// ---------------------------------------------------------------- JPEG in TIFF

// A TIFF written by libtiff with JPEG-compressed strips (or tiles): grey, or
// colour stored as YCbCr as libtiff's writer stores it.
std::string jpeg_tiff_written(const fs::path& path, std::uint32_t w, std::uint32_t h, bool colour, bool tiled) {
    return testing::tiff_written(path, w, h,
                                 {.compression = COMPRESSION_JPEG,
                                  .samples = static_cast<std::uint16_t>(colour ? 3 : 1),
                                  .photometric = static_cast<std::uint16_t>(colour ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK),
                                  .rows_per_strip = tiled ? 0u : 16u,
                                  .sample = [](std::uint32_t x, std::uint32_t y, unsigned c) {
                                      return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 80) % 256);
                                  }});
}

TEST(HeaderBombs, BaselineJpegInTiffDecodesAsLibtiffReadsIt) {
    TempDir dir;
    for (const bool colour : {false, true}) {
        for (const bool tiled : {false, true}) {
            SCOPED_TRACE(std::string(colour ? "colour" : "grey") + (tiled ? " tiles" : " strips"));
            const fs::path path = dir.path() / "jpeg.tif";
            const std::string bytes = jpeg_tiff_written(path, 48, 40, colour, tiled);
            const auto image = decode_image_by_signature(as_bytes(bytes));
            ASSERT_TRUE(image.has_value()) << image.error();
            // libtiff's own reader of whole pictures, through the same libjpeg.
            std::vector<std::uint32_t> expected(48 * 40);
            const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
            ASSERT_TRUE(TIFFReadRGBAImageOriented(tif.get(), 48, 40, expected.data(), ORIENTATION_TOPLEFT, 1));
            const auto& samples = std::get<std::vector<std::uint8_t>>(image->samples);
            ASSERT_EQ(samples.size(), expected.size() * 4);
            EXPECT_EQ(std::memcmp(samples.data(), expected.data(), samples.size()), 0);
        }
    }
}

TEST(HeaderBombs, JpegInTiffDecodesOnlyBaselineDataThatLibjpegFindsWhole) {
    const std::vector<std::uint8_t> grey(64 * 16, 0x80);
    const std::string baseline = testing::jpeg_of(grey, 64, 16, {.space = JCS_GRAYSCALE, .scans = {}});
    std::vector<std::uint8_t> noise(64 * 16);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 % 256);
    const std::string noisy = testing::jpeg_of(noise, 64, 16, {.space = JCS_GRAYSCALE, .scans = {}});
    const std::string progressive = testing::jpeg_of(grey, 64, 16, {.space = JCS_GRAYSCALE, .progressive = true, .scans = {}});
    const std::string arithmetic = testing::jpeg_of(grey, 64, 16, {.space = JCS_GRAYSCALE, .arithmetic = true, .scans = {}});
    const std::string stray_byte = "\xFF\xD8" + std::string(1, '\0') + baseline.substr(2);
    const std::string unsupported = "TIFF JPEG data is progressive or arithmetic-coded, which is not supported";
    struct Case {
        const char* name;
        std::vector<std::string> strips;
        std::string error;  // empty: it decodes
        bool old_style = false;
    } cases[] = {
        {"baseline", {baseline, baseline}, ""},
        {"a progressive strip", {baseline, progressive}, unsupported},
        {"an arithmetic-coded strip", {arithmetic, baseline}, unsupported},
        {"a stray byte before the frame", {baseline, stray_byte}, "TIFF JPEG data is corrupt"},
        {"a strip cut short", {baseline, noisy.substr(0, noisy.size() - 100)}, "JPEGLib: Premature end of JPEG file"},
        // Old-style JPEG: libtiff reads the frame itself and knows sequential frames only.
        {"old-style baseline", {baseline}, "", true},
        {"old-style progressive", {progressive}, "OJPEGReadHeaderInfoSec: Unknown marker type 194 in JPEG data", true},
        {"old-style cut short", {noisy.substr(0, noisy.size() - 100)},
         "LibJpeg: Corrupt JPEG data: premature end of data segment", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode_image_by_signature(as_bytes(testing::tiff_of_jpeg_strips(64, 16, c.strips, c.old_style)));
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            std::vector<std::uint8_t> expected;
            for (std::size_t i = 0; i < 64 * 16 * c.strips.size(); ++i) expected.insert(expected.end(), {0x80, 0x80, 0x80, 0xFF});
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(result->samples), expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace kelvanto
