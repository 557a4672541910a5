#include "render/picture_job.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "image/decode_budget.hpp"
#include "image/image_source.hpp"
#include "render/escpos.hpp"
#include "support/escpos_reader.hpp"
#include "support/temp_dir.hpp"
#include "template/parser.hpp"

namespace kelvanto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 400 x 300 grey picture (120,000 pixels) in `dir` as logo.pgm.
std::filesystem::path write_logo(testing::TempDir& dir) {
    std::vector<std::uint8_t> pixels(400 * 300);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    return dir.write("logo.pgm", testing::make_pgm(400, 300, pixels));
}

struct Printed {
    std::expected<Bytes, EncodeError> bytes;
    std::uint64_t decodes = 0;  // shares of the decode budget taken while it printed
};

Printed print(const std::string& body, const std::filesystem::path& base,
              std::uint64_t pixel_limit = JOB_DECODE_PIXEL_LIMIT) {
    EscPosEncoder enc;
    enc.metadata.page_width_mm = 80;  // 576 dots
    enc.image_base_dir = base;
    enc.decode_pixel_limit = pixel_limit;
    const auto blocks = parse_template(body);
    EXPECT_TRUE(blocks.has_value()) << body;
    const std::uint64_t before = decode_budget().served();
    auto bytes = encode_escpos(enc, blocks.value_or(Blocks{}));
    return Printed{std::move(bytes), decode_budget().served() - before};
}

std::vector<GreyBitmap> rasters(const Bytes& bytes) {
    std::vector<GreyBitmap> out;
    const auto receipt = testing::read_escpos(bytes);
    EXPECT_TRUE(receipt.has_value());
    if (!receipt) return out;
    for (const auto& item : receipt->items)
        if (const auto* raster = std::get_if<testing::PrintedRaster>(&item)) out.push_back(raster->bitmap);
    return out;
}

// A file is known by what it is, not by how its path is written: every line
// below names the same picture at 288 dots, which is decoded once.
TEST(PictureJob, OnePictureUnderManyNamesAndWidthsIsDecodedOncePerSize) {
    testing::TempDir dir;
    const auto logo = write_logo(dir);
    std::filesystem::create_directory(dir.path() / "sub");
    ASSERT_EQ(::link(logo.c_str(), (dir.path() / "alias.pgm").c_str()), 0);
    const std::string same_size = "@image logo.pgm width=50%\n"
                                  "@image ./logo.pgm width=50%\n"
                                  "@image ././sub/../logo.pgm width=50%\n"
                                  "@image " + logo.string() + " width=50%\n"
                                  "@image alias.pgm width=50%\n"
                                  "@image logo.pgm width=288\n";  // 50% of 576 dots
    const auto once = print(same_size, dir.path());
    ASSERT_TRUE(once.bytes.has_value());
    EXPECT_EQ(once.decodes, 1u);
    const auto printed = rasters(*once.bytes);
    ASSERT_EQ(printed.size(), 6u);
    for (const auto& raster : printed) EXPECT_EQ(raster, printed[0]);
    EXPECT_EQ(printed[0].width, 288u);
    // What a job of that picture alone prints.
    const auto alone = print("@image alias.pgm width=288\n", dir.path());
    EXPECT_EQ(rasters(alone.bytes.value()), std::vector<GreyBitmap>{printed[0]});

    // Another size is another decode, however it is asked for.
    const auto two = print(same_size + "@image ./logo.pgm width=96\n@image alias.pgm width=96\n", dir.path());
    ASSERT_TRUE(two.bytes.has_value());
    EXPECT_EQ(two.decodes, 2u);
    EXPECT_EQ(rasters(*two.bytes).back().width, 96u);
}

// The decodes of one job are bounded together: with room for three decodes of
// the picture, its fourth size is refused before it is decoded, and nothing
// prints. Sizes asked for again cost nothing, so the bound is crossed where a
// new size crosses it.
TEST(PictureJob, TheJobRefusesThePictureThatCrossesItsBound) {
    testing::TempDir dir;
    write_logo(dir);
    const std::uint64_t room = 3 * 120'000;
    const std::string three = "@image logo.pgm width=10\n@image ./logo.pgm width=20\n@image logo.pgm width=30\n"
                              "@image logo.pgm width=10\n@image logo.pgm width=20\n";
    const auto fits = print(three, dir.path(), room);
    ASSERT_TRUE(fits.bytes.has_value());
    EXPECT_EQ(fits.decodes, 3u);

    const auto crossing = print(three + "@image ./logo.pgm width=40\n@image logo.pgm width=10\n", dir.path(), room);
    ASSERT_FALSE(crossing.bytes.has_value());
    EXPECT_EQ(crossing.decodes, 3u);
    EXPECT_EQ(debug_string(crossing.bytes.error()),
              "Image(\"image ./logo.pgm: the pictures of this receipt need more than 360000 pixels decoded "
              "together; use smaller pictures, or fewer sizes of one picture\")");

    // Another picture counts against the same bound, refused at its header.
    std::vector<std::uint8_t> pixels(10 * 10, 0);
    dir.write("dot.pgm", testing::make_pgm(10, 10, pixels));
    const auto other = print(three + "@image dot.pgm\n", dir.path(), room + 99);
    ASSERT_FALSE(other.bytes.has_value());
    EXPECT_EQ(other.decodes, 3u);
    EXPECT_TRUE(debug_string(other.bytes.error()).starts_with("Image(\"image dot.pgm: the pictures of this receipt"));
    EXPECT_TRUE(print(three + "@image dot.pgm\n", dir.path(), room + 100).bytes.has_value());
}

// At the bound of a real job: two sizes of the largest grey picture the
// decoding limit allows fit; a third does not, nor does anything after them.
TEST(PictureJob, TwoSizesOfTheLargestPictureFitTheJobAndNoMore) {
    PictureJob job;
    const PixelSize largest{32768, 16384};  // 512 Mi grey pixels: the decoding limit
    EXPECT_TRUE(job.count("file a", largest, {1, 1}));
    EXPECT_TRUE(job.count("file a", largest, {2, 1}));
    EXPECT_TRUE(job.count("file a", largest, {1, 1}));  // counted before
    EXPECT_FALSE(job.count("file a", largest, {3, 2}));
    EXPECT_FALSE(job.count("file b", {1, 1}, {1, 1}));
    EXPECT_EQ(job.pixels(), JOB_DECODE_PIXEL_LIMIT);
    EXPECT_EQ(job_pixel_refusal(" https://example.com/a.png "),
              "decode https://example.com/a.png: the pictures of this receipt need more than 1024 megapixels "
              "decoded together; use smaller pictures, or fewer sizes of one picture");
}

// A size counted from one source and asked for again from a source of another
// size is another decode: counted again.
TEST(PictureJob, ASizeIsCountedAgainWhenItsSourceChanged) {
    PictureJob job;
    EXPECT_TRUE(job.count("file a", {200, 200}, {100, 100}));
    EXPECT_TRUE(job.count("file a", {200, 200}, {100, 100}));
    EXPECT_EQ(job.pixels(), 40'000u);
    EXPECT_TRUE(job.count("file a", {16000, 16000}, {100, 100}));
    EXPECT_EQ(job.pixels(), 40'000u + 256'000'000u);
    EXPECT_TRUE(job.fits({16000, 16000}));
    EXPECT_FALSE(job.fits({32768, 32768}));
}

// The print's way of counting: a decode is counted by the file it reads and the
// size its header tells, not by what the job learnt from the name before. Here
// a symbolic link is turned from a 20 x 20 picture to a 1000 x 1000 one after
// the job has looked at its name (as another process may, between the look and
// the open): every decode of the large one is counted as one, also at a size
// the job had counted for the small one, until the bound refuses the next.
TEST(PictureJob, ADecodeCountsWhatItReadsThroughALinkTurnedUnderIt) {
    testing::TempDir dir;
    const auto small = dir.write("small.pgm", testing::make_pgm(20, 20, std::vector<std::uint8_t>(400, 255)));
    const auto large = dir.write("large.pgm", testing::make_pgm(1000, 1000, std::vector<std::uint8_t>(1'000'000, 0)));
    const auto link = dir.path() / "logo.pgm";
    std::filesystem::create_symlink(small, link);
    const GreySizing ten = [](std::uint32_t, std::uint32_t) { return PixelSize{10, 10}; };
    PictureJob job(nullptr, 2'000'400);
    // A decode of the picture the name led to when the job looked at it.
    const std::string named = job_picture_identity("logo.pgm", dir.path());
    std::string read;
    const auto decode = [&] {
        JobDecode decoding{named, std::nullopt};
        DecodeControl control;
        job.count_as_read(control, ten, decoding);
        auto picture = load_grey_image_source("logo.pgm", dir.path(), ten, {}, control);
        read = decoding.identity;
        return picture;
    };
    ASSERT_TRUE(decode().has_value());
    EXPECT_EQ(read, named);
    EXPECT_EQ(job.pixels(), 400u);
    EXPECT_EQ(job.source_size(named), (PixelSize{20, 20}));

    std::filesystem::remove(link);
    std::filesystem::create_symlink(large, link);
    for (unsigned i = 1; i <= 2; ++i) {
        ASSERT_TRUE(decode().has_value()) << i;
        EXPECT_EQ(read, picture_identity(large.string(), std::nullopt));
        EXPECT_EQ(job.pixels(), 400u + i * 1'000'000u);
    }
    EXPECT_EQ(job.source_size(read), (PixelSize{1000, 1000}));
    EXPECT_EQ(job.source_size(named), (PixelSize{20, 20}));
    const auto refused = decode();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "image logo.pgm: " + job_pixel_limit_text(2'000'400));
    EXPECT_EQ(job.pixels(), 2'000'400u);
}

TEST(PictureJob, IdentityFollowsTheFileNotItsName) {
    testing::TempDir dir;
    const auto logo = write_logo(dir);
    const auto id = picture_identity("logo.pgm", dir.path());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(picture_identity("  ./logo.pgm ", dir.path()), id);
    EXPECT_EQ(picture_identity(logo.string(), std::nullopt), id);
    EXPECT_EQ(picture_identity("nothing-here.pgm", dir.path()), std::nullopt);
    EXPECT_EQ(picture_identity("ftp://host/a.png", dir.path()), std::nullopt);
    EXPECT_EQ(picture_identity(" http://host/a.png", dir.path()), "url http://host/a.png");
    // Rewritten, it is another picture.
    std::vector<std::uint8_t> pixels(20 * 20, 0);
    dir.write("logo.pgm", testing::make_pgm(20, 20, pixels));
    EXPECT_NE(picture_identity("logo.pgm", dir.path()), id);
}

}  // namespace
}  // namespace kelvanto
