// Pictures whose headers declare far more than their bytes hold, for every
// decoder: each ends in one error, its memory within the decode budget, and
// nothing a library allocates from what a header declares escapes the budget.
// Also the rules that keep the libraries' own readers in step with the checks
// made before them: OpenEXR's header, JPEG strips in TIFF, PNG chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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
#include "image/codec_jpeg.hpp"
#include "image/codec_png.hpp"
#include "image/codec_tiff.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/webp_fixture.hpp"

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

// A CMYK JPEG of w x h pixels of one colour, coded a scan per component (libjpeg
// then keeps every coefficient of the frame to decode it), its frame header
// made to declare `declared_height` rows when that is not 0.
std::string cmyk_jpeg_by_component(std::uint32_t w, std::uint32_t h, std::uint16_t declared_height = 0) {
    std::vector<jpeg_scan_info> scans(4);
    for (int c = 0; c < 4; ++c) scans[c] = {.comps_in_scan = 1, .component_index = {c}, .Ss = 0, .Se = 63, .Ah = 0, .Al = 0};
    std::string jpeg = testing::jpeg_of_rows(w, h, {.space = JCS_CMYK, .quality = 75, .scans = scans},
                                             [&](std::uint32_t, std::uint8_t* row) { std::fill_n(row, w * 4, 0x40); });
    if (declared_height != 0)
        jpeg.replace(jpeg.find("\xFF\xC0") + 5, 2, {static_cast<char>(declared_height >> 8), static_cast<char>(declared_height)});
    return jpeg;
}

// A TIFF of w x rows pixels of `samples` 8-bit samples in one JPEG strip.
std::string one_jpeg_strip_tiff(std::uint32_t w, std::uint32_t rows, std::uint16_t samples, std::uint16_t photometric,
                                const std::string& jpeg) {
    return testing::tiff_of_jpeg_data({.width = w, .rows_per_strip = rows, .height = 0, .samples = samples,
                                       .photometric = photometric, .planar = PLANARCONFIG_CONTIG, .old_style = false,
                                       .data = jpeg, .strips = {{0u, static_cast<std::uint32_t>(jpeg.size())}}});
}

// A grey TIFF of w x h pixels in one uncompressed strip at the file's start,
// with `extra` entries and `values` after the strip (at offset 8 + w * h).
std::string grey_tiff_with(std::uint32_t w, std::uint32_t h, const std::string& values, std::vector<testing::TiffEntry> extra) {
    using namespace testing;
    std::vector<TiffEntry> entries = {tiff_long(256, w), tiff_long(257, h), tiff_short(258, 8), tiff_short(259, COMPRESSION_NONE),
                                      tiff_short(262, PHOTOMETRIC_MINISBLACK), tiff_long(273, 8), tiff_short(277, 1),
                                      tiff_long(278, h), tiff_long(279, w * h)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return tiff_of_entries(std::string(w * h, '\x80') + values, std::move(entries));
}

// A TIFF of 64 x 64 white pixels of 1 bit whose one JBIG strip is the stream
// libtiff writes for a white picture of w x h pixels: its header declares them.
std::string tiff_of_jbig_declaring(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::string stream;
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    {
        const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, h);
        std::vector<std::uint8_t> white(std::size_t{w} / 8 * h, 0);
        TIFFWriteEncodedStrip(tif.get(), 0, white.data(), static_cast<tmsize_t>(white.size()));
    }
    {
        const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_FILLORDER, &fill_order);
        stream.resize(TIFFGetStrileByteCount(tif.get(), 0));
        TIFFReadRawStrip(tif.get(), 0, stream.data(), static_cast<tmsize_t>(stream.size()));
    }
    using namespace testing;
    return tiff_of_entries(stream, {tiff_long(256, 64), tiff_long(257, 64), tiff_short(258, 1), tiff_short(259, COMPRESSION_JBIG),
                                    tiff_short(262, PHOTOMETRIC_MINISWHITE), tiff_short(266, fill_order), tiff_long(273, 8),
                                    tiff_short(277, 1), tiff_long(278, 64),
                                    tiff_long(279, static_cast<std::uint32_t>(stream.size()))});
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

// A TIFF of one RGB strip, 1024 x 1024, whose data is the WebP file `webp`.
std::string webp_strip_tiff(const std::string& webp) {
    using namespace testing;
    return tiff_of_entries(webp, {tiff_long(256, 1024), tiff_long(257, 1024), tiff_shorts(258, {8, 8, 8}),
                                  tiff_short(259, COMPRESSION_WEBP), tiff_short(262, PHOTOMETRIC_RGB), tiff_long(273, 8),
                                  tiff_short(277, 3), tiff_long(278, 1024),
                                  tiff_long(279, static_cast<std::uint32_t>(webp.size()))});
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
        // libjpeg keeps every coefficient of a frame whose first scan codes one
        // component, and libtiff lets the last strip's frame declare more rows than
        // the strip holds (before: 1 GiB allocated and cleared for 8 rows).
        {"TIFF strip of 65500 x 8 whose JPEG frame declares 2048 rows, a scan per component",
         one_jpeg_strip_tiff(65500, 8, 4, PHOTOMETRIC_SEPARATED, cmyk_jpeg_by_component(65500, 8, 2048)),
         "the picture needs 10", 16},
        // libtiff keeps each entry's values apart, read anew for each (before: 50 MiB).
        {"TIFF directory of 200 entries naming one value of 256 KiB",
         grey_tiff_with(1, 1, std::string(256 << 10, 'v'), [] {
             std::vector<testing::TiffEntry> entries;
             for (std::uint16_t i = 0; i < 200; ++i)
                 entries.push_back({static_cast<std::uint16_t>(50000 + i), 7, 256u << 10, {}, 9});
             return entries;
         }()),
         "TIFF directory entries share their values", 16},
        // jbigkit decodes the whole picture its stream declares (before: 32 MiB for a strip of 512 bytes).
        {"TIFF JBIG strip of 64 x 64 pixels whose stream declares 8192 x 32768",
         tiff_of_jbig_declaring(dir.path() / "jbig.tif", 8192, 32768), "TIFF JBIG data declares more pixels than its strip", 16},
        // libwebp's tables for the 65,536 groups of codes a lossless strip names
        // are counted from its header (before: 380 MiB held beside a share of 15).
        {"TIFF of one lossless WebP strip of 1024 x 1024 naming 65536 groups",
         webp_strip_tiff(testing::webp_of_groups({.width = 1024, .height = 1024, .groups = 65536, .cache_bits = 0,
                                                  .codes = testing::GroupCodes::OneSymbol})),
         "the picture needs ", 16},
        // Strips that overlap each other would have their headers read again and
        // again: the first strip here runs on over the second.
        {"TIFF of two lossless WebP strips, the first running on over the second",
         [] {
             const std::string stream = testing::vp8l_of_groups(
                 {.width = 64, .height = 32, .groups = 4, .cache_bits = 0, .codes = testing::GroupCodes::Long});
             const auto size = static_cast<std::uint32_t>(stream.size());
             using namespace testing;
             return tiff_of_entries(stream + stream, {tiff_long(256, 64), tiff_long(257, 64), tiff_shorts(258, {8, 8, 8}),
                                                      tiff_short(259, COMPRESSION_WEBP), tiff_short(262, PHOTOMETRIC_RGB),
                                                      tiff_longs(273, {8, 8 + size}), tiff_short(277, 3), tiff_long(278, 32),
                                                      tiff_longs(279, {2 * size, size})});
         }(),
         "TIFF WebP data is corrupt", 16},
        {"TIFF of one WebP strip whose header libwebp refuses",
         webp_strip_tiff(testing::webp_lossless_file(std::string("\x2f\xff\xc3\xff\x0f\xff\xff", 7))),
         "TIFF WebP data is corrupt", 16},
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

// libtiff's own reader of whole pictures, through the same libraries.
std::vector<std::uint32_t> libtiff_rgba(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint32_t> pixels(std::size_t{w} * h);
    const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!tif || !TIFFReadRGBAImageOriented(tif.get(), w, h, pixels.data(), ORIENTATION_TOPLEFT, 1)) return {};
    return pixels;
}

TEST(HeaderBombs, OrdinaryTiffsDecodeAsLibtiffReadsThem) {
    TempDir dir;
    const std::uint32_t w = 48, h = 40;
    auto sample = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 80) % 256);
    };
    auto written = [&](std::uint16_t compression, std::uint16_t samples, std::uint16_t photometric, std::uint32_t rows,
                       bool planes_apart = false) {
        return testing::tiff_written(dir.path() / "written.tif", w, h,
                                     {.compression = compression, .samples = samples, .photometric = photometric,
                                      .rows_per_strip = rows, .sample = sample, .planes_apart = planes_apart});
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"grey strips", written(COMPRESSION_NONE, 1, PHOTOMETRIC_MINISBLACK, 7)},
        {"RGB in LZW strips", written(COMPRESSION_LZW, 3, PHOTOMETRIC_RGB, 16)},
        {"RGB in deflated tiles", written(COMPRESSION_ADOBE_DEFLATE, 3, PHOTOMETRIC_RGB, 0)},
        {"RGB planes apart in strips", written(COMPRESSION_NONE, 3, PHOTOMETRIC_RGB, 8, true)},
        {"RGB planes apart in deflated tiles", written(COMPRESSION_ADOBE_DEFLATE, 3, PHOTOMETRIC_RGB, 0, true)},
        {"grey in JPEG strips", written(COMPRESSION_JPEG, 1, PHOTOMETRIC_MINISBLACK, 16)},
        {"grey in JPEG tiles", written(COMPRESSION_JPEG, 1, PHOTOMETRIC_MINISBLACK, 0)},
        // Stored as YCbCr at 4:2:0, as libtiff's writer stores colour.
        {"colour in JPEG strips", written(COMPRESSION_JPEG, 3, PHOTOMETRIC_YCBCR, 16)},
        {"colour in JPEG tiles", written(COMPRESSION_JPEG, 3, PHOTOMETRIC_YCBCR, 0)},
        {"CMYK in one JPEG strip coded a scan per component",
         one_jpeg_strip_tiff(w, h, 4, PHOTOMETRIC_SEPARATED, cmyk_jpeg_by_component(w, h))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_TRUE(image.has_value()) << image.error();
        dir.write("read.tif", c.bytes);
        const auto expected = libtiff_rgba(dir.path() / "read.tif", w, h);
        const auto& samples = std::get<std::vector<std::uint8_t>>(image->samples);
        ASSERT_EQ(samples.size(), expected.size() * 4);
        EXPECT_EQ(std::memcmp(samples.data(), expected.data(), samples.size()), 0);
    }
}

// Under ThreadSanitizer each byte touched keeps about four bytes of shadow
// resident: there a decode's memory cannot be told from resident memory.
bool resident_memory_measures_the_decode() {
#ifdef __SANITIZE_THREAD__
    return false;
#else
    return true;
#endif
}

TEST(HeaderBombs, TiffStripsCostAtMostTheirShare) {
    // What libjpeg keeps of a strip is counted from its frame before libtiff
    // decodes it: every coefficient when the first scan codes one component
    // (before: twice the share), the frame's own rows when it declares more
    // than the strip (before: 33 MiB beside a share of 1), and the strip at the
    // RGB size the reader has libjpeg give YCbCr in (before: a quarter beyond);
    // so is what the other codecs keep beside a strip.
    if (!resident_memory_measures_the_decode()) GTEST_SKIP() << "resident memory under ThreadSanitizer is mostly its shadow";
    TempDir dir;
    const std::string ycbcr = testing::jpeg_of_rows(
        4096, 4096, {.space = JCS_RGB, .quality = 75, .full_chroma = false, .scans = {}}, [](std::uint32_t y, std::uint8_t* row) {
            for (std::uint32_t i = 0; i < 4096 * 3; ++i) row[i] = static_cast<std::uint8_t>(i / 37 + y / 16);
        });
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: it decodes
    } cases[] = {
        {"CMYK of 2048 x 2048 in one strip, a scan per component",
         one_jpeg_strip_tiff(2048, 2048, 4, PHOTOMETRIC_SEPARATED, cmyk_jpeg_by_component(2048, 2048)), ""},
        {"CMYK strip of 1024 x 16 whose frame declares 4096 rows, a scan per component",
         one_jpeg_strip_tiff(1024, 16, 4, PHOTOMETRIC_SEPARATED, cmyk_jpeg_by_component(1024, 16, 4096)),
         "JPEGLib: Corrupt JPEG data: premature end of data segment"},
        {"YCbCr of 4096 x 4096 at 4:2:0 in one strip, one scan", one_jpeg_strip_tiff(4096, 4096, 3, PHOTOMETRIC_YCBCR, ycbcr), ""},
        // libwebp's lossless decoder keeps 32 bits a pixel (before: half the share beyond it).
        {"RGB of 2048 x 2048 in one lossless WebP strip",
         testing::tiff_written(dir.path() / "webp.tif", 2048, 2048,
                               {.compression = COMPRESSION_WEBP, .samples = 3, .photometric = PHOTOMETRIC_RGB,
                                .rows_per_strip = 2048,
                                .sample = [](std::uint32_t x, std::uint32_t y, unsigned c) {
                                    return static_cast<std::uint8_t>(x / 8 + y / 8 + c * 40);
                                },
                                .planes_apart = false}),
         ""},
        // libwebp builds a table for each group of codes a lossless strip names
        // (before: 43 MiB beside a share of 15).
        {"RGB of 1024 x 1024 in one lossless WebP strip naming 4096 groups of long codes",
         webp_strip_tiff(testing::webp_of_groups(
             {.width = 1024, .height = 1024, .groups = 4096, .cache_bits = 0, .codes = testing::GroupCodes::Long})),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBudget budget(decode_budget().capacity());
        const auto result = decode_tiff(as_bytes(c.bytes), {.budget = &budget, .output_bytes = {}, .control = {}});
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
        const long share_mib = static_cast<long>(budget.peak() >> 20);
        const long added = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(c.bytes)); });
        EXPECT_GE(added, 0);
        // AddressSanitizer's shadow adds an eighth of what is touched.
        EXPECT_LE(added, share_mib + share_mib / 8 + 4) << "share " << share_mib << " MiB";
    }
}

// A TIFF of `strips` JPEG strips of one row of 64 grey pixels whose bytes are
// `data`, each strip at `offset`(strip) into it.
std::string jpeg_strips_at(std::string data, std::uint32_t strips, const std::function<std::uint32_t(std::uint32_t)>& offset) {
    testing::JpegStrips layout{.width = 64, .rows_per_strip = 1, .height = 0, .samples = 1,
                               .photometric = PHOTOMETRIC_MINISBLACK, .planar = PLANARCONFIG_CONTIG,
                               .old_style = false, .data = std::move(data), .strips = {}};
    for (std::uint32_t i = 0; i < strips; ++i) {
        const std::uint32_t at = offset(i);
        layout.strips.emplace_back(at, static_cast<std::uint32_t>(layout.data.size()) - at);
    }
    return testing::tiff_of_jpeg_data(layout);
}

TEST(HeaderBombs, TiffJpegStripsAreWalkedOnceWhereverTheyPoint) {
    // The markers of each strip are walked to its first scan before libtiff
    // decodes anything. Strips may point at the same bytes, or into each
    // other's: a run of fill bytes before a frame cost one walk per strip
    // (before: 15 s for 8000 strips of a 264 kB file); now the file is walked
    // at most once, counted in bytes.
    const std::string frame = std::string("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x40\x01\x01\x11\x00", 13);
    const std::string fill_run = std::string("\xFF\xD8", 2) + std::string(32768, '\xFF') + frame;
    // Each strip's start of image and a comment that leaps over the strips after
    // it to one run of fill bytes shared by all.
    const std::uint32_t ladder_strips = 2000, rung = 6;
    std::string ladder;
    for (std::uint32_t i = 0; i < ladder_strips; ++i)
        ladder += std::string("\xFF\xD8\xFF\xFE", 4) + testing::be32((ladder_strips - i) * rung - 4).substr(2);
    ladder += std::string(32768, '\xFF') + frame;
    // libtiff reads each strip's bytes anew: a strip of 64 pixels may share 40 kB
    // with many others, but not 320 MB in all (before: read and gone through).
    const std::string one_row = testing::jpeg_of(std::vector<std::uint8_t>(64, 0x80), 64, 1, {.space = JCS_GRAYSCALE, .scans = {}});
    const std::string whole_run = std::string("\xFF\xD8", 2) + std::string(40000, '\xFF') + one_row.substr(2);
    TempDir dir;
    const std::string ordinary = jpeg_tiff_written(dir.path() / "ordinary.tif", 64, 256, true, false);
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // of the walk
        std::string decoded;  // the decode's error; empty: it decodes
    } cases[] = {
        {"2000 strips at one run of fill bytes", jpeg_strips_at(fill_run, 2000, [](std::uint32_t) { return 0u; }), "",
         "JPEGLib: Invalid JPEG file structure: missing SOS marker"},
        {"2000 strips whose markers lead into one run of fill bytes",
         jpeg_strips_at(ladder, ladder_strips, [&](std::uint32_t i) { return i * rung; }), "TIFF JPEG data is corrupt",
         "TIFF JPEG data is corrupt"},
        {"8000 strips of 64 pixels at one JPEG of 40 kB", jpeg_strips_at(whole_run, 8000, [](std::uint32_t) { return 0u; }), "",
         "TIFF strips share more data than their pixels need"},
        {"16 strips written by libtiff", ordinary, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto walked = walk_tiff_jpeg(as_bytes(c.bytes));
        if (c.error.empty()) {
            ASSERT_TRUE(walked.has_value()) << walked.error();
            EXPECT_GT(walked->bytes_walked, 0u);
            EXPECT_LE(walked->bytes_walked, c.bytes.size());
        } else {
            ASSERT_FALSE(walked.has_value());
            EXPECT_EQ(walked.error(), c.error);
        }
        const auto decoded = decode_image_by_signature(as_bytes(c.bytes));
        if (c.decoded.empty()) {
            EXPECT_TRUE(decoded.has_value()) << decoded.error();
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), c.decoded);
        }
    }
    // A walk asks whether it was given up every 64 KiB it reads.
    int asked = 0;
    const DecodeControl given_up{.admit = {}, .cancelled = [&] { return ++asked > 0; }, .background = false};
    const std::string run = std::string("\xFF\xD8", 2) + std::string(1 << 20, '\xFF') + frame;
    EXPECT_EQ(read_jpeg_headers(as_bytes(run), given_up).error(), DECODE_CANCELLED);
    EXPECT_EQ(asked, 1);
}

TEST(HeaderBombs, ATiffItsJobRefusesIsRefusedBeforeItsStripsAreWalked) {
    // The job's bound sees the picture's size first: its refusal stands where
    // the strips, once walked, would have been refused for their own data.
    const std::string progressive = testing::tiff_of_progressive_strips();
    const auto past_the_bound = [](std::uint32_t, std::uint32_t) { return std::optional<std::string>("past the job's bound"); };
    const DecodeRequest refused{.budget = nullptr, .output_bytes = {},
                                .control = {.admit = past_the_bound, .cancelled = {}, .background = false}};
    EXPECT_EQ(decode_tiff(as_bytes(progressive), refused).error(), "past the job's bound");
    EXPECT_EQ(decode_tiff(as_bytes(progressive)).error(), "TIFF JPEG data is progressive or arithmetic-coded, which is not supported");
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
