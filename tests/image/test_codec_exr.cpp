// What OpenEXR's library builds from a well-formed header (its channel map,
// attribute values, copies of the header, offset tables) is counted in the
// decode's share before the library reads the header, or the file is refused
// at the header; ordinary files decode exactly as the library reads them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfMultiPartInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfStringAttribute.h>
#include <ImfTiledRgbaFile.h>

#include "image/codec_exr.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using testing::as_bytes;
using testing::le32;
using testing::TempDir;

// ---------------------------------------------------------------- headers made by hand

std::string attribute(std::string_view name, std::string_view type, std::string_view value) {
    return testing::exr_attribute(name, type, static_cast<std::uint32_t>(value.size()), value);
}

// A name of its own for each index: letters and digits, shortest first.
std::string name_of(std::size_t i) {
    static constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string name;
    do {
        name.insert(name.begin(), digits[i % digits.size()]);
        i /= digits.size();
    } while (i != 0);
    return name;
}

// What a picture's single header declares.
struct Declared {
    std::uint32_t width = 1, height = 1;
    std::uint8_t compression = 0;      // none
    std::size_t extra_channels = 0;    // half channels beside B, G and R
    std::string attributes = {};       // more attributes, after those every picture has
    std::string tiles = {};            // a tile description's 9 bytes: a tiled picture
};

// The file of `declared`: its header, then an offset table of zeros (the
// library rebuilds a table it finds empty, and finds no pixel).
std::string declared_picture(const Declared& declared) {
    std::string channels;
    std::vector<std::string> names{"B", "G", "R"};
    for (std::size_t i = 0; i < declared.extra_channels; ++i) names.push_back(std::string("Z").append(name_of(i)));
    for (const auto& name : names) channels += name + '\0' + le32(1) + std::string(4, '\0') + le32(1) + le32(1);
    channels += '\0';
    const std::string window = le32(0) + le32(0) + le32(declared.width - 1) + le32(declared.height - 1);
    std::string header = attribute("channels", "chlist", channels) +
                         attribute("compression", "compression", std::string(1, static_cast<char>(declared.compression))) +
                         attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
                         attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
                         attribute("pixelAspectRatio", "float", le32(0x3F800000)) +
                         attribute("screenWindowCenter", "v2f", std::string(8, '\0')) +
                         attribute("screenWindowWidth", "float", le32(0x3F800000));
    if (!declared.tiles.empty()) header += attribute("tiles", "tiledesc", declared.tiles);
    header += declared.attributes;
    std::string file = std::string("\x76\x2f\x31\x01", 4) + le32(declared.tiles.empty() ? 2 : 0x202) + header + '\0';
    const std::uint64_t blocks = declared.compression == 9 ? (declared.height + 255) / 256 : declared.height;
    return file + std::string(declared.tiles.empty() ? blocks * 8 : 2 * declared.height * 8 + 64, '\0');
}

// `count` attributes of a type the library does not know, each with no value.
std::string opaque_attributes(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += attribute(std::string("a").append(name_of(i)), "x", "");
    return out;
}

// A list of `count` empty strings.
std::string empty_strings(std::size_t count) {
    std::string value;
    value.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) value += le32(0);
    return attribute("names", "stringvector", value);
}

// A multi-part file of `count` headers of one attribute each, which the
// library reads whole before it looks at any.
std::string tiny_parts(std::size_t count) {
    std::string out = std::string("\x76\x2f\x31\x01", 4) + le32(0x1002);
    for (std::size_t i = 0; i < count; ++i) out += attribute(name_of(i), "x", "") + '\0';
    return out + '\0';
}

// A deep picture of 4 x 4 pixels of `samples` samples each, written by the library.
std::string deep_picture(const fs::path& path, unsigned samples) {
    constexpr int side = 4;
    Imf::Header header(side, side);
    header.setType(Imf::DEEPSCANLINE);
    header.compression() = Imf::ZIPS_COMPRESSION;
    for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    std::vector<unsigned> counts(side * side, samples);
    std::vector<float> values(side * side * samples, 0.5f);
    std::vector<float*> pixels(side * side);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = values.data() + i * samples;
    Imf::DeepFrameBuffer frame;
    frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, 4 * side));
    for (const char* c : {"R", "G", "B", "A"})
        frame.insert(c, Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data()), sizeof(float*),
                                       sizeof(float*) * side, sizeof(float)));
    {
        Imf::DeepScanLineOutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        file.writePixels(side);
    }
    return testing::file_text(path);
}

DecodeResult decode_with(DecodeBudget& budget, const std::string& bytes) {
    return decode_exr(as_bytes(bytes), DecodeRequest{.budget = &budget, .output_bytes = {}, .control = {}});
}

// ---------------------------------------------------------------- counted before the library reads

TEST(CodecExr, WhatAHeaderMakesTheLibraryBuildIsCountedBeforeItIsRead) {
    // Each header is small beside what the library would build from it. With
    // room for 24 MiB of decodes, each is refused at the header, having built
    // nothing; the share once counted only its pixels and line buffers (a few
    // MiB), and the library built the rest outside it.
    const std::string full = " MiB of memory to decode, more than the 24 MiB that pictures may use at once; use a smaller picture";
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // how it begins
        long library_mib;   // what the library built from it before (Release)
    } cases[] = {
        {"60,000 channels of a 1 x 1 picture", declared_picture({.extra_channels = 60'000}), "the picture needs ", 37},
        {"a list of a million empty strings", declared_picture({.attributes = empty_strings(1'000'000)}), "the picture needs ", 66},
        {"100,000 attributes of a type the library does not know",
         declared_picture({.attributes = opaque_attributes(100'000)}), "the picture needs ", 80},
        {"16 MiB of opaque bytes", declared_picture({.attributes = attribute("blob", "blob", std::string(16 << 20, 'x'))}),
         "the picture needs ", 32},
        // Every row of tiles of every level is a vector of its own.
        {"a ripmap of 1 x 262144 pixels in tiles of 1 x 1",
         declared_picture({.height = 262'144, .tiles = le32(1) + le32(1) + std::string(1, '\2')}), "the picture needs ", 30},
        // Each line's size and place in its block, beside the block's offset.
        {"1 x 1048576 pixels in blocks of 256 lines", declared_picture({.height = 1 << 20, .compression = 9}),
         "the picture needs ", 18},
        {"20,000 parts of one attribute each", tiny_parts(20'000), "the picture needs ", 80},
    };
    DecodeBudget budget(24u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 17'000'000u);
        const auto result = decode_with(budget, c.bytes);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_TRUE(result.error().ends_with(full)) << result.error();
        const long added = testing::child_peak_mib([&] { (void)decode_with(budget, c.bytes); });
        EXPECT_GE(added, 0);
        EXPECT_LT(added, 8) << "before, the library built about " << c.library_mib << " MiB";
        EXPECT_EQ(budget.held(), 0u);
    }
}

TEST(CodecExr, TheWalkOfALongHeaderStopsWhenTheDecodeIsGivenUp) {
    // 200,000 attributes: the walk asks as it goes (every 65536 steps), and
    // stops at the first ask that finds the decode given up.
    const std::string bytes = declared_picture({.attributes = opaque_attributes(200'000)});
    DecodeBudget budget(16u << 20);
    for (const bool give_up : {false, true}) {
        SCOPED_TRACE(give_up ? "given up" : "never given up");
        int asked = 0;
        const DecodeRequest request{.budget = &budget, .output_bytes = {}, .control = {.admit = {}, .cancelled = [&] {
                                                                              ++asked;
                                                                              return give_up;
                                                                          }}};
        const auto result = decode_exr(as_bytes(bytes), request);
        ASSERT_FALSE(result.has_value());
        if (give_up) {
            EXPECT_EQ(result.error(), DECODE_CANCELLED);
            EXPECT_EQ(asked, 1);
        } else {
            EXPECT_TRUE(result.error().starts_with("the picture needs ")) << result.error();
            EXPECT_GE(asked, 3);
        }
    }
}

TEST(CodecExr, HeadersPastWhatAnyPictureNeedsAreRefused) {
    // Every channel is walked on every line and decompressed whether shown or
    // not: a thousand of them made a 50 kB file of 1 x 1048576 pixels cost 2 s
    // before the first line was read. A deep picture's samples are known only
    // from its data (a million a pixel made a 311 kB file cost 630 MB).
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"65,537 channels", declared_picture({.extra_channels = 65'534}), "OpenEXR header names more than 65536 channels"},
        {"65,537 channels in two lists",
         declared_picture({.extra_channels = 30'000, .attributes = attribute("more", "chlist", [] {
                               std::string list;
                               for (std::size_t i = 0; i < 35'534; ++i)
                                   list += std::string("m").append(name_of(i)) + '\0' + le32(1) + std::string(12, '\0');
                               return list + '\0';
                           }())}),
         "OpenEXR header names more than 65536 channels"},
        {"1,000 channels of 1 x 1048576 pixels", declared_picture({.height = 1 << 20, .compression = 9, .extra_channels = 997}),
         "image of 1 x 1048576 pixels in 1000 channels exceeds the decoding limit of 536870912 bytes"},
        {"128 channels of 4096 x 1024 pixels", declared_picture({.width = 4096, .height = 1024, .compression = 9,
                                                                      .extra_channels = 125}),
         "image of 4096 x 1024 pixels in 128 channels exceeds the decoding limit of 536870912 bytes"},
        {"a deep picture", deep_picture(dir.path() / "deep.exr", 3), "OpenEXR deep pictures are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.bytes.size(), 2'000'000u);
        const auto result = decode_image_by_signature(as_bytes(c.bytes));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_LT(testing::child_peak_mib([&] { (void)decode_image_by_signature(as_bytes(c.bytes)); }), 8);
    }
}

// Resident memory by the bytes a decode holds. Under AddressSanitizer each
// block carries redzones and a freed block stays quarantined, so the many small
// blocks a header becomes (and the ones its lists outgrow) touch up to twice
// what they hold; under ThreadSanitizer the shadow of every byte touched stays
// resident, and tells nothing of what is held.
#if defined(__SANITIZE_ADDRESS__)
constexpr long RESIDENT_PER_HELD = 2;
#else
constexpr long RESIDENT_PER_HELD = 1;
#endif

TEST(CodecExr, ModesTheLibraryDoesNotKnowAreLeftForItToRefuse) {
    // The walk counts the tables of a tiled picture by its level and rounding
    // modes as bytes; the library refuses the modes it does not know.
    struct Case {
        const char* name;
        char mode;  // level mode in the low 4 bits, rounding mode in the high 4
        const char* error;
    } cases[] = {
        {"rounding mode 7", '\x70', "Invalid level rounding mode in image header."},
        {"level mode 9", '\x09', "Invalid level mode in image header."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            decode_image_by_signature(as_bytes(declared_picture({.height = 4, .tiles = le32(1) + le32(1) + c.mode})));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().ends_with(c.error)) << result.error();
    }
}

TEST(CodecExr, TheShareHoldsWhatTheLibraryBuilds) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "resident memory under ThreadSanitizer is mostly its shadow";
#endif
    // The same structures at sizes that fit: what the decode adds at its peak,
    // measured in a child, stays within the share it held (the share counted
    // for these a few MiB before, a tenth of what the library built).
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"20,000 channels", declared_picture({.extra_channels = 20'000})},
        {"300,000 empty strings", declared_picture({.attributes = empty_strings(300'000)})},
        {"30,000 attributes", declared_picture({.attributes = opaque_attributes(30'000)})},
        {"8 MiB of opaque bytes", declared_picture({.attributes = attribute("blob", "blob", std::string(8 << 20, 'x'))})},
        {"a ripmap of 1 x 131072 pixels in tiles of 1 x 1",
         declared_picture({.height = 131'072, .tiles = le32(1) + le32(1) + std::string(1, '\2')})},
        {"1 x 1048576 pixels in blocks of 256 lines", declared_picture({.height = 1 << 20, .compression = 9})},
        {"4,000 parts", tiny_parts(4'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeBudget budget(1u << 30);
        (void)decode_with(budget, c.bytes);
        const long share_mib = static_cast<long>(budget.peak() >> 20);
        EXPECT_GT(share_mib, 4);
        const long added = testing::child_peak_mib([&] { (void)decode_with(budget, c.bytes); });
        EXPECT_GE(added, 0);
        EXPECT_LE(added, share_mib * RESIDENT_PER_HELD) << "the share was " << share_mib << " MiB";
    }
}

// ---------------------------------------------------------------- ordinary files

// Pixels of a picture as the library's own reader gives them, as floats.
std::vector<float> read_by_library(const fs::path& path) {
    Imf::RgbaInputFile file(path.c_str(), 1);
    const Imath::Box2i window = file.dataWindow();
    const std::size_t w = static_cast<std::size_t>(window.max.x - window.min.x + 1);
    const std::size_t h = static_cast<std::size_t>(window.max.y - window.min.y + 1);
    std::vector<Imf::Rgba> pixels(w * h);
    file.setFrameBuffer(pixels.data() - window.min.x - window.min.y * static_cast<std::ptrdiff_t>(w), 1, w);
    file.readPixels(window.min.y, window.max.y);
    std::vector<float> out;
    for (const auto& p : pixels) out.insert(out.end(), {p.r, p.g, p.b, p.a});
    return out;
}

Imf::Rgba noise_pixel(std::size_t i) {
    return Imf::Rgba(testing::noise(i) / 255.0f, testing::noise(i + 7) / 255.0f, testing::noise(i + 13) / 64.0f,
                     testing::noise(i + 29) / 255.0f);
}

void write_scan_lines(const fs::path& path, const Imf::Header& header, Imf::RgbaChannels channels) {
    const Imath::Box2i window = header.dataWindow();
    const int w = window.max.x - window.min.x + 1, h = window.max.y - window.min.y + 1;
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise_pixel(i);
    Imf::RgbaOutputFile file(path.c_str(), header, channels);
    file.setFrameBuffer(pixels.data() - window.min.x - static_cast<std::ptrdiff_t>(window.min.y) * w, 1, w);
    file.writePixels(h);
}

void write_tiles(const fs::path& path, int w, int h, Imf::LevelMode mode, Imf::LevelRoundingMode rounding) {
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise_pixel(i);
    Imf::TiledRgbaOutputFile file(path.c_str(), w, h, 16, 8, mode, rounding);
    file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(w));
    for (int ly = 0; ly < file.numYLevels(); ++ly)
        for (int lx = 0; lx < file.numXLevels(); ++lx) {
            if (mode == Imf::MIPMAP_LEVELS && lx != ly) continue;
            file.writeTiles(0, file.numXTiles(lx) - 1, 0, file.numYTiles(ly) - 1, lx, ly);
        }
}

// RGBA and a depth, beside `extra` named channels of another layer, all of
// 32-bit floats, each with its own samples.
void write_extra_channels(const fs::path& path, int w, int h, int extra) {
    Imf::Header header(w, h);
    header.compression() = Imf::ZIP_COMPRESSION;
    std::vector<std::string> names{"R", "G", "B", "A", "Z"};
    for (int i = 0; i < extra; ++i) names.push_back("aov.c" + std::to_string(i));
    for (const auto& name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    std::vector<std::vector<float>> planes(names.size());
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < names.size(); ++c) {
        planes[c].resize(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < planes[c].size(); ++i) planes[c][i] = testing::noise(i * 3 + c) / 255.0f;
        frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[c].data()), sizeof(float),
                                          sizeof(float) * static_cast<std::size_t>(w)));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(h);
}

// Two parts, a stereo pair, the first of which is shown.
void write_two_parts(const fs::path& path, int w, int h) {
    std::vector<Imf::Header> headers;
    for (const char* view : {"left", "right"}) {
        Imf::Header header(w, h);
        header.setName(view);
        header.setType(Imf::SCANLINEIMAGE);
        for (const char* c : {"R", "G", "B", "A"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        header.insert("view", Imf::StringAttribute(view));
        headers.push_back(header);
    }
    Imf::MultiPartOutputFile file(path.c_str(), headers.data(), 2);
    for (int part = 0; part < 2; ++part) {
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise_pixel(i * (part + 1));
        Imf::OutputPart out(file, part);
        Imf::FrameBuffer frame;
        char* base = reinterpret_cast<char*>(pixels.data());
        const std::size_t row = sizeof(Imf::Rgba) * static_cast<std::size_t>(w);
        frame.insert("R", Imf::Slice(Imf::HALF, base, sizeof(Imf::Rgba), row));
        frame.insert("G", Imf::Slice(Imf::HALF, base + 2, sizeof(Imf::Rgba), row));
        frame.insert("B", Imf::Slice(Imf::HALF, base + 4, sizeof(Imf::Rgba), row));
        frame.insert("A", Imf::Slice(Imf::HALF, base + 6, sizeof(Imf::Rgba), row));
        out.setFrameBuffer(frame);
        out.writePixels(h);
    }
}

TEST(CodecExr, OrdinaryFilesDecodeAsTheLibraryReadsThem) {
    TempDir dir;
    std::vector<std::pair<std::string, fs::path>> files;
    auto add = [&](std::string name, const std::string& file) {
        files.emplace_back(std::move(name), dir.path() / file);
        return dir.path() / file;
    };
    for (const auto compression : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
                                   Imf::PIZ_COMPRESSION, Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION,
                                   Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION}) {
        Imf::Header header(68, 46);
        header.compression() = compression;
        const std::string number = std::to_string(compression);
        write_scan_lines(add(std::string("RGBA, compression ").append(number), std::string("c").append(number).append(".exr")),
                         header, Imf::WRITE_RGBA);
    }
    {
        Imf::Header header(68, 46);
        write_scan_lines(add("luminance and chroma", "yc.exr"), header, Imf::WRITE_YCA);
        write_scan_lines(add("luminance", "y.exr"), header, Imf::WRITE_Y);
        Imf::Header away(Imath::Box2i(Imath::V2i(-40, -30), Imath::V2i(60, 50)),
                         Imath::Box2i(Imath::V2i(-1000, 1000), Imath::V2i(30, 1040)));
        write_scan_lines(add("a data window away from the origin", "away.exr"), away, Imf::WRITE_RGB);
    }
    write_tiles(add("tiles", "tiles.exr"), 68, 46, Imf::ONE_LEVEL, Imf::ROUND_DOWN);
    write_tiles(add("mipmap", "mipmap.exr"), 68, 46, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN);
    write_tiles(add("ripmap rounded up", "ripmap.exr"), 68, 46, Imf::RIPMAP_LEVELS, Imf::ROUND_UP);
    write_extra_channels(add("RGBA, depth and 200 more channels", "aov.exr"), 68, 46, 200);
    write_two_parts(add("two parts", "parts.exr"), 68, 46);
    for (const char* seed : {"piz.exr", "tiled.exr", "yca.exr"})
        files.emplace_back(seed, fs::path(KELVANTO_SOURCE_DIR) / "fuzz/corpus/image" / seed);

    for (const auto& [name, path] : files) {
        SCOPED_TRACE(name);
        const auto image = load_image_source(path.string(), std::nullopt);
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(std::get<std::vector<float>>(image->samples), read_by_library(path));
    }
}

}  // namespace
}  // namespace kelvanto
