#include "image/image_source.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <iterator>

#include <ImfRgbaFile.h>
#include <jpeglib.h>
#include <qoi.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include "base/ascii.hpp"
#include "image/image_decode.hpp"
#include "support/http_test_server.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/picture_fixture.hpp"
#include "support/long_wait.hpp"
#include "support/peak_memory.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpTestServer;

const fs::path fixtures = fs::path(KELVANTO_SOURCE_DIR) / "tests/fixtures/images";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ImageBytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

using testing::jpeg_of;
using testing::JpegOptions;
using testing::radiance_runs;
using testing::tga_runs;
using testing::TempDir;

// The grey values of the four 4x4 quadrants of the 8x8 fixtures: black, white,
// red and blue for the colour ones, black, white, white, black for the others.
struct Quadrants {
    int top_left, top_right, bottom_left, bottom_right;
};
constexpr Quadrants colour_quadrants{0, 255, 54, 18};
constexpr Quadrants bilevel_quadrants{0, 255, 255, 0};

void expect_quadrants(const GreyBitmap& grey, Quadrants q, int tolerance) {
    ASSERT_EQ(grey.width, 8u);
    ASSERT_EQ(grey.height, 8u);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            const int expected = y < 4 ? (x < 4 ? q.top_left : q.top_right) : (x < 4 ? q.bottom_left : q.bottom_right);
            EXPECT_NEAR(grey.pixels[y * 8 + x], expected, tolerance) << "pixel " << x << "," << y;
        }
    }
}

struct ErrorCase {
    const char* source;
    const char* message;
};

void expect_load_errors(std::initializer_list<ErrorCase> cases, const fs::path& base_folder) {
    for (const auto& c : cases) {
        const auto result = load_image_source(c.source, base_folder);
        ASSERT_FALSE(result.has_value()) << c.source;
        EXPECT_EQ(result.error(), c.message);
    }
}

// ---------------------------------------------------------------- fixtures made here

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// RGBA of the colour quadrants at (x, y), 8 bits per channel.
std::array<std::uint8_t, 4> quadrant_rgba(int x, int y) {
    if (y < 4) return x < 4 ? std::array<std::uint8_t, 4>{0, 0, 0, 255} : std::array<std::uint8_t, 4>{255, 255, 255, 255};
    return x < 4 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
}

std::string farbfeld_quadrants() {
    std::string out = "farbfeld" + be32(8) + be32(8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (auto c : quadrant_rgba(x, y)) out += {static_cast<char>(c), static_cast<char>(c)};
    return out;
}

std::string qoi_quadrants() {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (auto c : quadrant_rgba(x, y)) rgba.push_back(c);
    qoi_desc desc{8, 8, 4, QOI_SRGB};
    int len = 0;
    void* data = qoi_encode(rgba.data(), &desc, &len);
    std::string out(static_cast<const char*>(data), static_cast<std::size_t>(len));
    std::free(data);
    return out;
}

void write_exr_quadrants(const fs::path& path) {
    std::vector<Imf::Rgba> pixels;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const auto c = quadrant_rgba(x, y);
            pixels.emplace_back(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f);
        }
    Imf::RgbaOutputFile file(path.c_str(), 8, 8, Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, 8);
    file.writePixels(8);
}

// Uncompressed 24-bit TGA, rows stored from the top or, as the format's
// default, from the bottom.
std::string tga_quadrants(bool top_down) {
    std::string out = std::string(12, '\0');
    out[2] = 2;
    out += le16(8) + le16(8) + std::string{24, static_cast<char>(top_down ? 0x20 : 0x00)};
    for (int row = 0; row < 8; ++row) {
        const int y = top_down ? row : 7 - row;
        for (int x = 0; x < 8; ++x) {
            const auto c = quadrant_rgba(x, y);
            out += {static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0])};
        }
    }
    return out;
}

// An icon whose one image is a PNG.
std::string ico_holding(std::string_view png) {
    return le16(0) + le16(1) + le16(1) + std::string{8, 8, 0, 0} + le16(1) + le16(32) + le32(png.size()) + le32(22) +
           std::string(png);
}

// A DDS header for an 8x8 surface with the given pixel-format fields.
std::string dds_header(std::uint32_t pf_flags, std::string_view four_cc, std::uint32_t bits,
                       std::array<std::uint32_t, 4> masks, std::uint32_t width = 8, std::uint32_t height = 8) {
    std::string h = "DDS " + le32(124) + le32(0x1007) + le32(height) + le32(width) + le32(0) + le32(0) + le32(0);
    h += std::string(44, '\0');
    h += le32(32) + le32(pf_flags) + std::string(four_cc) + le32(bits);
    for (auto m : masks) h += le32(m);
    h += le32(0x1000) + std::string(16, '\0');
    return h;
}

// BC2 with solid 4x4 blocks: black, white / red, blue, in the quadrant layout,
// fully opaque (explicit alpha 15 everywhere).
std::string dds_bc2_quadrants() {
    const std::uint16_t colours[4] = {0x0000, 0xFFFF, 0xF800, 0x001F};
    std::string out = dds_header(0x4, "DXT3", 0, {0, 0, 0, 0});
    for (std::uint16_t c : colours) out += std::string(8, '\xFF') + le16(c) + le16(c) + le32(0);
    return out;
}

// The quadrants as interleaved 8-bit RGB.
std::vector<std::uint8_t> quadrants_rgb() {
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) rgb.push_back(quadrant_rgba(x, y)[c]);
    return rgb;
}

// Raw DEFLATE-in-zlib of `raw`.
std::string deflated(std::string_view raw) {
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1);
    out.resize(size);
    return out;
}

// A PNG chunk with its CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// A well-formed PNG: IHDR, the chunks `before` the image data, then `image_data`
// as one IDAT chunk holding it deflated.
std::string png_of(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type, bool interlaced,
                   std::string_view image_data, std::string_view before = {}) {
    const std::string ihdr = be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0,
                                                             0, static_cast<char>(interlaced ? 1 : 0)};
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + std::string(before) +
           png_chunk("IDAT", deflated(image_data)) + png_chunk("IEND", "");
}

// Filtered rows (filter byte 0) of 8-bit RGB pixels.
std::string png_rows(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(&rgb[std::size_t{y} * w * 3]), std::size_t{w} * 3);
    }
    return raw;
}

// A JPEG with the dimensions of its frame header rewritten.
std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
        const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        if (jpeg[at] == '\xFF' && (marker == 0xC0 || marker == 0xC2)) {
            jpeg.replace(at + 5, 4, {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w)});
            break;
        }
    }
    return jpeg;
}

// A GIF of the given logical screen and one frame of palette indexes. The LZW
// codes are written plainly: a clear code before every pixel keeps every code
// 3 bits wide, for a palette of up to 4 colours.
struct GifFrame {
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<std::uint8_t> indexes;  // in stored order
};
std::string gif_of(std::uint16_t screen_w, std::uint16_t screen_h, std::uint8_t background, const GifFrame& frame,
                   int transparent = -1) {
    // Global colour table: black, red, green, blue.
    std::string out = "GIF89a" + le16(screen_w) + le16(screen_h) + std::string{'\x81', static_cast<char>(background), 0};
    out += std::string("\0\0\0\xFF\0\0\0\xFF\0\0\0\xFF", 12);
    if (transparent >= 0) out += std::string("\x21\xF9\x04\x01\0\0", 6) + static_cast<char>(transparent) + std::string(1, '\0');
    out += ',' + le16(frame.left) + le16(frame.top) + le16(frame.width) + le16(frame.height) +
           static_cast<char>(frame.interlaced ? 0x40 : 0);
    std::string codes;
    std::uint32_t bits = 0, count = 0;
    auto put = [&](unsigned code) {
        bits |= code << count;
        for (count += 3; count >= 8; count -= 8, bits >>= 8) codes += static_cast<char>(bits & 0xFF);
    };
    for (std::uint8_t index : frame.indexes) {
        put(4);  // clear
        put(index);
    }
    put(5);  // end of information
    if (count > 0) codes += static_cast<char>(bits & 0xFF);
    out += '\x02';
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        out += static_cast<char>(block.size()) + block;
    }
    return out + std::string(1, '\0') + ";";
}

// A 24-bit BMP, rows bottom-up unless `top_down`, with a 40-byte or a 12-byte
// (OS/2) information header.
std::string bmp_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, std::uint32_t header_size,
                   bool top_down) {
    const std::size_t stride = (std::size_t{w} * 3 + 3) / 4 * 4;
    std::string pixels;
    for (std::uint32_t row = 0; row < h; ++row) {
        const std::uint32_t y = top_down ? row : h - 1 - row;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            pixels += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
        }
        pixels.append(stride - std::size_t{w} * 3, '\0');
    }
    const std::string info = header_size == 12
                                 ? le32(12) + le16(w) + le16(h) + le16(1) + le16(24)
                                 : le32(40) + le32(w) + le32(top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h) +
                                       le16(1) + le16(24) + std::string(24, '\0');
    return "BM" + le32(static_cast<std::uint32_t>(14 + info.size() + pixels.size())) + le32(0) +
           le32(static_cast<std::uint32_t>(14 + info.size())) + info + pixels;
}

// A little-endian TIFF of one uncompressed 8-bit grey strip at `strip_offset`,
// holding nothing but its directory.
std::string tiff_grey_claiming(std::uint32_t w, std::uint32_t h, std::uint32_t strip_offset) {
    const std::pair<std::uint16_t, std::uint32_t> entries[] = {{256, w}, {257, h}, {258, 8}, {259, 1}, {262, 1},
                                                               {273, strip_offset}, {277, 1}, {278, h}, {279, w * h}};
    std::string out = std::string("II*\0", 4) + le32(8) + le16(std::size(entries));
    for (const auto& [tag, value] : entries) {
        const bool is_short = tag == 258 || tag == 259 || tag == 262 || tag == 277;
        out += le16(tag) + le16(is_short ? 3 : 4) + le32(1) + (is_short ? le16(value) + le16(0) : le32(value));
    }
    return out + le32(0);
}

// Grey rows whose value tells the row: 4 * y + 3 for row y from the top.
std::uint8_t row_grey(std::uint32_t y) { return static_cast<std::uint8_t>(4 * y + 3); }

struct TiffLayout {
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint32_t rows_per_strip = 0;  // 0: tiles of `tile` x `tile`
    std::uint32_t tile = 16;
    std::uint16_t compression = COMPRESSION_NONE;
};

// A w x h grey TIFF of row_grey rows written by libtiff, stored from the bottom
// for the bottom orientations.
std::string tiff_of(const fs::path& path, std::uint32_t w, std::uint32_t h, const TiffLayout& layout) {
    {
        const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, layout.compression);
        TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, layout.orientation);
        const bool bottom_up = layout.orientation == ORIENTATION_BOTLEFT;
        auto stored = [&](std::uint32_t row) { return row_grey(bottom_up ? h - 1 - row : row); };
        if (layout.rows_per_strip != 0) {
            TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
            for (std::uint32_t row = 0; row < h; ++row) {
                std::vector<std::uint8_t> line(w, stored(row));
                TIFFWriteScanline(tif.get(), line.data(), row, 0);
            }
        } else {
            TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, layout.tile);
            TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, layout.tile);
            std::vector<std::uint8_t> tile(std::size_t{layout.tile} * layout.tile);
            for (std::uint32_t ty = 0; ty < h; ty += layout.tile)
                for (std::uint32_t tx = 0; tx < w; tx += layout.tile) {
                    for (std::uint32_t y = 0; y < layout.tile; ++y)
                        std::fill_n(&tile[std::size_t{y} * layout.tile], layout.tile, ty + y < h ? stored(ty + y) : 0);
                    TIFFWriteTile(tif.get(), tile.data(), tx, ty, 0, 0);
                }
        }
    }
    return read_file(path);
}

// ---------------------------------------------------------------- decoding

struct FixtureCase {
    const char* file;
    Quadrants quadrants;
    int tolerance;
};

const FixtureCase committed_fixtures[] = {
    {"quadrants.png", colour_quadrants, 0},      {"quadrants16.png", colour_quadrants, 0},
    {"quadrants.jpg", colour_quadrants, 12},     {"quadrants.gif", colour_quadrants, 0},
    {"quadrants.webp", colour_quadrants, 0},     {"quadrants.bmp", colour_quadrants, 0},
    {"quadrants.ico", colour_quadrants, 0},      {"quadrants.tif", colour_quadrants, 0},
    {"quadrants.ppm", colour_quadrants, 0},
    {"quadrants-ascii.ppm", colour_quadrants, 0}, {"quadrants.pam", colour_quadrants, 0},
    {"bilevel.pbm", bilevel_quadrants, 0},        {"bilevel-ascii.pbm", bilevel_quadrants, 0},
    {"bilevel.pgm", bilevel_quadrants, 0},        {"bilevel-ascii.pgm", bilevel_quadrants, 0},
    {"quadrants-rgb.dds", colour_quadrants, 0},   {"quadrants-dxt1.dds", colour_quadrants, 0},
    {"quadrants-dxt5.dds", colour_quadrants, 0},  {"quadrants.hdr", colour_quadrants, 1},
    {"quadrants-interlaced.png", colour_quadrants, 0}, {"quadrants-interlaced.gif", colour_quadrants, 0},
    {"quadrants-progressive.jpg", colour_quadrants, 12},
};

TEST(ImageDecoding, EveryCommittedFixtureDecodesByExtensionAndBySignature) {
    for (const auto& c : committed_fixtures) {
        SCOPED_TRACE(c.file);
        const auto image = load_image_source(c.file, fixtures);
        ASSERT_TRUE(image.has_value()) << image.error();
        expect_quadrants(to_grey_bitmap(*image), c.quadrants, c.tolerance);

        const std::string bytes = read_file(fixtures / c.file);
        const auto sniffed = decode_image_by_signature(as_bytes(bytes));
        ASSERT_TRUE(sniffed.has_value()) << sniffed.error();
        EXPECT_EQ(*sniffed, *image);
    }
}

TEST(ImageDecoding, FormatsWrittenByTheTestDecode) {
    TempDir dir;
    write_file(dir.path() / "quadrants.ff", farbfeld_quadrants());
    write_file(dir.path() / "quadrants.qoi", qoi_quadrants());
    write_exr_quadrants(dir.path() / "quadrants.exr");
    write_file(dir.path() / "png-inside.ico", ico_holding(read_file(fixtures / "quadrants.png")));
    write_file(dir.path() / "quadrants-dxt3.dds", dds_bc2_quadrants());
    write_file(dir.path() / "top-down.tga", tga_quadrants(true));
    write_file(dir.path() / "bottom-up.tga", tga_quadrants(false));
    for (const char* name : {"quadrants.ff", "quadrants.qoi", "quadrants.exr", "png-inside.ico", "quadrants-dxt3.dds",
                             "top-down.tga", "bottom-up.tga"}) {
        SCOPED_TRACE(name);
        const auto image = load_image_source(name, dir.path());
        ASSERT_TRUE(image.has_value()) << image.error();
        expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 1);
        const auto sniffed = decode_image_by_signature(as_bytes(read_file(dir.path() / name)));
        ASSERT_TRUE(sniffed.has_value()) << sniffed.error();
    }
}

TEST(ImageDecoding, KeepsTheSourcePixelFormat) {
    TempDir dir;
    write_file(dir.path() / "a.ff", farbfeld_quadrants());
    write_exr_quadrants(dir.path() / "a.exr");
    struct Case {
        fs::path path;
        unsigned channels;
        std::size_t sample_kind;  // variant index: 8-bit, 16-bit, float
    } cases[] = {
        {fixtures / "quadrants.png", 3, 0},    {fixtures / "quadrants16.png", 3, 1}, {fixtures / "bilevel.pgm", 1, 0},
        {fixtures / "quadrants.hdr", 3, 2},    {fixtures / "logo-transparent.png", 4, 0},
        {dir.path() / "a.ff", 4, 1},           {dir.path() / "a.exr", 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto image = load_image_source(c.path.string(), std::nullopt);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->channels, c.channels);
        EXPECT_EQ(image->samples.index(), c.sample_kind);
    }
}

TEST(ImageDecoding, TransparentPixelsPrintAsPaperNotAsTheirHiddenColour) {
    // A black square on a transparent background whose hidden pixels are black too.
    const auto image = load_image_source("logo-transparent.png", fixtures);
    ASSERT_TRUE(image.has_value()) << image.error();
    const GreyBitmap grey = to_grey_bitmap(*image);
    ASSERT_EQ(grey.width, 8u);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x <= 5 && y >= 2 && y <= 5;
            EXPECT_EQ(grey.pixels[y * 8 + x], inside ? 0 : 255) << x << "," << y;
        }

    // Translucent pixels are weighted by their alpha: black at alpha 51 (20 %)
    // gives 80 % white; red at full alpha keeps its luminance.
    DecodedImage mixed{3, 1, 4, std::vector<std::uint8_t>{0, 0, 0, 51, 255, 0, 0, 255, 0, 0, 255, 0}, {}};
    EXPECT_EQ(to_grey_bitmap(mixed).pixels, (std::vector<std::uint8_t>{204, 54, 255}));
    DecodedImage grey_alpha{2, 1, 2, std::vector<std::uint16_t>{0, 65535, 65535, 0}, {}};
    EXPECT_EQ(to_grey_bitmap(grey_alpha).pixels, (std::vector<std::uint8_t>{0, 255}));
    DecodedImage bright{2, 1, 3, std::vector<float>{4.0f, 4.0f, 4.0f, -1.0f, 0.5f, 0.5f}, {}};
    EXPECT_EQ(to_grey_bitmap(bright).pixels, (std::vector<std::uint8_t>{255, 100}));
}

TEST(ImageDecoding, ExtensionChoosesTheDecoderAndTheContentIsNotSniffed) {
    TempDir dir;
    const std::string png = read_file(fixtures / "quadrants.png");
    write_file(dir.path() / "logo", png);
    write_file(dir.path() / "logo.jpg", png);
    write_file(dir.path() / ".png", png);
    write_file(dir.path() / "logo.txt", png);
    write_file(dir.path() / "LOGO.PNG", png);
    expect_load_errors(
        {
            {"logo", "image logo: the file name has no extension naming an image format"},
            {".png", "image .png: the file name has no extension naming an image format"},
            {"logo.jpg", "image logo.jpg: the content is not a JPEG image"},
            {"logo.txt", "image logo.txt: the file extension \"txt\" names no supported image format"},
        },
        dir.path());
    EXPECT_TRUE(load_image_source("LOGO.PNG", dir.path()).has_value());
    // A broken file of the right kind fails in its decoder, with the decoder's text.
    write_file(dir.path() / "cut.png", png.substr(0, 40));
    const auto cut = load_image_source("cut.png", dir.path());
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("image cut.png: ")) << cut.error();
}

TEST(ImageDecoding, FileExtensionRule) {
    EXPECT_EQ(image_file_extension("/docs/logo.png"), "png");
    EXPECT_EQ(image_file_extension("a.b/logo.tar.gz"), "gz");
    EXPECT_EQ(image_file_extension("a.b/logo"), std::nullopt);
    EXPECT_EQ(image_file_extension("dir/.png"), std::nullopt);
    EXPECT_EQ(image_file_extension(".."), std::nullopt);
    EXPECT_EQ(image_file_extension("x/..png"), "png");
}

std::vector<std::uint8_t> rgba_of(const DecodeResult& image) {
    EXPECT_TRUE(image.has_value()) << image.error();
    if (!image) return {};
    EXPECT_EQ(image->channels, 4);
    return std::get<std::vector<std::uint8_t>>(image->samples);
}

TEST(ImageDecoding, DdsTransparency) {
    // One 4x4 block each; only the first row matters. BC1: c0 <= c1 makes index 3
    // transparent black. BC2: explicit 4-bit alpha. BC3: alpha ramp 255..0 with
    // indices 0, 1, 2, 7 (255, 0, 6/7 and 1/7 of 255).
    const std::string black_white = le16(0x0000) + le16(0xFFFF);
    const std::string bc1 = dds_header(0x4, "DXT1", 0, {0, 0, 0, 0}, 4, 4) + black_white + le32(0b11'01'11'00);
    const auto bc1_rgba = rgba_of(decode_dds(as_bytes(bc1)));
    ASSERT_EQ(bc1_rgba.size(), 64u);
    EXPECT_EQ(std::vector<std::uint8_t>(bc1_rgba.begin(), bc1_rgba.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0}));

    const std::string bc2 = dds_header(0x4, "DXT3", 0, {0, 0, 0, 0}, 4, 4) + "\xF0\x08" + std::string(6, '\xFF') +
                            black_white + le32(0);
    const auto bc2_rgba = rgba_of(decode_dds(as_bytes(bc2)));
    ASSERT_EQ(bc2_rgba.size(), 64u);
    EXPECT_EQ((std::vector<std::uint8_t>{bc2_rgba[3], bc2_rgba[7], bc2_rgba[11], bc2_rgba[15]}),
              (std::vector<std::uint8_t>{0, 255, 136, 0}));

    // 3-bit indices, little-endian across six bytes: 0, 1, 2, 7 for the first row.
    const std::uint64_t indices = 0 | (1 << 3) | (2 << 6) | (7 << 9);
    std::string bc3 = dds_header(0x4, "DXT5", 0, {0, 0, 0, 0}, 4, 4) + "\xFF" + std::string(1, '\0');
    for (int i = 0; i < 6; ++i) bc3 += static_cast<char>((indices >> (8 * i)) & 0xFF);
    bc3 += black_white + le32(0);
    const auto bc3_rgba = rgba_of(decode_dds(as_bytes(bc3)));
    ASSERT_EQ(bc3_rgba.size(), 64u);
    EXPECT_EQ((std::vector<std::uint8_t>{bc3_rgba[3], bc3_rgba[7], bc3_rgba[11], bc3_rgba[15]}),
              (std::vector<std::uint8_t>{255, 0, 218, 36}));

    // Uncompressed 32-bit with an alpha mask (A8R8G8B8), and 8-bit luminance.
    const std::string argb = dds_header(0x41, std::string_view("\0\0\0\0", 4), 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 2, 1) +
                             le32(0x80FF0000) + le32(0x0000FF00);
    EXPECT_EQ(rgba_of(decode_dds(as_bytes(argb))), (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 255, 0, 0}));
    const std::string luminance = dds_header(0x20000, std::string_view("\0\0\0\0", 4), 8, {0xFF, 0, 0, 0}, 2, 1) + "\x40\xC0";
    EXPECT_EQ(rgba_of(decode_dds(as_bytes(luminance))), (std::vector<std::uint8_t>{64, 64, 64, 255, 192, 192, 192, 255}));
}

TEST(ImageDecoding, IcoBitmapWithPaletteAndMask) {
    // 2x2, 8 bits per pixel, palette black and red; rows bottom-up; the mask
    // makes the bottom-right pixel transparent.
    std::string dib = le32(40) + le32(2) + le32(4) + le16(1) + le16(8) + le32(0) + le32(0) + le32(0) + le32(0) +
                      le32(2) + le32(0);
    dib += std::string("\0\0\0\0\0\0\xFF\0", 8);                      // palette: black, red (BGRx)
    dib += std::string("\x01\x00\0\0", 4) + std::string("\x00\x01\0\0", 4);  // y = 1: red, black; y = 0: black, red
    dib += std::string("\x40\0\0\0", 4) + std::string(4, '\0');            // mask y = 1: second pixel transparent
    const std::string ico = le16(0) + le16(1) + le16(1) + std::string{2, 2, 0, 0} + le16(1) + le16(8) +
                            le32(dib.size()) + le32(22) + dib;
    const auto decoded = decode_ico(as_bytes(ico), [](ImageBytes) -> DecodeResult { return std::unexpected("no PNG here"); });
    EXPECT_EQ(rgba_of(decoded), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0}));
}

TEST(ImageDecoding, PnmMaximumValues) {
    const auto wide = decode_pnm(as_bytes(std::string("P5 2 1 65535\n\xFF\xFF\x00\x00", 17)));
    ASSERT_TRUE(wide.has_value()) << wide.error();
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(wide->samples), (std::vector<std::uint16_t>{65535, 0}));
    const auto scaled = decode_pnm(as_bytes("P2 # comment\n3 1 1000 1000 500 0"));
    ASSERT_TRUE(scaled.has_value()) << scaled.error();
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(scaled->samples), (std::vector<std::uint16_t>{65535, 32768, 0}));
    const auto narrow = decode_pnm(as_bytes("P2 2 1 15 15 5"));
    ASSERT_TRUE(narrow.has_value()) << narrow.error();
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(narrow->samples), (std::vector<std::uint8_t>{255, 85}));
    EXPECT_EQ(decode_pnm(as_bytes("P2 2 1 15 15 16")).error(), "PNM pixel data is truncated or invalid");
}

// Headers of a few dozen bytes that claim 100,000 x 100,000 pixels.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5) +
           be32(0) + be32(0) + "IDAT" + be32(0);
}

// A PNG header with the given depth and colour type, the chunks `between`
// (each: type and data), then an empty image data chunk. CRCs are left zero.
std::string png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type,
                       std::initializer_list<std::pair<const char*, std::string>> between) {
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
                      std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0} + be32(0);
    for (const auto& [type, data] : between) out += be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(0);
    return out + be32(0) + "IDAT" + be32(0);
}

// An OpenEXR file of one pixel whose header is rewritten to claim the data
// window from (min_x, min_y) to (max_x, max_y).
std::string exr_with_window(const fs::path& dir, std::int32_t min_x, std::int32_t min_y, std::int32_t max_x,
                            std::int32_t max_y) {
    const fs::path path = dir / "claim.exr";
    {
        const Imf::Rgba pixel(0.0f, 0.0f, 0.0f, 1.0f);
        Imf::RgbaOutputFile file(path.c_str(), 1, 1, Imf::WRITE_RGBA);
        file.setFrameBuffer(&pixel, 1, 1);
        file.writePixels(1);
    }
    std::string bytes = read_file(path);
    const std::string attribute = std::string("dataWindow\0box2i\0", 17) + le32(16);
    const auto at = bytes.find(attribute);
    if (at != std::string::npos)
        bytes.replace(at + attribute.size(), 16,
                      le32(static_cast<std::uint32_t>(min_x)) + le32(static_cast<std::uint32_t>(min_y)) +
                          le32(static_cast<std::uint32_t>(max_x)) + le32(static_cast<std::uint32_t>(max_y)));
    return bytes;
}

// An OpenEXR file whose data window claims width x height pixels.
std::string exr_claiming(const fs::path& dir, std::int32_t width, std::int32_t height) {
    return exr_with_window(dir, 0, 0, width - 1, height - 1);
}

// The TIFF fixture with its width and height tags rewritten.
std::string tiff_claiming(std::uint32_t width, std::uint32_t height) {
    std::string bytes = read_file(fixtures / "quadrants.tif");
    auto u16 = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8; };
    const std::size_t ifd = u16(4) | (std::size_t{static_cast<std::uint32_t>(u16(6))} << 16);
    for (std::size_t i = 0, entries = u16(ifd); i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        const unsigned tag = u16(entry);
        if (tag == 256 || tag == 257) bytes.replace(entry + 2, 10, le16(4) + le32(1) + le32(tag == 256 ? width : height));
    }
    return bytes;
}

TEST(ImageDecoding, DecodingLimitIsCheckedFromTheHeaderBeforeDecoding) {
    TempDir dir;
    const std::uint32_t n = 100'000;
    auto limit_text = [](std::uint32_t w, std::uint32_t h) {
        return "image of " + std::to_string(w) + " x " + std::to_string(h) +
               " pixels exceeds the decoding limit of 536870912 bytes";
    };
    // VP8L: signature byte, then 14 bits of width - 1, 14 of height - 1, alpha, version.
    const std::uint32_t vp8l_bits = 16383 | (16383u << 14) | (1u << 28);
    const std::string webp = "RIFF" + le32(30) + "WEBPVP8L" + le32(10) + "\x2f" + le32(vp8l_bits) + std::string(5, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t width, height;  // as claimed
    } cases[] = {
        {"huge.png", png_claiming(n, n), n, n},
        {"huge.ff", "farbfeld" + be32(n) + be32(n) + std::string(36, '\0'), n, n},
        {"huge.qoi", "qoif" + be32(n) + be32(n) + std::string("\x04\x00", 2) + std::string(46, '\0'), n, n},
        {"huge.ppm", "P6\n100000 100000\n255\n" + std::string(40, '\0'), n, n},
        {"huge.pbm", "P4 100000 100000 " + std::string(40, '\0'), n, n},
        {"huge.dds", dds_header(0x4, "DXT1", 0, {0, 0, 0, 0}).replace(12, 8, le32(n) + le32(n)) + std::string(8, '\0'), n, n},
        {"huge.bmp", "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(n) + le32(n) + le16(1) + le16(24) +
                         std::string(24, '\0'), n, n},
        {"huge.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n" + std::string(20, '\0'), n, n},
        {"huge.tga", std::string("\0\0\x02", 3) + std::string(9, '\0') + le16(65535) + le16(65535) + "\x18\x20" +
                         std::string(40, '\0'), 65535, 65535},
        {"huge.gif", "GIF89a" + le16(65535) + le16(65535) + std::string(43, '\0'), 65535, 65535},
        {"huge.jpg", "\xFF\xD8\xFF\xC0" + be32(0x00110800).substr(0, 3) + le16(0xFFFF) + le16(0xFFFF) +
                         std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10) + std::string(40, '\0'), 65535, 65535},
        {"huge.webp", webp, 16384, 16384},
        {"huge.tif", tiff_claiming(n, n), n, n},
        {"huge.exr", exr_claiming(dir.path(), static_cast<std::int32_t>(n), static_cast<std::int32_t>(n)), n, n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 500u);
        write_file(dir.path() / c.name, c.bytes);
        // A decoder that ran first would fail on the missing data, not on the limit.
        const auto result = load_image_source(c.name, dir.path());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::string("image ") + c.name + ": " + limit_text(c.width, c.height));
        const auto sniffed = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(sniffed.has_value());
        EXPECT_EQ(sniffed.error(), limit_text(c.width, c.height));
    }
    // 8192 x 8192 farbfeld pixels need exactly 512 MiB: within the limit, so the
    // short file fails for its missing pixels instead; one row more is over it.
    EXPECT_EQ(decode_image_by_signature(as_bytes("farbfeld" + be32(8192) + be32(8192))).error(),
              "farbfeld pixel data is truncated");
    EXPECT_EQ(decode_image_by_signature(as_bytes("farbfeld" + be32(8192) + be32(8193))).error(),
              "image of 8192 x 8193 pixels exceeds the decoding limit of 536870912 bytes");
}

TEST(ImageDecoding, ZeroSizedPicturesAreRefusedAtTheHeader) {
    // A zero width or height in every format whose header can declare one (WebP
    // stores its sides less one, so it cannot), each a few bytes: refused from the
    // header, before any row is walked (a zero-wide farbfeld picture of 2^32 - 1
    // rows once took seconds to size).
    TempDir dir;
    const std::string dib_header = le32(40) + le32(0) + le32(16) + le16(1) + le16(32) + std::string(24, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty.png", png_claiming(0, 8)},
        {"flat.png", png_claiming(8, 0)},
        {"empty.jpg", jpeg_claiming(jpeg_of(quadrants_rgb(), 8, 8), 0, 8)},
        {"empty.gif", "GIF89a" + le16(0) + le16(8) + std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9) + ";"},
        {"empty.bmp", "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(0) + le32(8) + le16(1) + le16(24) +
                          std::string(24, '\0')},
        {"empty.ico", le16(0) + le16(1) + le16(1) + std::string{0, 8, 0, 0} + le16(1) + le16(32) +
                          le32(static_cast<std::uint32_t>(dib_header.size())) + le32(22) + dib_header},
        {"empty.tif", tiff_claiming(0, 8)},
        {"empty.tga", std::string("\0\0\x02", 3) + std::string(9, '\0') + le16(0) + le16(8) + "\x18\x20"},
        {"empty.pgm", "P5 0 8 255\n"},
        {"empty.pam", "P7\nWIDTH 8\nHEIGHT 0\nDEPTH 1\nMAXVAL 255\nENDHDR\n"},
        {"empty.dds", dds_header(0x4, "DXT1", 0, {0, 0, 0, 0}, 0, 8)},
        {"empty.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 0\n"},
        {"empty.exr", exr_with_window(dir.path(), 0, 0, -1, 7)},
        {"empty.ff", "farbfeld" + be32(0) + be32(0xFFFFFFFF)},
        {"empty.qoi", "qoif" + be32(0) + be32(8) + std::string("\x04\x00", 2) + std::string(8, '\0')},
    };
    const GreySizing natural = [](std::uint32_t w, std::uint32_t h) { return PixelSize{w, h}; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 1000u);
        write_file(dir.path() / c.name, c.bytes);
        const std::string expected = std::string("image ") + c.name + ": the picture has no pixels";
        const auto whole = load_image_source(c.name, dir.path());
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error(), expected);
        const auto grey = load_grey_image_source(c.name, dir.path(), natural);
        ASSERT_FALSE(grey.has_value());
        EXPECT_EQ(grey.error(), expected);
        const auto sniffed = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(sniffed.has_value());
        EXPECT_EQ(sniffed.error(), "the picture has no pixels");
    }
}

TEST(ImageDecoding, PngLimitCountsTheChannelsThePixelsDecodeTo) {
    // A palette expands to RGB, or RGBA with a tRNS chunk; grey and RGB gain an
    // alpha channel from tRNS. Each size below is within the limit without the
    // alpha channel and over it with it.
    const std::string palette(3, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        bool over_limit;
    } cases[] = {
        {"palette.png", png_header(13000, 13000, 8, 3, {{"PLTE", palette}}), false},
        {"palette-trns.png", png_header(13000, 13000, 8, 3, {{"PLTE", palette}, {"tRNS", std::string(1, '\0')}}), true},
        {"rgb.png", png_header(12000, 12000, 8, 2, {}), false},
        {"rgb-trns.png", png_header(12000, 12000, 8, 2, {{"tRNS", std::string(6, '\0')}}), true},
        {"grey16.png", png_header(16384, 16384, 16, 0, {{"gAMA", be32(45455)}}), false},
        {"grey16-trns.png", png_header(16384, 16384, 16, 0, {{"gAMA", be32(45455)}, {"tRNS", std::string(2, '\0')}}), true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path() / c.name, c.bytes);
        const auto result = load_image_source(c.name, dir.path());
        ASSERT_FALSE(result.has_value());  // no pixel data in any of them
        const bool limit_text = result.error().find("exceeds the decoding limit") != std::string::npos;
        EXPECT_EQ(limit_text, c.over_limit) << result.error();
    }
}

TEST(ImageDecoding, OpenExrDataWindowAwayFromTheOrigin) {
    TempDir dir;
    // The quadrants written with their data window at (-2, 7) to (5, 14).
    std::vector<Imf::Rgba> canvas(2 + 8 * 15);
    Imf::Rgba* const origin = canvas.data() + 2;  // pixel (x, y) is origin[x + 8 * y]
    for (int y = 7; y <= 14; ++y)
        for (int x = -2; x <= 5; ++x) {
            const auto c = quadrant_rgba(x + 2, y - 7);
            origin[x + 8 * y] = Imf::Rgba(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f);
        }
    const Imath::Box2i window(Imath::V2i(-2, 7), Imath::V2i(5, 14));
    {
        Imf::RgbaOutputFile file((dir.path() / "shifted.exr").c_str(), Imf::Header(window, window), Imf::WRITE_RGBA);
        file.setFrameBuffer(origin, 1, 8);
        file.writePixels(8);
    }
    const auto shifted = load_image_source("shifted.exr", dir.path());
    ASSERT_TRUE(shifted.has_value()) << shifted.error();
    expect_quadrants(to_grey_bitmap(*shifted), colour_quadrants, 1);

    // A window a billion rows down, within what the format allows: an error, not
    // a frame buffer placed outside the address space.
    write_file(dir.path() / "far.exr", exr_with_window(dir.path(), 0, 1'000'000'000, 29'999, 1'000'000'000));
    const auto far = load_image_source("far.exr", dir.path());
    ASSERT_FALSE(far.has_value());
    EXPECT_TRUE(far.error().starts_with("image far.exr: ")) << far.error();
}

// Under ThreadSanitizer each byte the work touches keeps about four bytes of
// shadow resident, also after its pages are given back to the system: there,
// what a decode holds beside its pixels cannot be told from resident memory.
// Bounds in proportion to the pixels are checked in the other builds; bounds on
// work that should touch little hold in every build.
bool resident_memory_measures_the_pixels() {
#ifdef __SANITIZE_THREAD__
    return false;
#else
    return true;
#endif
}

constexpr const char* SHADOW_SKIP = "resident memory under ThreadSanitizer is mostly its shadow";

TEST(ImageDecoding, PnmNeedsNoMoreMemoryThanItsPixels) {
    // Headers claiming 8192 x 8192 samples (64 MiB) with no pixel data fail at
    // once; 4096 x 4096 grey pixels (16 MiB) decode without a wider copy.
    for (const std::string header : {"P5 8192 8192 255\n", "P2 8192 8192 255\n", "P4 8192 8192\n"}) {
        SCOPED_TRACE(header);
        const auto result = decode_pnm(as_bytes(header));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "PNM pixel data is truncated or invalid");
        const long added = testing::child_peak_mib([&] { (void)decode_pnm(as_bytes(header)); });
        EXPECT_GE(added, 0);
        EXPECT_LT(added, 16);
    }
    if (!resident_memory_measures_the_pixels()) GTEST_SKIP() << SHADOW_SKIP;
    const std::string grey = "P5 4096 4096 255\n" + std::string(4096 * 4096, '\x80');
    const long added = testing::child_peak_mib([&] {
        const auto image = decode_pnm(as_bytes(grey));
        if (!image || std::get<std::vector<std::uint8_t>>(image->samples).size() != 4096u * 4096) _exit(1);
    });
    EXPECT_GE(added, 0);
    EXPECT_LT(added, 32);  // the 16 MiB image and little else
}

TEST(ImageDecoding, DataTooShortForItsHeaderFailsAtOnce) {
    // Headers of a few dozen bytes that claim images within the decoding limit
    // but hold (nearly) none of their pixels. Each fails before its pixels are
    // allocated: quickly, and without the hundreds of MiB the image would need.
    const std::string png_small_data = png_rows(std::vector<std::uint8_t>(30, 0), 10, 1);
    const std::string radiance = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    const std::string gif_screen = "GIF89a" + le16(3900) + le16(3900) + std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9);
    const std::string frame_3900 = "," + le32(0) + le16(3900) + le16(3900) + std::string(1, '\0');
    std::string tga_rle = std::string("\0\0\x0a", 3) + std::string(9, '\0') + le16(1000) + le16(1000) + "\x18\x20";
    tga_rle += std::string(100, '\xFF');  // repeat packets of 128 pixels: 6,400 pixels
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"wide.bmp", "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(16'000'000) + le32(11) + le16(1) + le16(24) +
                         std::string(24, '\0'),
         "BMP pixel data is truncated"},
        {"core.bmp", "BM" + le32(26) + le32(0) + le32(26) + le32(12) + le16(16000) + le16(11000) + le16(1) + le16(24),
         "BMP pixel data is truncated"},
        {"bitfields.bmp", "BM" + le32(66) + le32(0) + le32(66) + le32(40) + le32(8000) + le32(-8000) + le16(1) + le16(32) +
                              le32(3) + std::string(20, '\0') + le32(0xFF0000) + le32(0xFF00) + le32(0xFF),
         "BMP pixel data is truncated"},
        // The compression field is read as a signed number by the library, which
        // decodes a negative value as uncompressed rows.
        {"negative-compression.bmp", "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(4096) + le32(4096) +
                                         le16(1) + le16(24) + le32(0xFFFFFFFF) + std::string(20, '\0'),
         "BMP pixel data is truncated"},
        {"v5-negative-compression.bmp", "BM" + le32(138) + le32(0) + le32(138) + le32(124) + le32(4096) + le32(4096) +
                                            le16(1) + le16(24) + le32(0x80000000) + std::string(104, '\0'),
         "BMP pixel data is truncated"},
        {"true-colour.tga", std::string("\0\0\x02", 3) + std::string(9, '\0') + le16(65535) + le16(2000) + "\x18\x20",
         "TGA pixel data is truncated"},
        {"mapped.tga", std::string("\0\x01\x01\0\0\0\x01\x18", 8) + std::string(4, '\0') + le16(65535) + le16(2000) +
                           "\x08\x20" + std::string(768, '\x40'),
         "TGA pixel data is truncated"},
        {"rle.tga", tga_rle, "TGA data is too short for 1000 x 1000 pixels"},
        {"strip.tif", tiff_grey_claiming(11585, 11585, 122), "TIFF pixel data is truncated"},
        {"no-data.gif", gif_screen + frame_3900, "GIF data is truncated"},
        {"little-data.gif", gif_screen + frame_3900 + std::string("\x02\x02\x44\x01\0;", 6),
         "GIF image data is too short for 3900 x 3900 pixels"},
        {"runs.qoi", "qoif" + be32(10000) + be32(10000) + std::string("\x04\x00", 2) + std::string(100, '\xFD') +
                         std::string("\0\0\0\0\0\0\0\x01", 8),
         "QOI data is too short for 10000 x 10000 pixels"},
        {"encoded.hdr", radiance + "-Y 6000 +X 6000\n" + std::string("\x02\x02\x17\x70", 4) + std::string(100, '\x81'),
         "Radiance HDR data is too short for 6000 x 6000 pixels"},
        {"flat.hdr", radiance + "-Y 6000000 +X 7\n" + std::string(100, '\x80'),
         "Radiance HDR data is too short for 7 x 6000000 pixels"},
        {"interlaced.png", png_of(8000, 8000, 8, 2, true, png_small_data),
         "PNG image data is too short for 8000 x 8000 pixels"},
        {"deep.png", png_of(4000, 4000, 16, 6, false, png_small_data),
         "PNG image data is too short for 4000 x 4000 pixels"},
        // OpenEXR would allocate and clear each header attribute at its declared size.
        {"attribute.exr", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) + std::string("comment\0opaque\0", 15) +
                              le32(400'000'000) + "xy",
         "OpenEXR header is truncated"},
        {"fuzzed.exr",  // found by fuzzing: 89 bytes, a 0.5 s clear of a declared attribute
         std::string("v/1\x01Pa\x8f\x8f\x8f\x8fv/1\x01Pa\x8f\x8f\x8f" "ENDHDR\x8f\x8f\x8f\x8f\x8f\x8f\x8f"
                     "P3#P3arb\x8f\x8f\x8f\x8f\x8f?\0\0\0\0felda\0\0H\0\0\x8f\x8f\x8f\x8f\x99\x8f\x8f\x8f"
                     "\x8f\x8f\x8f\x8f\x8f\x8f\x8f\x8f\x14\0\0\0\0\x8f\0\0\0\n\n8 ", 89),
         "OpenEXR header is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 1000u);
        TempDir dir;
        write_file(dir.path() / c.name, c.bytes);
        const auto result = load_image_source(c.name, dir.path());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::string("image ") + c.name + ": " + c.error);
        const long added = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(c.bytes)); });
        EXPECT_GE(added, 0);
        EXPECT_LT(added, 16);
    }
}

// The image library loops forever on a literal run of length 0 in an encoded
// Radiance row; the rows are walked first, from where the library itself finds
// them: also when a line beginning with a NUL byte ends the header (found by fuzzing).
TEST(ImageDecoding, HeaderCheapPicturesHoldTheirPixelsOnce) {
    // Each decodes to far more than its bytes; stb_image's buffer was copied
    // whole into the samples, so the picture once cost twice its pixels.
    if (!resident_memory_measures_the_pixels()) GTEST_SKIP() << SHADOW_SKIP;
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t pixel_bytes;
    } cases[] = {
        {"Radiance HDR", radiance_runs(4096, 2048), 4096ull * 2048 * 3 * 4},
        {"RLE TGA", tga_runs(5000, 5000), 5000ull * 5000 * 4},
        {"GIF screen", testing::gif_screen(4096, 4096), 4096ull * 4096 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 3'000'000u);
        const long mib = static_cast<long>(c.pixel_bytes >> 20);
        const long added = testing::child_peak_mib([&] {
            const auto image = decode_image_by_signature(as_bytes(c.bytes));
            if (!image || std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, image->samples) != c.pixel_bytes) _exit(1);
        });
        EXPECT_GE(added, mib);  // the pixels themselves are there
        EXPECT_LT(added, mib + mib / 4 + 16) << "of " << mib << " MiB of pixels";  // and little more (an eighth is AddressSanitizer's)
    }
}

TEST(ImageDecoding, DecodesInFlightShareOneBudget) {
    // Four decodes at once of a 35-byte GIF whose screen is 16384 x 8191 (512
    // MiB of pixels), as four preview workers would: one at a time fits the
    // process's budget, so they take turns instead of holding 2 GiB together.
    if (!resident_memory_measures_the_pixels()) GTEST_SKIP() << SHADOW_SKIP;
    const std::string bomb = testing::gif_screen(16384, 8191);
    EXPECT_EQ(bomb.size(), 35u);
    const GreySizing to_80mm = [](std::uint32_t w, std::uint32_t h) {
        return PixelSize{576, static_cast<std::uint32_t>(std::uint64_t{h} * 576 / w)};
    };
    const long added = testing::child_peak_mib([&] {
        std::vector<std::future<bool>> decodes;
        for (int i = 0; i < 4; ++i)
            decodes.push_back(std::async(std::launch::async, [&] {
                const auto grey = decode_grey_by_signature(as_bytes(bomb), to_80mm);
                return grey.has_value() && grey->width == 576;
            }));
        for (auto& d : decodes)
            if (!d.get()) _exit(1);
        if (decode_budget().held() != 0 || decode_budget().peak() > decode_budget().capacity()) _exit(2);
    });
    EXPECT_GE(added, 512);
    EXPECT_LT(added, 800);  // one picture and AddressSanitizer's share; four at once would be over 2 GiB
}

TEST(ImageDecoding, RadianceRowsThatWouldNeverEndAreRefused) {
    const std::string zero_run = std::string("\x02\x02\x00\x08\x84\x00\x84\x02\x02\x00\x00\x00", 12) + std::string(40, '\0');
    const std::string cases[] = {
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n" + zero_run,
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + std::string("\0\0@\xff\xff\n", 6) + "-Y 8 +X 8\n" + zero_run,
    };
    for (const auto& bytes : cases) {
        // Returning at all shows the rows were refused: the library's loop never ends.
        const auto result = decode_image_by_signature(as_bytes(bytes));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Radiance HDR row data is invalid");
    }
}

TEST(ImageDecoding, DataOfExactlyTheDeclaredSizeDecodes) {
    // The bounds above never refuse what a writer may legitimately leave out: a
    // BMP's last row needs no padding; each style of header and row order.
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 5 * 3; ++i) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i * 16), 40, 200});
    for (const std::uint32_t header : {40u, 12u}) {
        for (const bool top_down : {false, true}) {
            if (header == 12 && top_down) continue;  // the OS/2 header has no top-down form
            SCOPED_TRACE(std::to_string(header) + (top_down ? " top-down" : " bottom-up"));
            const std::string bmp = bmp_of(rgb, 5, 3, header, top_down);  // rows of 15 bytes padded to 16
            const auto full = decode_image_by_signature(as_bytes(bmp));
            ASSERT_TRUE(full.has_value()) << full.error();
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(full->samples), rgb);
            // The last row stored is the last in the file: without its padding
            // byte the pixels are all there; one byte fewer and they are not.
            const auto unpadded = decode_image_by_signature(as_bytes(std::string_view(bmp).substr(0, bmp.size() - 1)));
            ASSERT_TRUE(unpadded.has_value()) << unpadded.error();
            EXPECT_EQ(*unpadded, *full);
            EXPECT_EQ(decode_image_by_signature(as_bytes(std::string_view(bmp).substr(0, bmp.size() - 2))).error(),
                      "BMP pixel data is truncated");
        }
    }
    // An uncompressed TGA of exactly its pixels, and one byte short.
    const std::string tga = tga_quadrants(false);
    EXPECT_TRUE(decode_image_by_signature(as_bytes(tga)).has_value());
    EXPECT_EQ(decode_image_by_signature(as_bytes(std::string_view(tga).substr(0, tga.size() - 1))).error(),
              "TGA pixel data is truncated");
}

TEST(ImageDecoding, TruncatedFilesFailWithOneError) {
    // Every committed fixture cut in half is missing pixels: one error, never a
    // partly decoded image (several libraries would print the rest grey).
    for (const auto& c : committed_fixtures) {
        SCOPED_TRACE(c.file);
        const std::string bytes = read_file(fixtures / c.file);
        const auto half = decode_image_by_signature(as_bytes(std::string_view(bytes).substr(0, bytes.size() / 2)));
        ASSERT_FALSE(half.has_value());
        EXPECT_FALSE(half.error().empty());
        EXPECT_EQ(half.error().find('\n'), std::string::npos) << half.error();
    }
}

TEST(ImageDecoding, JpegThatEndsBeforeItsImageIsComplete) {
    const std::string baseline = read_file(fixtures / "quadrants.jpg");
    const std::string progressive = read_file(fixtures / "quadrants-progressive.jpg");
    const auto last_scan = progressive.rfind("\xFF\xDA");
    ASSERT_NE(last_scan, std::string::npos);
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
    } cases[] = {
        // One scan with every byte it needs: only the end-of-image marker is missing.
        {"baseline without its end marker", baseline.substr(0, baseline.size() - 2), true},
        {"baseline missing its last data byte", baseline.substr(0, baseline.size() - 3), false},
        {"progressive without its last scan", progressive.substr(0, last_scan), false},
        // Later scans could have followed: the end marker is what says they did not.
        {"progressive without its end marker", progressive.substr(0, progressive.size() - 2), false},
        {"progressive missing its last data byte", progressive.substr(0, progressive.size() - 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode_image_by_signature(as_bytes(c.bytes));
        if (c.decodes) {
            ASSERT_TRUE(result.has_value()) << result.error();
            expect_quadrants(to_grey_bitmap(*result), colour_quadrants, 12);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(ascii_lowercase(result.error()).find("premature end"), std::string::npos) << result.error();
        }
    }
}

TEST(ImageDecoding, JpegVariantsEncodedHere) {
    const std::vector<std::uint8_t> rgb = quadrants_rgb();
    std::vector<std::uint8_t> grey, cmyk;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        grey.push_back(static_cast<std::uint8_t>(std::lround(0.2126 * rgb[i] + 0.7152 * rgb[i + 1] + 0.0722 * rgb[i + 2])));
        // Adobe's inverted CMYK: 255 is no ink; no black at all.
        cmyk.insert(cmyk.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
    struct Case {
        const char* name;
        std::string bytes;
        unsigned channels;
    } cases[] = {
        {"grey", jpeg_of(grey, 8, 8, {.space = JCS_GRAYSCALE, .scans = {}}), 1},
        {"CMYK", jpeg_of(cmyk, 8, 8, {.space = JCS_CMYK, .scans = {}}), 3},
        {"progressive", jpeg_of(rgb, 8, 8, {.progressive = true, .scans = {}}), 3},
        {"arithmetic", jpeg_of(rgb, 8, 8, {.arithmetic = true, .scans = {}}), 3},
        {"restart markers", jpeg_of(rgb, 8, 8, {.restart_rows = 1, .scans = {}}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->channels, c.channels);
        expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 12);
        // Arithmetic coding has no marker to run into: its end is judged by the end marker.
        if (std::string_view(c.name) == "arithmetic") {
            EXPECT_FALSE(decode_image_by_signature(as_bytes(c.bytes.substr(0, c.bytes.size() - 2))).has_value());
        }
    }
}

TEST(ImageDecoding, JpegScansAreCounted) {
    // A scan costs its blocks times the coefficients of its band, and its visit
    // of each block as much as 24 coefficients more; all the scans together at
    // most 8 passes of 64 coefficients. One block of grey may so take 512.
    // A valid grey progression: the DC coefficient, `narrow` scans of one AC
    // coefficient each, then the rest of the band in one: 112 + 24 * narrow.
    auto one_at_a_time = [](int narrow) {
        std::vector<jpeg_scan_info> scans{{1, {0}, 0, 0, 0, 0}};
        for (int k = 1; k <= narrow; ++k) scans.push_back({1, {0}, k, k, 0, 0});
        scans.push_back({1, {0}, narrow + 1, 63, 0, 0});
        return scans;
    };
    // Every coefficient coded in turn and refined bit by bit: 448 scans.
    std::vector<jpeg_scan_info> bit_by_bit;
    for (int k = 0; k < 64; ++k) {
        bit_by_bit.push_back({1, {0}, k, k, 0, 6});
        for (int al = 5; al >= 0; --al) bit_by_bit.push_back({1, {0}, k, k, al + 1, al});
    }
    std::vector<std::uint8_t> grey(64);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 4);
    const auto baseline = decode_image_by_signature(as_bytes(jpeg_of(grey, 8, 8, {.space = JCS_GRAYSCALE, .scans = {}})));
    ASSERT_TRUE(baseline.has_value()) << baseline.error();
    const std::string too_much = "JPEG scans ask for more work than 8 passes over every coefficient of the image";
    struct Case {
        const char* name;
        JpegOptions options;
        std::string error;  // empty: it decodes as the baseline picture does
    } cases[] = {
        {"libjpeg's own progression", {.space = JCS_GRAYSCALE, .progressive = true, .scans = {}}, ""},
        {"16 scans of one coefficient (496)", {.space = JCS_GRAYSCALE, .scans = one_at_a_time(16)}, ""},
        {"17 scans of one coefficient (520)", {.space = JCS_GRAYSCALE, .scans = one_at_a_time(17)}, too_much},
        {"every coefficient refined bit by bit", {.space = JCS_GRAYSCALE, .scans = bit_by_bit}, too_much},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image_by_signature(as_bytes(jpeg_of(grey, 8, 8, c.options)));
        if (c.error.empty()) {
            ASSERT_TRUE(image.has_value()) << image.error();
            EXPECT_EQ(image->samples, baseline->samples);
        } else {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error(), c.error);
        }
    }
}

TEST(ImageDecoding, CorruptJpegDataFailsInsteadOfBeingGuessed) {
    using testing::ProgressiveScan;
    using testing::progressive_runs_jpeg;
    const ProgressiveScan dc{0, 0, 0, 0}, ac{1, 63, 0, 0};
    // A refinement of bands never sent, over and over: the library once walked
    // every block of a 12000 x 12000 picture at each of them.
    const std::string refinements =
        progressive_runs_jpeg(12000, 12000, std::vector<ProgressiveScan>(10, ProgressiveScan{1, 63, 1, 0}));
    // Every band coded again and again, which the library takes without a word.
    std::vector<ProgressiveScan> repeats{dc};
    repeats.insert(repeats.end(), 40, ac);
    // An AC scan of all 1 bits, in place of its one byte: no code of its table.
    std::string bad_code = progressive_runs_jpeg(16, 16, {dc, ac});
    bad_code.replace(bad_code.size() - 3, 1, std::string("\xFF\x00\xFF\x00\xFF\x00\xFF\x00", 8));
    // Bytes between two segments of the header.
    std::string extraneous = jpeg_of(quadrants_rgb(), 8, 8);
    extraneous.insert(extraneous.find("\xFF\xDB"), "xyz");
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"refinements without a first scan", refinements,
         "Inconsistent progression sequence for component 0 coefficient 0"},
        {"repeated bands", progressive_runs_jpeg(1024, 1024, repeats),
         "JPEG scans ask for more work than 8 passes over every coefficient of the image"},
        {"bad Huffman code", bad_code, "Corrupt JPEG data: bad Huffman code"},
        {"extraneous bytes", extraneous, "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb"},
    };
    const GreySizing to_80mm = [](std::uint32_t w, std::uint32_t h) {
        const std::uint32_t width = std::min(w, 576u);
        return PixelSize{width, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{h} * width / w))};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 4096u);
        const auto whole = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error(), c.error);
        // The same as it prints: at a reduced scale, which skips none of the scans.
        const auto printed = decode_grey_by_signature(as_bytes(c.bytes), to_80mm);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error(), c.error);
    }
    // The same scans in an order that keeps the rules decode.
    const auto fine = decode_image_by_signature(as_bytes(progressive_runs_jpeg(1024, 1024, {dc, ac})));
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ(fine->width, 1024u);
}

TEST(ImageDecoding, JpegWorkingMemoryCountsAgainstTheDecodeBudget) {
    // 10000 x 10000 RGB pixels (300 MB) fit the limit, but a progressive image
    // also keeps every coefficient (600 MB here, at full colour resolution)
    // until its last scan: more than decodes may hold at once.
    const std::string progressive = jpeg_claiming(jpeg_of(quadrants_rgb(), 8, 8, {.progressive = true, .scans = {}}), 10000, 10000);
    const auto result = decode_image_by_signature(as_bytes(progressive));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("the picture needs ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" MiB of memory to decode, more than the 576 MiB that pictures may use at once; "
                                         "use a smaller picture"))
        << result.error();
    // Refused before either takes its room.
    const long refused = testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(progressive)); });
    EXPECT_GE(refused, 0);
    EXPECT_LT(refused, 64);
    // The same claim in one scan fails where its data ends, having grown its
    // samples only by the rows it reached: far below the 300 MB it claims
    // (AddressSanitizer alone adds an eighth of the reservation as shadow).
    const std::string baseline = jpeg_claiming(jpeg_of(quadrants_rgb(), 8, 8), 10000, 10000);
    const long added = testing::child_peak_mib([&] {
        const auto r = decode_image_by_signature(as_bytes(baseline));
        if (r.has_value() || r.error() != "Corrupt JPEG data: premature end of data segment") _exit(1);
    });
    EXPECT_GE(added, 0);
    EXPECT_LT(added, 64);
}

TEST(ImageDecoding, CorruptJpegHuffmanTableFails) {
    // The counts of a Huffman table's code lengths add up to more than its 256
    // values: the case that made the previous decoder read out of bounds.
    std::string jpeg = read_file(fixtures / "quadrants.jpg");
    const auto table = jpeg.find("\xFF\xC4");
    ASSERT_NE(table, std::string::npos);
    for (std::size_t i = 0; i < 16; ++i) jpeg[table + 5 + i] = '\x20';
    const auto result = decode_image_by_signature(as_bytes(jpeg));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Bogus Huffman table definition");
}

TEST(ImageDecoding, GifFrameOnItsLogicalScreen) {
    // A 2 x 2 frame at (1, 1) of a 4 x 3 screen: red, blue / colour 2 (made
    // transparent), red. Colours: 0 black, 1 red, 2 green, 3 blue.
    const GifFrame frame{1, 1, 2, 2, false, {1, 3, 2, 1}};
    const std::vector<std::uint8_t> clear(4, 0), red{255, 0, 0, 255}, blue{0, 0, 255, 255}, green{0, 255, 0, 255};
    auto pixel = [](const DecodedImage& img, int x, int y) {
        const auto& s = std::get<std::vector<std::uint8_t>>(img.samples);
        return std::vector<std::uint8_t>(s.begin() + (y * img.width + x) * 4, s.begin() + (y * img.width + x + 1) * 4);
    };
    const auto plain = decode_image_by_signature(as_bytes(gif_of(4, 3, 0, frame, 2)));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->width, 4u);
    EXPECT_EQ(plain->height, 3u);
    EXPECT_EQ(plain->channels, 4);
    EXPECT_EQ(pixel(*plain, 1, 1), red);
    EXPECT_EQ(pixel(*plain, 2, 1), blue);
    EXPECT_EQ(pixel(*plain, 1, 2), clear);  // the transparent colour
    EXPECT_EQ(pixel(*plain, 2, 2), red);
    EXPECT_EQ(pixel(*plain, 0, 0), clear);  // outside the frame, background index 0
    EXPECT_EQ(pixel(*plain, 3, 2), clear);
    // A background index above 0 colours the screen outside the frame, not the
    // frame's transparent pixels.
    const auto background = decode_image_by_signature(as_bytes(gif_of(4, 3, 2, frame, 2)));
    ASSERT_TRUE(background.has_value()) << background.error();
    EXPECT_EQ(pixel(*background, 0, 0), green);
    EXPECT_EQ(pixel(*background, 3, 2), green);
    EXPECT_EQ(pixel(*background, 1, 2), clear);

    // Interlaced rows are stored 0, 8 / 4 / 2, 6 / 1, 3, 5, 7; row y holds colour y % 4.
    GifFrame interlaced{0, 0, 1, 9, true, {0, 0, 0, 2, 2, 1, 3, 1, 3}};
    const auto rows = decode_image_by_signature(as_bytes(gif_of(1, 9, 0, interlaced)));
    ASSERT_TRUE(rows.has_value()) << rows.error();
    const std::vector<std::uint8_t> black{0, 0, 0, 255};
    for (int y = 0; y < 9; ++y) {
        const std::vector<std::uint8_t>* expected[] = {&black, &red, &green, &blue};
        EXPECT_EQ(pixel(*rows, 0, y), *expected[y % 4]) << "row " << y;
    }

    const GifFrame outside{3, 1, 2, 2, false, {1, 1, 1, 1}};
    EXPECT_EQ(decode_image_by_signature(as_bytes(gif_of(4, 3, 0, outside))).error(),
              "GIF frame lies outside the logical screen");
}

TEST(ImageDecoding, TiffStripsTilesAndOrientation) {
    TempDir dir;
    struct Case {
        const char* name;
        TiffLayout layout;
    } cases[] = {
        {"strips of 7 rows", {ORIENTATION_TOPLEFT, 7}},
        {"strips of 7 rows, bottom-up", {ORIENTATION_BOTLEFT, 7}},
        {"LZW strips, bottom-up", {ORIENTATION_BOTLEFT, 5, 16, COMPRESSION_LZW}},
        // libtiff refuses uncompressed tiles of fewer than 1024 bytes.
        {"tiles", {ORIENTATION_TOPLEFT, 0, 32}},
        {"tiles, bottom-up", {ORIENTATION_BOTLEFT, 0, 32}},
        {"deflated tiles", {ORIENTATION_TOPLEFT, 0, 16, COMPRESSION_ADOBE_DEFLATE}},
    };
    const std::uint32_t w = 20, h = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = tiff_of(dir.path() / "rows.tif", w, h, c.layout);
        const auto image = decode_image_by_signature(as_bytes(bytes));
        ASSERT_TRUE(image.has_value()) << image.error();
        const GreyBitmap grey = to_grey_bitmap(*image);
        ASSERT_EQ(grey.pixels.size(), std::size_t{w} * h);
        for (std::uint32_t y = 0; y < h; ++y) EXPECT_EQ(grey.pixels[std::size_t{y} * w + w - 1], row_grey(y)) << "row " << y;
    }
}

TEST(ImageDecoding, OpenExrIsReadInBands) {
    // Wide enough that the rows come in several bands of half-float pixels,
    // with the data window away from the origin.
    TempDir dir;
    const int w = 16384, h = 70, min_x = -3, min_y = 5;
    const Imath::Box2i window(Imath::V2i(min_x, min_y), Imath::V2i(min_x + w - 1, min_y + h - 1));
    {
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * w + x] = Imf::Rgba(y / 100.0f, x % 2, 0.0f, 1.0f);
        Imf::RgbaOutputFile file((dir.path() / "wide.exr").c_str(), Imf::Header(window, window), Imf::WRITE_RGBA);
        const auto origin = reinterpret_cast<std::uintptr_t>(pixels.data()) -
                            static_cast<std::uintptr_t>((min_x + std::int64_t{min_y} * w) * std::int64_t{sizeof(Imf::Rgba)});
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, w);
        file.writePixels(h);
    }
    const auto image = load_image_source("wide.exr", dir.path());
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width, static_cast<std::uint32_t>(w));
    ASSERT_EQ(image->height, static_cast<std::uint32_t>(h));
    const auto& samples = std::get<std::vector<float>>(image->samples);
    for (int y = 0; y < h; ++y)
        for (int x : {0, 1, w - 1}) {
            const float* p = &samples[(static_cast<std::size_t>(y) * w + x) * 4];
            EXPECT_NEAR(p[0], y / 100.0f, 0.001f) << x << "," << y;
            EXPECT_EQ(p[1], static_cast<float>(x % 2)) << x << "," << y;
            EXPECT_EQ(p[3], 1.0f);
        }
}

TEST(ImageDecoding, PngMetadataIsNotInflated) {
    // 64 MiB of zeros in a compressed text chunk (about 64 KiB of it): the
    // pixels decode without the text ever being inflated.
    std::string text_data = std::string("Comment\0\0", 9);
    {
        z_stream z{};
        deflateInit(&z, 9);
        const std::string zeros(1 << 16, '\0');
        char out[1 << 16];
        for (int i = 0; i <= 1024; ++i) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = i < 1024 ? static_cast<uInt>(zeros.size()) : 0;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = sizeof out;
                deflate(&z, i < 1024 ? Z_NO_FLUSH : Z_FINISH);
                text_data.append(out, sizeof out - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    const std::string png = png_of(8, 8, 8, 2, false, png_rows(quadrants_rgb(), 8, 8), png_chunk("zTXt", text_data));
    const auto image = decode_image_by_signature(as_bytes(png));
    ASSERT_TRUE(image.has_value()) << image.error();
    expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 0);
    const long added = testing::child_peak_mib([&] {
        if (!decode_image_by_signature(as_bytes(png)).has_value()) _exit(1);
    });
    EXPECT_GE(added, 0);
    EXPECT_LT(added, 16);
}

TEST(ImageDecoding, DecodersWriteStraightIntoTheSamples) {
    // Images whose samples take 12 or 16 MiB. Decoding one costs its samples,
    // the memory the library itself needs (a progressive JPEG's coefficients)
    // and little else: less than the two full-size buffers that a copy out of
    // a library's own buffer would need. (The margin covers AddressSanitizer,
    // whose shadow adds an eighth and whose quarantine keeps freed row buffers.)
    if (!resident_memory_measures_the_pixels()) GTEST_SKIP() << SHADOW_SKIP;
    TempDir dir;
    const std::uint32_t n = 2048;
    std::vector<std::uint8_t> rgb(std::size_t{n} * n * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
    std::vector<std::uint8_t> indexes(std::size_t{n} * n);
    for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<std::uint8_t>((i ^ (i >> 11)) & 3);
    std::string webp;
    {
        std::uint8_t* out = nullptr;
        const std::size_t size = WebPEncodeRGB(rgb.data(), static_cast<int>(n), static_cast<int>(n), static_cast<int>(n * 3), 90, &out);
        webp.assign(reinterpret_cast<const char*>(out), size);
        WebPFree(out);
    }
    {
        std::vector<Imf::Rgba> pixels(std::size_t{1024} * 1024, Imf::Rgba(0.25f, 0.5f, 0.75f, 1.0f));
        Imf::RgbaOutputFile file((dir.path() / "big.exr").c_str(), 1024, 1024, Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels.data(), 1, 1024);
        file.writePixels(1024);
    }
    struct Case {
        const char* name;
        std::string bytes;
        long samples_mib, library_mib;
    } cases[] = {
        {"PNG", png_of(n, n, 8, 2, false, png_rows(rgb, n, n)), 12, 0},
        {"JPEG", jpeg_of(rgb, n, n), 12, 0},
        {"progressive JPEG", jpeg_of(rgb, n, n, {.progressive = true, .scans = {}}), 12, 24},
        {"GIF", gif_of(static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n), 0,
                       {0, 0, static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n), false, indexes}), 16, 0},
        {"TIFF", tiff_of(dir.path() / "big.tif", n, n, {ORIENTATION_TOPLEFT, 64, 16, COMPRESSION_LZW}), 16, 0},
        {"WebP", webp, 12, 0},
        {"OpenEXR", read_file(dir.path() / "big.exr"), 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long added = testing::child_peak_mib([&] {
            if (!decode_image_by_signature(as_bytes(c.bytes)).has_value()) _exit(1);
        });
        EXPECT_GE(added, c.samples_mib);  // -1 when the image did not decode
        EXPECT_LT(added, 2 * c.samples_mib + c.library_mib);
    }
}

TEST(ImageDecoding, UnknownBytesAreNoImage) {
    EXPECT_EQ(decode_image_by_signature(as_bytes("<!DOCTYPE html><html></html>")).error(),
              "the image format could not be determined");
    EXPECT_EQ(decode_image_by_signature(as_bytes("")).error(), "the image format could not be determined");
}

// ---------------------------------------------------------------- sources and files

TEST(ImageSource, SourceTextErrors) {
    expect_load_errors(
        {
            {"", "image path is empty"},
            {"   ", "image path is empty"},
            {" \t\u3000\n", "image path is empty"},
            {" ftp://host/logo.png ", "unsupported image URL scheme (only http/https): ftp://host/logo.png"},
            {"a://b.png", "unsupported image URL scheme (only http/https): a://b.png"},
            {"file:///etc/logo.png", "unsupported image URL scheme (only http/https): file:///etc/logo.png"},
        },
        fs::path("/docs"));
}

TEST(ImageSource, LocalPathsResolveAgainstTheBaseFolder) {
    EXPECT_TRUE(load_image_source("  quadrants.png ", fixtures).has_value());
    EXPECT_TRUE(load_image_source((fixtures / "quadrants.png").string(), fs::path("/nonexistent")).has_value());
    // Without a base folder a relative path is taken from the working folder.
    const fs::path relative = fs::relative(fixtures / "quadrants.png", fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    EXPECT_TRUE(load_image_source(relative.string(), std::nullopt).has_value());

    const auto missing = load_image_source("missing.png", fixtures);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "image missing.png: No such file or directory (os error 2)");
    const auto folder = load_image_source("images.png", fixtures.parent_path().parent_path());
    EXPECT_EQ(folder.error(), "image images.png: No such file or directory (os error 2)");
    // The decoder is chosen by the name once the file is open, before anything is
    // read: a folder or device without an image extension fails at once.
    const auto directory = load_image_source("fixtures", fixtures.parent_path().parent_path());
    EXPECT_EQ(directory.error(), "image fixtures: the file name has no extension naming an image format");
    TempDir dir;
    fs::create_directory(dir.path() / "folder.png");
    EXPECT_EQ(load_image_source("folder.png", dir.path()).error(), "image folder.png: Is a directory (os error 21)");
}

TEST(ImageSource, EndlessDeviceWithoutImageExtensionIsNotRead) {
    const auto read = testing::bytes_read_by([] {
        const auto zero = load_image_source("/dev/zero", std::nullopt);
        ASSERT_FALSE(zero.has_value());
        EXPECT_EQ(zero.error(), "image /dev/zero: the file name has no extension naming an image format");
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_LT(*read, 4096u);
}

// A FIFO nobody writes to would hold open() for ever, and a device may never end
// or never answer: only regular files are read. The name is judged first, so a
// source without an image's name is refused before the file is touched.
TEST(ImageSource, OnlyRegularFilesAreRead) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir.path() / "null.png");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

    auto pending = std::async(std::launch::async, [&] { return load_image_source("pipe.png", dir.path()); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Blocked in open(): a writer releases it, so that the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "loading a FIFO blocked";
    }
    const auto from_fifo = pending.get();
    ASSERT_FALSE(from_fifo.has_value());
    EXPECT_EQ(from_fifo.error(), "image pipe.png: not a regular file");
    EXPECT_EQ(load_image_source("null.png", dir.path()).error(), "image null.png: not a regular file");
    EXPECT_EQ(load_image_source("pipe", dir.path()).error(),
              "image pipe: the file name has no extension naming an image format");
    EXPECT_EQ(load_image_source("missing.txt", dir.path()).error(), "image missing.txt: " + *unsupported_extension("txt"));
}

// A picture file larger than the bound is refused before it is read (these are
// sparse: they take no room on the disk). Zeros after a PNG's end chunk are
// ignored by its decoder, so the file at the bound is a valid picture.
TEST(ImageSource, PictureFilesAreReadUpToTheirBound) {
    TempDir dir;
    const std::string png = read_file(fixtures / "quadrants.png");
    for (const char* name : {"at-bound.png", "over.png"}) write_file(dir.path() / name, png);
    fs::resize_file(dir.path() / "at-bound.png", PICTURE_FILE_BYTE_LIMIT);
    fs::resize_file(dir.path() / "over.png", PICTURE_FILE_BYTE_LIMIT + 1);
    const auto at_bound = load_image_source("at-bound.png", dir.path());
    ASSERT_TRUE(at_bound.has_value()) << at_bound.error();
    expect_quadrants(to_grey_bitmap(*at_bound), colour_quadrants, 0);
    EXPECT_EQ(load_image_source("over.png", dir.path()).error(), "image over.png: file exceeds 67108864 byte limit");
}

TEST(ImageSource, PngAndJpegFilesAreReadAsTheyDecode) {
    // A grey PNG of 6000 x 4000 noise, stored nearly as it is (about 23 MiB),
    // and a JPEG of noise at full quality: printed at 80 mm they need a few
    // rows at a time, so their files are never held whole.
    TempDir dir;
    std::uint32_t noise = 12345;
    auto next = [&] {
        noise = noise * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(noise >> 24);
    };
    std::string rows;
    for (int y = 0; y < 4000; ++y) {
        rows += '\0';
        for (int x = 0; x < 6000; ++x) rows += static_cast<char>(next());
    }
    write_file(dir.path() / "noise.png", png_of(6000, 4000, 8, 0, false, rows));
    rows.clear();
    rows.shrink_to_fit();
    std::vector<std::uint8_t> rgb(std::size_t{3000} * 2000 * 3);
    for (auto& v : rgb) v = next();
    write_file(dir.path() / "noise.jpg", jpeg_of(rgb, 3000, 2000));
    rgb = {};
    const GreySizing to_80mm = [](std::uint32_t w, std::uint32_t h) {
        return PixelSize{576, static_cast<std::uint32_t>(std::uint64_t{h} * 576 / w)};
    };
    for (const char* name : {"noise.png", "noise.jpg"}) {
        SCOPED_TRACE(name);
        const long file_mib = static_cast<long>(fs::file_size(dir.path() / name) >> 20);
        EXPECT_GE(file_mib, 10);
        const long added = testing::child_peak_mib([&] {
            const auto grey = load_grey_image_source(name, dir.path(), to_80mm);
            if (!grey || grey->width != 576) _exit(1);
        });
        EXPECT_GE(added, 0);
        EXPECT_LT(added, file_mib / 2) << "for a file of " << file_mib << " MiB";
    }
}

TEST(ImageSource, ResizeNearest) {
    const GreyBitmap two{2, 1, {10, 20}};
    EXPECT_EQ(resize_nearest(two, 4, 1).pixels, (std::vector<std::uint8_t>{10, 10, 20, 20}));
    EXPECT_EQ(resize_nearest(two, 1, 2).pixels, (std::vector<std::uint8_t>{20, 20}));
    const GreyBitmap four{4, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(resize_nearest(four, 2, 1), (GreyBitmap{2, 1, {6, 8}}));
    EXPECT_EQ(resize_nearest(four, 4, 2), four);
    const GreyBitmap wide = resize_nearest(GreyBitmap{95, 1, std::vector<std::uint8_t>(95, 0)}, 576, 3);
    EXPECT_EQ(wide.width, 576u);
    EXPECT_EQ(wide.pixels.size(), 576u * 3);
    EXPECT_EQ(resize_nearest(GreyBitmap{}, 2, 1).pixels, (std::vector<std::uint8_t>{255, 255}));
}

// ---------------------------------------------------------------- downloads

// A PNG followed by padding up to `size` bytes; decoders stop at its end chunk.
std::string padded_png(std::size_t size) {
    std::string png = read_file(fixtures / "quadrants.png");
    png.resize(size, '\0');
    return png;
}

std::optional<std::string> cached_text(const std::string& key) {
    const auto bytes = image_download_cache().lookup(key);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(ImageDownload, FetchedOnceAndDecodedAtEveryCall) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string url = server.url("/once/logo.png");
    for (int i = 0; i < 3; ++i) {
        const auto image = load_image_source(" " + url + "\n", std::nullopt);
        ASSERT_TRUE(image.has_value()) << image.error();
        expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 0);
    }
    EXPECT_EQ(server.requests("/once/logo.png"), 1);
    EXPECT_EQ(cached_text(url), png);
}

TEST(ImageDownload, TheKeyKeepsLetterCase) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string lower = server.url("/case/logo.png");
    const std::string upper = "HTTP://" + lower.substr(7);
    ASSERT_TRUE(load_image_source(" " + upper + " ", std::nullopt).has_value());
    ASSERT_TRUE(load_image_source(lower, std::nullopt).has_value());
    ASSERT_TRUE(load_image_source(upper, std::nullopt).has_value());
    EXPECT_EQ(server.requests("/case/logo.png"), 2);
    EXPECT_TRUE(image_download_cache().lookup(upper).has_value());
    EXPECT_FALSE(image_download_cache().lookup(" " + upper + " ").has_value());
}

TEST(ImageDownload, BytesWithoutAnExtensionDecodeBySignature) {
    const std::string bytes = read_file(fixtures / "quadrants.webp");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(bytes); });
    const auto image = load_image_source(server.url("/sig/logo"), std::nullopt);
    ASSERT_TRUE(image.has_value()) << image.error();
    expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 0);
}

TEST(ImageDownload, NotFoundIsRequestedAgainAtTheNextCall) {
    HttpTestServer server([](const std::string&) { return HttpReply::status(404, "Not Found"); });
    const std::string url = server.url("/missing.png");
    for (int i = 1; i <= 2; ++i) {
        const auto result = load_image_source(url, std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "download " + url + ": The requested URL returned error: 404");
        EXPECT_EQ(server.requests("/missing.png"), i);
    }
    EXPECT_FALSE(image_download_cache().lookup(url).has_value());
}

TEST(ImageDownload, UndecodableBodyIsStoredAndNotRequestedAgain) {
    const std::string html = "<!DOCTYPE html><html><body>Not an image</body></html>";
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(html, "text/html"); });
    const std::string url = server.url("/page.html");
    for (int i = 0; i < 2; ++i) {
        const auto result = load_image_source(url, std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "decode " + url + ": the image format could not be determined");
    }
    EXPECT_EQ(server.requests("/page.html"), 1);
    EXPECT_EQ(cached_text(url), html);
}

TEST(ImageDownload, FiveRedirectsAreFollowedSixAreNot) {
    const std::string png = read_file(fixtures / "quadrants.png");
    // /hops/N redirects to /hops/N-1; /hops/0 is the image.
    HttpTestServer server([&](const std::string& path) {
        const int n = std::stoi(path.substr(path.rfind('/') + 1));
        if (n == 0) return HttpReply::ok(png, "image/png");
        return HttpReply::redirect(path.substr(0, path.rfind('/') + 1) + std::to_string(n - 1));
    });
    EXPECT_TRUE(load_image_source(server.url("/hops/5"), std::nullopt).has_value());
    const std::string six = server.url("/hops6/6");
    const auto result = load_image_source(six, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "download " + six + ": Maximum (5) redirects followed");
    EXPECT_EQ(server.requests("/hops6/0"), 0);
}

TEST(ImageDownload, SizeLimits) {
    const std::size_t limit = IMAGE_DOWNLOAD_LIMIT;
    const std::string exact = padded_png(limit);
    const std::string over = padded_png(limit + 1);
    const std::string small = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string& path) {
        if (path == "/exact-length") return HttpReply::ok(exact, "image/png", true);
        if (path == "/exact-closed") return HttpReply::ok(exact, "image/png", false);
        if (path == "/over-length") return HttpReply::ok(over, "image/png", true);
        if (path == "/over-closed") return HttpReply::ok(over, "image/png", false);
        if (path == "/plus-length") return HttpReply::with_length_header(over, "+5242881");
        if (path == "/huge-length-small-body") return HttpReply::with_length_header(small, "5242881");
        if (path == "/beyond-64-bits") return HttpReply::with_length_header(small, "99999999999999999999999");
        if (path == "/redirect-with-length")
            return HttpReply{"HTTP/1.1 302 Found\r\nLocation: /exact-length\r\nContent-Length: 9999999\r\n\r\n", false};
        return HttpReply::status(404, "Not Found");
    });
    const std::string limit_message = " exceeds 5242880 byte limit";
    struct Case {
        const char* path;
        const char* error;  // nullptr: the image loads
    } cases[] = {
        {"/exact-length", nullptr},
        {"/exact-closed", nullptr},
        {"/over-length", ": Content-Length 5242881 exceeds 5242880 byte limit"},
        {"/plus-length", ": Content-Length 5242881 exceeds 5242880 byte limit"},
        {"/huge-length-small-body", ": Content-Length 5242881 exceeds 5242880 byte limit"},
        {"/over-closed", ": response exceeds 5242880 byte limit"},
        {"/beyond-64-bits", nullptr},
        {"/redirect-with-length", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = server.url(c.path);
        const auto result = load_image_source(url, std::nullopt);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error();
            const auto cached = image_download_cache().lookup(url);
            ASSERT_TRUE(cached.has_value());
            EXPECT_LE(cached->size(), limit);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "download " + url + c.error);
            EXPECT_FALSE(image_download_cache().lookup(url).has_value());
        }
    }
}

TEST(ImageDownload, BrokenTransfersFailWithTheClientsText) {
    HttpTestServer server([](const std::string& path) {
        if (path == "/short-body") return HttpReply::with_length_header("only ten b", "100");
        if (path == "/to-ftp") return HttpReply::redirect("ftp://127.0.0.1/logo.png");
        return HttpReply::with_length_header("x", "abc");
    });
    struct Case {
        std::string url;
        const char* reason;
    } cases[] = {
        {server.url("/short-body"), "transfer closed with 90 bytes remaining to read"},
        {server.url("/to-ftp"), "Protocol \"ftp\" not supported or disabled in libcurl"},
        {server.url("/bad-length"), "Invalid Content-Length: value"},
        {"http://", "URL using bad/illegal format or missing URL"},
    };
    for (const auto& c : cases) {
        const auto result = load_image_source(c.url, std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error(), "download " + c.url + ": " + c.reason);
        EXPECT_FALSE(image_download_cache().lookup(c.url).has_value());
    }
}

TEST(ImageDownload, ConnectionRefused) {
    // A port bound but not listening refuses connections, and stays taken.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/refused.png";
    const auto result = load_image_source(url, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("download " + url + ": Failed to connect to 127.0.0.1 port ")) << result.error();
    close(fd);
}

TEST(ImageDownload, ProxyEnvironmentIsIgnored) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // A proxy that does not exist: any use of it would fail the download.
    for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
    const auto result = load_image_source(server.url("/proxy/logo.png"), std::nullopt);
    for (const char* name : names) unsetenv(name);
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(server.requests("/proxy/logo.png"), 1);
}

TEST(ImageDownload, StalledTransferIsAbortedAtTheStallBound) {
    HttpTestServer server([](const std::string&) { return HttpReply::stalled(); });
    const std::string stalled = server.url("/stall.png");
    const auto started = std::chrono::steady_clock::now();
    const auto result = load_image_source(stalled, std::nullopt, DownloadSettings{std::chrono::seconds(1)});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("download " + stalled + ": Operation too slow.")) << result.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));  // against the 30 s of the default bound
    EXPECT_EQ(DownloadSettings{}.stall_timeout, std::chrono::seconds(30));
}

// The server holds the transfer until the test lets it go: the cached source
// arrives while it still stalls, so no lock of the cache waited for it.
TEST(ImageDownload, StalledTransferHoldsNoLock) {
    const std::string png = read_file(fixtures / "quadrants.png");
    std::optional<HttpTestServer> server(std::in_place, [&](const std::string& path) {
        return path == "/stall.png" ? HttpReply::stalled() : HttpReply::ok(png, "image/png");
    });
    const std::string stalled = server->url("/stall.png");
    const std::string cached = server->url("/stall-neighbour.png");
    ASSERT_TRUE(load_image_source(cached, std::nullopt).has_value());

    auto pending = std::async(std::launch::async, [&] { return load_image_source(stalled, std::nullopt); });
    while (server->requests("/stall.png") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto hit = std::async(std::launch::async, [&] { return load_image_source(cached, std::nullopt); });
    EXPECT_EQ(hit.wait_for(testing::LONG_WAIT), std::future_status::ready) << "the cache waited for the stalled transfer";
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(server->requests("/stall-neighbour.png"), 1);

    server.reset();  // closes the stalled connection
    const auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("download " + stalled + ": ")) << result.error();
    EXPECT_TRUE(hit.get().has_value());
}

// A server that sends one byte per second never trips the stall bound; the bound
// on the whole transfer ends it.
TEST(ImageDownload, TricklingTransferEndsAtTheTransferBound) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) {
        return HttpReply::trickled(HttpReply::ok(png, "image/png"), std::chrono::milliseconds(200));
    });
    const std::string url = server.url("/trickle.png");
    DownloadSettings settings;  // the stall bound stays at its 30 seconds
    settings.transfer_timeout = std::chrono::seconds(2);
    const auto started = std::chrono::steady_clock::now();
    const auto result = load_image_source(url, std::nullopt, settings);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("download " + url + ": Operation timed out after")) << result.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));  // against the half minute the whole reply takes
    EXPECT_EQ(DownloadSettings{}.transfer_timeout, std::chrono::seconds(60));
}

// ---------------------------------------------------------------- documents from links

DownloadSettings link_document() {
    DownloadSettings settings;
    settings.connect_rule = refuse_local_addresses;
    return settings;
}

std::string refusal(const std::string& url, const std::string& address, const std::string& scope) {
    return "download " + url + ": refused to connect to " + address + (scope == "unspecified" ? ", an " : ", a ") + scope +
           " address: a document from a link may not fetch from this machine or its local link";
}

// Addresses of this machine under every name: none is connected to (the rule
// refuses before the socket exists), so no request arrives.
TEST(ImageDownload, ALinksDocumentMayNotFetchFromThisMachine) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string path;
        std::string host;
        std::string address;
        std::string scope;
    } cases[] = {
        {"/admin?delete=1", "127.0.0.1", "127.0.0.1", "loopback"},
        {"/other-loopback", "127.45.6.7", "127.45.6.7", "loopback"},
        {"/mapped", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "loopback"},
        {"/v6-loopback", "[::1]", "::1", "loopback"},
        {"/unspecified", "0.0.0.0", "0.0.0.0", "unspecified"},
        {"/v6-unspecified", "[::]", "::", "unspecified"},
    };
    for (const auto& c : cases) {
        const std::string url = "http://" + c.host + ":" + port + c.path;
        SCOPED_TRACE(url);
        const auto result = load_image_source(url, std::nullopt, link_document());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), refusal(url, c.address, c.scope));
        EXPECT_EQ(server.requests(c.path), 0);
        EXPECT_FALSE(image_download_cache().lookup(url).has_value());
    }
    // A name is judged by the addresses it resolves to.
    const std::string by_name = "http://localhost:" + port + "/by-name";
    const auto result = load_image_source(by_name, std::nullopt, link_document());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("download " + by_name + ": refused to connect to ")) << result.error();
    EXPECT_NE(result.error().find(", a loopback address: "), std::string::npos) << result.error();
    EXPECT_EQ(server.requests("/by-name"), 0);
}

// In a child process with a network of its own (a new user and network
// namespace): loopback up, and 10.200.0.1/32 added to it as an address of this
// machine that is not loopback, with a server there. A link's document is
// refused it without a request; a file's document fetches from it; a private
// address that is not the machine's own is not refused (no route leads there).
// Exit code 0 when all holds, 10 when the namespaces cannot be made, 11 to 17 at
// the first step that failed.
[[noreturn]] void fetch_from_an_address_of_this_machine(const std::string& png) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(10);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0) _exit(11);
    lo.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) _exit(12);
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    const auto set = [&](unsigned long request, const char* text) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, text, &address.sin_addr);
        std::memcpy(&alias.ifr_addr, &address, sizeof address);
        return ioctl(fd, request, &alias) == 0;
    };
    if (!set(SIOCSIFADDR, "10.200.0.1") || !set(SIOCSIFNETMASK, "255.255.255.255")) _exit(13);
    close(fd);

    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); }, "10.200.0.1");
    const std::string url = server.url("/logo.png");
    const auto from_link = load_image_source(url, std::nullopt, link_document());
    if (from_link || from_link.error() != "download " + url +
                                              ": refused to connect to 10.200.0.1, an address of this machine: a "
                                              "document from a link may not fetch from this machine or its local link") {
        std::fprintf(stderr, "%s\n", from_link ? "fetched" : from_link.error().c_str());
        _exit(14);
    }
    if (server.requests("/logo.png") != 0) _exit(15);
    if (!load_image_source(url, std::nullopt) || server.requests("/logo.png") != 1) _exit(16);
    const std::string neighbour = "http://10.200.0.2:" + std::to_string(server.port()) + "/logo.png";
    const auto from_neighbour = load_image_source(neighbour, std::nullopt, link_document());
    if (from_neighbour || from_neighbour.error().find("refused to connect") != std::string::npos) {
        std::fprintf(stderr, "%s\n", from_neighbour ? "fetched" : from_neighbour.error().c_str());
        _exit(17);
    }
    _exit(0);
}

TEST(ImageDownloadDeathTest, ALinksDocumentMayNotFetchFromAnyAddressOfThisMachine) {
    const pid_t probe = fork();
    if (probe == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "this machine allows no private user and network namespaces (unshare -rn), which the test needs";
    }
    const std::string png = read_file(fixtures / "quadrants.png");
    EXPECT_EXIT(fetch_from_an_address_of_this_machine(png), ::testing::ExitedWithCode(0), "");
}

// A file's document fetches from this machine as before; what it fetched is not
// served from the cache to a link's document, which would have been refused.
TEST(ImageDownload, TheCacheServesALinksDocumentOnlyWhatItsRuleAllows) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string url = server.url("/shared/logo.png");
    const std::string refused = refusal(url, "127.0.0.1", "loopback");
    EXPECT_EQ(load_image_source(url, std::nullopt, link_document()).error(), refused);
    EXPECT_EQ(server.requests("/shared/logo.png"), 0);

    ASSERT_TRUE(load_image_source(url, std::nullopt).has_value());
    EXPECT_EQ(server.requests("/shared/logo.png"), 1);
    EXPECT_EQ(load_image_source(url, std::nullopt, link_document()).error(), refused);
    EXPECT_TRUE(load_image_source(url, std::nullopt).has_value());
    EXPECT_EQ(server.requests("/shared/logo.png"), 1);  // the file's document is served from the cache

    // Bytes that came from addresses the rule allows are served under it.
    IpAddress elsewhere;
    elsewhere.bytes = {203, 0, 113, 7};
    IpAddress here;
    here.bytes = {127, 0, 0, 1};
    const std::vector<std::uint8_t> bytes(png.begin(), png.end());
    image_download_cache().store("http://example.test/public.png", bytes, {elsewhere});
    image_download_cache().store("http://example.test/mixed.png", bytes, {elsewhere, here});
    EXPECT_EQ(image_download_cache().lookup("http://example.test/public.png", refuse_local_addresses), bytes);
    EXPECT_FALSE(image_download_cache().lookup("http://example.test/mixed.png", refuse_local_addresses).has_value());
    EXPECT_EQ(image_download_cache().lookup("http://example.test/mixed.png"), bytes);
}

// The rule judges every connection, also one made for a redirect. Everything
// here stays on this machine: the rule of this test lets the first server's port
// through and refuses any other loopback address, as the link rule refuses
// loopback from an address it allows. With both ports let through, the same
// redirect is followed, so it is the rule that stops it.
TEST(ImageDownload, TheRuleJudgesTheConnectionsOfRedirectsToo) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer inside([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string target = inside.url("/internal/logo.png");
    HttpTestServer outside([&](const std::string&) { return HttpReply::redirect(target); });
    const auto allowing = [](std::vector<int> ports) {
        DownloadSettings settings;
        settings.connect_rule = [ports](const IpAddress& address) -> std::optional<std::string> {
            if (std::ranges::find(ports, address.port) != ports.end()) return std::nullopt;
            return refuse_local_addresses(address);
        };
        return settings;
    };

    const std::string first = outside.url("/redirects.png");
    const auto refused = load_image_source(first, std::nullopt, allowing({outside.port()}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), refusal(first, "127.0.0.1", "loopback"));
    EXPECT_EQ(outside.requests("/redirects.png"), 1);
    EXPECT_EQ(inside.requests("/internal/logo.png"), 0);

    const std::string again = outside.url("/redirects-again.png");
    const auto followed = load_image_source(again, std::nullopt, allowing({outside.port(), inside.port()}));
    EXPECT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(inside.requests("/internal/logo.png"), 1);
}

// The server holds its answers until the test lets them go: a load that did not
// wait for the transfer under way would have sent a request of its own by then.
// A link's document is not handed what a file's document fetched from this
// machine; a failure is shared while its transfer runs, and not kept after.
TEST(ImageDownload, LoadsOfOneUrlShareTheTransferUnderWayAsTheirRulesAllow) {
    const std::string png = read_file(fixtures / "quadrants.png");
    HttpTestServer server([&](const std::string& path) {
        return HttpReply::held(path == "/gone.png" ? HttpReply::status(404, "Not Found") : HttpReply::ok(png, "image/png"));
    });
    const std::string url = server.url("/together.png");
    const std::string gone = server.url("/gone.png");
    const auto load = [](const std::string& source, const DownloadSettings& settings = {}) {
        return std::async(std::launch::async, [source, settings] { return load_image_source(source, std::nullopt, settings); });
    };
    auto first = load(url);
    auto missing = load(gone);
    while (server.requests("/together.png") + server.requests("/gone.png") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = load(url);
    auto from_link = load(url, link_document());
    auto missing_again = load(gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for the later loads to ask
    EXPECT_EQ(server.requests("/together.png"), 1);
    EXPECT_EQ(server.requests("/gone.png"), 1);
    server.release();

    for (auto* picture : {&first, &second}) {
        const auto image = picture->get();
        ASSERT_TRUE(image.has_value()) << image.error();
        expect_quadrants(to_grey_bitmap(*image), colour_quadrants, 0);
    }
    EXPECT_EQ(from_link.get().error(), refusal(url, "127.0.0.1", "loopback"));
    const std::string not_found = "download " + gone + ": The requested URL returned error: 404";
    EXPECT_EQ(missing.get().error(), not_found);
    EXPECT_EQ(missing_again.get().error(), not_found);
    EXPECT_EQ(server.requests("/together.png"), 1);
    EXPECT_EQ(server.requests("/gone.png"), 1);
    EXPECT_EQ(load_image_source(gone, std::nullopt).error(), not_found);
    EXPECT_EQ(server.requests("/gone.png"), 2);
}

// A load given up stops its transfer: the server would otherwise hold it for
// ten minutes.
TEST(ImageDownload, ALoadGivenUpEndsItsTransfer) {
    HttpTestServer server([](const std::string&) { return HttpReply::stalled(); });
    const std::string url = server.url("/given-up.png");
    std::atomic<bool> give_up = false;
    DownloadSettings settings;
    settings.stall_timeout = std::chrono::seconds(600);
    settings.transfer_timeout = std::chrono::seconds(600);
    settings.cancelled = [&give_up] { return give_up.load(); };
    auto pending = std::async(std::launch::async, [&] { return load_image_source(url, std::nullopt, settings); });
    while (server.requests("/given-up.png") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    give_up = true;
    ASSERT_EQ(pending.wait_for(testing::LONG_WAIT), std::future_status::ready) << "the transfer ran on";
    EXPECT_EQ(pending.get().error(), "download " + url + ": cancelled");
}

// A transfer held for as long as its server lives, by a load that never gives
// up, and a second load of the same address waiting for it with `cancelled`
// as its own give-up question.
struct WaitingBehindATransfer {
    std::unique_ptr<HttpTestServer> server =
        std::make_unique<HttpTestServer>([](const std::string&) { return HttpReply::stalled(); });
    std::string url = server->url("/waited-for.png");
    DownloadSettings patient = [] {
        DownloadSettings s;
        s.stall_timeout = std::chrono::seconds(600);
        s.transfer_timeout = std::chrono::seconds(600);
        return s;
    }();
    std::future<DecodeResult> first;
    std::future<DecodeResult> second;

    explicit WaitingBehindATransfer(std::function<bool()> cancelled) {
        first = std::async(std::launch::async, [this] { return load_image_source(url, std::nullopt, patient); });
        while (server->requests("/waited-for.png") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        DownloadSettings waiting = patient;
        waiting.cancelled = std::move(cancelled);
        second = std::async(std::launch::async, [this, waiting] { return load_image_source(url, std::nullopt, waiting); });
        // It waits for the transfer under way rather than making its own.
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (image_download_cache().waiting_for(url) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stopping the server ends the stalled transfer.
    void end_transfer() {
        EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        server.reset();
        EXPECT_FALSE(first.get().has_value());
    }
};

// A load that waits for another's transfer gives up with its own cancel.
TEST(ImageDownload, ALoadWaitingForAnothersTransferGivesUpWithItsOwnCancel) {
    std::atomic<bool> give_up = false;
    WaitingBehindATransfer loads([&give_up] { return give_up.load(); });
    ASSERT_EQ(image_download_cache().waiting_for(loads.url), 1u);
    EXPECT_EQ(loads.server->requests("/waited-for.png"), 1);
    give_up = true;
    // It leaves as soon as it gives up, while the transfer it waited for runs on.
    ASSERT_EQ(loads.second.wait_for(testing::LONG_WAIT), std::future_status::ready) << "the wait ignored its cancel";
    EXPECT_EQ(loads.second.get().error(), "download " + loads.url + ": cancelled");
    EXPECT_EQ(image_download_cache().waiting_for(loads.url), 0u);
    loads.end_transfer();
}

// A give-up question that throws while its load waits leaves with the
// exception, and leaves nothing of itself in the transfer's list: the
// transfer asks that list whether anyone still wants it.
TEST(ImageDownload, ALoadWhoseCancelThrowsWhileItWaitsLeavesNothingBehind) {
    std::atomic<bool> host_gone = false;
    WaitingBehindATransfer loads([&host_gone]() -> bool {
        if (host_gone) throw std::runtime_error("the host went away");
        return false;
    });
    ASSERT_EQ(image_download_cache().waiting_for(loads.url), 1u);
    host_gone = true;
    ASSERT_EQ(loads.second.wait_for(testing::LONG_WAIT), std::future_status::ready);
    EXPECT_THROW((void)loads.second.get(), std::runtime_error);
    EXPECT_EQ(image_download_cache().waiting_for(loads.url), 0u);
    loads.end_transfer();
}

// ---------------------------------------------------------------- TLS

// Runs tests/helpers/tls_server.py with a self-signed certificate made by
// openssl; the server exits when its standard input closes.
class TlsServer {
public:
    explicit TlsServer(const fs::path& dir) {
        const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
        const std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                      key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make_cert.c_str()) != 0) return;
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string script = std::string(KELVANTO_SOURCE_DIR) + "/tests/helpers/tls_server.py";
        std::vector<std::string> args{"python3", script, cert, key};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        stdin_fd_ = to_child[1];
        if (rc != 0) {
            pid_ = -1;
            close(from_child[0]);
            return;
        }
        std::string line;
        char c;
        while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
        close(from_child[0]);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~TlsServer() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

TEST(ImageDownload, CertificateThatDoesNotVerifyFails) {
    TempDir dir;
    TlsServer server(dir.path());
    ASSERT_NE(server.port(), 0) << "the HTTPS test server did not start";
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/logo.png";
    const auto result = load_image_source(url, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "download " + url + ": SSL certificate problem: self-signed certificate");
    EXPECT_FALSE(image_download_cache().lookup(url).has_value());
}

}  // namespace
}  // namespace kelvanto
