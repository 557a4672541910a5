#include "image/grey_bitmap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/codec_jpeg.hpp"
#include "image/codec_png.hpp"
#include "image/image_decode.hpp"
#include "support/jpeg_fixture.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

const fs::path fixtures = fs::path(KELVANTO_SOURCE_DIR) / "tests/fixtures/images";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ImageBytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

GreySizing fixed(std::uint32_t width, std::uint32_t height) {
    return [=](std::uint32_t, std::uint32_t) { return PixelSize{width, height}; };
}

// The grey value as printing has always defined it: each channel composited onto
// white by the alpha, the Rec. 709 luminance, rounded half away from zero.
template <typename Sample>
int reference_grey(const Sample* p, unsigned channels, float max) {
    auto unit = [&](Sample v) { return static_cast<float>(v) / max; };
    const bool has_alpha = channels == 2 || channels == 4;
    const float alpha = has_alpha ? unit(p[channels - 1]) : 1.0f;
    auto on_paper = [&](Sample v) { return unit(v) * alpha + (1.0f - alpha); };
    const float y = channels >= 3 ? 0.2126f * on_paper(p[0]) + 0.7152f * on_paper(p[1]) + 0.0722f * on_paper(p[2])
                                  : on_paper(p[0]);
    return static_cast<int>(std::clamp(std::lround(y * 255.0f), 0L, 255L));
}

TEST(GreyBitmap, EveryColourOfEightBitsGivesTheRoundedLuminance) {
    // All 16.7 million colours, one blue value per picture.
    std::size_t mismatches = 0;
    DecodedImage image{256, 256, 3, std::vector<std::uint8_t>(256 * 256 * 3), {}};
    auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
    for (unsigned blue = 0; blue < 256; ++blue) {
        for (unsigned i = 0; i < 256 * 256; ++i) {
            samples[i * 3] = static_cast<std::uint8_t>(i % 256);
            samples[i * 3 + 1] = static_cast<std::uint8_t>(i / 256);
            samples[i * 3 + 2] = static_cast<std::uint8_t>(blue);
        }
        const GreyBitmap grey = to_grey_bitmap(image);
        for (unsigned i = 0; i < 256 * 256; ++i)
            mismatches += grey.pixels[i] != reference_grey(&samples[i * 3], 3, 255.0f);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(GreyBitmap, TranslucentAndWideSamplesGiveTheRoundedLuminance) {
    std::size_t mismatches = 0;
    // Grey with alpha and RGBA, every alpha over a spread of colours.
    DecodedImage ga{256, 256, 2, std::vector<std::uint8_t>(256 * 256 * 2), {}};
    DecodedImage rgba{256, 256, 4, std::vector<std::uint8_t>(256 * 256 * 4), {}};
    auto& g = std::get<std::vector<std::uint8_t>>(ga.samples);
    auto& c = std::get<std::vector<std::uint8_t>>(rgba.samples);
    for (unsigned i = 0; i < 256 * 256; ++i) {
        g[i * 2] = static_cast<std::uint8_t>(i % 256);
        g[i * 2 + 1] = static_cast<std::uint8_t>(i / 256);
        c[i * 4] = static_cast<std::uint8_t>(i * 7);
        c[i * 4 + 1] = static_cast<std::uint8_t>(i % 256);
        c[i * 4 + 2] = static_cast<std::uint8_t>(i * 13 + 5);
        c[i * 4 + 3] = static_cast<std::uint8_t>(i / 256);
    }
    const GreyBitmap ga_grey = to_grey_bitmap(ga), rgba_grey = to_grey_bitmap(rgba);
    for (unsigned i = 0; i < 256 * 256; ++i) {
        mismatches += ga_grey.pixels[i] != reference_grey(&g[i * 2], 2, 255.0f);
        mismatches += rgba_grey.pixels[i] != reference_grey(&c[i * 4], 4, 255.0f);
    }
    // Every 16-bit grey value.
    DecodedImage wide{256, 256, 1, std::vector<std::uint16_t>(256 * 256), {}};
    auto& w = std::get<std::vector<std::uint16_t>>(wide.samples);
    for (unsigned i = 0; i < 256 * 256; ++i) w[i] = static_cast<std::uint16_t>(i);
    const GreyBitmap wide_grey = to_grey_bitmap(wide);
    for (unsigned i = 0; i < 256 * 256; ++i) mismatches += wide_grey.pixels[i] != reference_grey(&w[i], 1, 65535.0f);
    EXPECT_EQ(mismatches, 0u);
}

// Decoding straight to a size gives what the full-size picture, made grey and
// resized, gives: for every format, at its own size and smaller. A JPEG is only
// asked for sizes that no reduced scale covers (8 x 8 halves to 4 x 4), so it is
// decoded at its own size too.
TEST(GreyRows, DecodingStraightToASizeGivesTheFullSizePath) {
    struct Case {
        const char* file;
        std::vector<PixelSize> sizes;
    };
    const std::vector<PixelSize> any{{8, 8}, {5, 7}, {3, 2}, {1, 1}};
    const std::vector<PixelSize> unreduced{{8, 8}, {5, 7}, {7, 5}};
    const Case cases[] = {
        {"quadrants.png", any},          {"quadrants16.png", any},   {"quadrants-interlaced.png", any},
        {"logo-transparent.png", any},   {"quadrants.jpg", unreduced}, {"quadrants-progressive.jpg", unreduced},
        {"quadrants.gif", any},          {"quadrants.webp", any},    {"quadrants.bmp", any},
        {"quadrants.tif", any},          {"quadrants.ppm", any},     {"quadrants.hdr", any},
        {"quadrants-dxt5.dds", any},     {"quadrants.ico", any},     {"bilevel.pbm", any},
    };
    for (const auto& c : cases) {
        const std::string bytes = read_file(fixtures / c.file);
        const std::string_view extension = *image_file_extension(c.file);
        const auto full = decode_image_by_extension(extension, as_bytes(bytes));
        ASSERT_TRUE(full.has_value()) << c.file << ": " << full.error();
        const GreyBitmap grey = to_grey_bitmap(*full);
        for (const PixelSize size : c.sizes) {
            const auto got = decode_grey_by_extension(extension, as_bytes(bytes), fixed(size.width, size.height));
            ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error();
            EXPECT_EQ(*got, resize_nearest(grey, size.width, size.height)) << c.file << " at " << size.width << " x " << size.height;
            EXPECT_EQ(decode_grey_by_signature(as_bytes(bytes), fixed(size.width, size.height)), got) << c.file;
        }
    }
}

TEST(GreyRows, EverySizeGivesTheNearestNeighbourResize) {
    // Shrunk by odd ratios, kept, enlarged, and very tall or wide: each the
    // resize of the full-size grey picture, pixel for pixel.
    struct Size {
        std::uint32_t sw, sh, tw, th;
    } sizes[] = {{7, 13, 3, 5}, {13, 7, 13, 7}, {5, 5, 9, 11}, {1, 1000, 1, 3}, {1000, 3, 10, 1}, {31, 977, 30, 601}};
    for (const auto& z : sizes) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " + std::to_string(z.tw) + "x" + std::to_string(z.th));
        std::vector<std::uint8_t> samples(std::size_t{z.sw} * z.sh);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37 % 251);
        const DecodedImage image{z.sw, z.sh, 1, samples, {}};
        EXPECT_EQ(grey_at_size(image, fixed(z.tw, z.th)), resize_nearest(to_grey_bitmap(image), z.tw, z.th));
    }
}

TEST(GreyRows, ATallSourceCostsOnlyItsTarget) {
    // Which source rows land in the target is worked out, not tabled: four
    // billion source rows once meant a 16 GB table.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    GreyRows rows({1, 4'000'000'000u}, {1, 4});
    std::vector<std::uint32_t> wanted;
    for (const std::uint32_t y : {0u, 499'999'999u, 500'000'000u, 1'500'000'000u, 2'500'000'000u, 3'500'000'000u, 3'999'999'999u})
        if (rows.wants(y)) wanted.push_back(y);
    EXPECT_EQ(wanted, (std::vector<std::uint32_t>{500'000'000u, 1'500'000'000u, 2'500'000'000u, 3'500'000'000u}));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

TEST(GreyRows, ErrorsAreTheDecodersOwn) {
    const std::string png = read_file(fixtures / "quadrants.png");
    const std::string truncated = png.substr(0, png.size() - 30);
    const auto full = decode_png(as_bytes(truncated));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(decode_png_grey(as_bytes(truncated), fixed(4, 4)), std::unexpected(full.error()));
    const std::string jpeg = read_file(fixtures / "quadrants.jpg");
    EXPECT_EQ(decode_grey_by_extension("png", as_bytes(jpeg), fixed(4, 4)), std::unexpected(std::string("the content is not a PNG image")));
    EXPECT_EQ(decode_grey_by_signature(as_bytes("not a picture"), fixed(4, 4)),
              std::unexpected(std::string("the image format could not be determined")));
}

// A JPEG larger than its target is decoded at a reduced scale, which averages
// each block's pixels where sampling the full-size picture picks single ones:
// the two differ by that filter alone.
TEST(JpegGrey, LargePictureDiffersFromTheFullSizePathOnlyByTheScalingFilter) {
    const std::string jpeg = testing::photo_jpeg(2400, 1800);
    const auto full = decode_jpeg(as_bytes(jpeg));
    ASSERT_TRUE(full.has_value()) << full.error();
    for (const PixelSize target : {PixelSize{576, 432}, PixelSize{288, 216}, PixelSize{1000, 750}}) {
        const GreyBitmap expected = resize_nearest(to_grey_bitmap(*full), target.width, target.height);
        const auto got = decode_jpeg_grey(as_bytes(jpeg), fixed(target.width, target.height));
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_EQ(got->width, target.width);
        ASSERT_EQ(got->height, target.height);
        double total = 0;
        std::size_t far = 0;
        for (std::size_t i = 0; i < got->pixels.size(); ++i) {
            const int d = std::abs(int{got->pixels[i]} - int{expected.pixels[i]});
            total += d;
            far += d > 24;
        }
        const double mean = total / static_cast<double>(got->pixels.size());
        EXPECT_LT(mean, 2.0) << target.width;
        EXPECT_LT(static_cast<double>(far) / static_cast<double>(got->pixels.size()), 0.01) << target.width;
    }
}

TEST(JpegGrey, PictureNoLargerThanItsTargetIsTheFullSizePathExactly) {
    const std::string jpeg = testing::photo_jpeg(300, 200);
    const auto full = decode_jpeg(as_bytes(jpeg));
    ASSERT_TRUE(full.has_value()) << full.error();
    const GreyBitmap grey = to_grey_bitmap(*full);
    EXPECT_EQ(decode_jpeg_grey(as_bytes(jpeg), fixed(300, 200)), grey);
    // Half the width is 150 dots: no reduced scale covers 200, so the picture is
    // decoded whole and only sampled.
    EXPECT_EQ(decode_jpeg_grey(as_bytes(jpeg), fixed(200, 133)), resize_nearest(grey, 200, 133));
}

}  // namespace
}  // namespace kelvanto
