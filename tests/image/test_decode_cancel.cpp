// A decode given up by its caller (DecodeControl::cancelled) stops as it goes,
// between rows, bands, reads or scans, with DECODE_CANCELLED, and gives its
// share of the budget back; one that is never given up decodes as it did.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gif_lib.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "image/image_decode.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/long_wait.hpp"
#include "support/picture_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;

using testing::as_bytes;
using testing::be32;
using testing::le16;
using testing::le32;

using testing::noise;

// ---------------------------------------------------------------- pictures

std::string photo(std::uint32_t w, std::uint32_t h) { return testing::photo_jpeg(w, h); }

// giflib's write callback: the UserData given to EGifOpen is the output string, and returning the
// full length tells giflib every byte was taken.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return length;
}

// Builds a single-frame GIF of w x h noise pixels, drawn from a 256-entry colour map at 8 bits per
// pixel and written one line at a time.
std::string gif(std::uint16_t w, std::uint16_t h) {
    std::string out;
    int error = 0;
    GifFileType* file = EGifOpen(&out, gif_write, &error);
    ColorMapObject* colours = GifMakeMapObject(256, nullptr);
    // Entry i has red and green both i and blue 0, so every noise byte names a distinct colour.
    for (int i = 0; i < 256; ++i) colours->Colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), 0};
    EGifPutScreenDesc(file, w, h, 8, 0, colours);
    EGifPutImageDesc(file, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> row(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The index y * w + x gives each pixel its own noise value; the widening to std::size_t
        // keeps w * h from overflowing 32 bits.
        for (std::uint32_t x = 0; x < w; ++x) row[x] = noise(std::size_t{y} * w + x);
        EGifPutLine(file, row.data(), w);
    }
    EGifCloseFile(file, &error);
    GifFreeMapObject(colours);
    return out;
}

// Lossy WebP of RGB noise at quality 90, with a stride of w * 3 bytes and no row padding.
std::string webp(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = noise(i);
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), 90, &encoded);
    std::string out(reinterpret_cast<const char*>(encoded), size);
    // The encoded bytes are copied into `out` first and only then is libwebp's buffer released.
    WebPFree(encoded);
    return out;
}

// Grey noise in LZW strips of 16 rows.
std::string tiff(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    return testing::tiff_written(path, w, h,
                                 {.compression = COMPRESSION_LZW,
                                  .rows_per_strip = 16,
                                  .sample = [w](std::uint32_t x, std::uint32_t y, unsigned) { return noise(std::size_t{y} * w + x); }});
}

std::string pgm(std::uint32_t w, std::uint32_t h) {
    // Binary PGM: a whitespace-separated header with maxval 255, then one byte per pixel.
    std::string out = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out += static_cast<char>(noise(i));
    return out;
}

std::string farbfeld(std::uint32_t w, std::uint32_t h) {
    // farbfeld's magic and big-endian width and height, followed by 8 bytes per pixel (four 16-bit
    // channels).
    std::string out = "farbfeld" + be32(w) + be32(h);
    for (std::size_t i = 0; i < std::size_t{w} * h * 8; ++i) out += static_cast<char>(noise(i));
    return out;
}

// DDS: BC1 blocks, or 32-bit pixels given by masks.
std::string dds(std::uint32_t w, std::uint32_t h, bool blocks) {
    // Magic, then the header: size 124, flags 0, height, width, 56 zero bytes (pitch, depth, mip
    // count, reserved), then the pixel format's own size of 32.
    std::string out = "DDS " + le32(124) + le32(0) + le32(h) + le32(w) + std::string(56, '\0') + le32(32);
    // Blocks: flag 0x4 and the four-character code, followed by 20 zero bytes for bit count and
    // masks. Pixels: flags 0x41, no code, 32 bits, then red, green, blue and alpha masks.
    out += blocks ? le32(0x4) + "DXT1" + std::string(20, '\0') : le32(0x41) + le32(0) + le32(32) + le32(0xFF0000) +
                                                                     le32(0xFF00) + le32(0xFF) + le32(0xFF000000);
    // The 20 zero bytes that bring the header to its declared 124.
    out += std::string(20, '\0');
    // BC1 stores 8 bytes per 4 x 4 block, half a byte per pixel, so 512 x 512 gives 131072 bytes;
    // the other form gives 4 bytes per pixel.
    const std::size_t data = blocks ? std::size_t{w} * h / 2 : std::size_t{w} * h * 4;
    for (std::size_t i = 0; i < data; ++i) out += static_cast<char>(noise(i));
    return out;
}

// An icon holding one 32-bit bitmap of 256 x 256 pixels.
std::string ico() {
    // Info header of 40 bytes: width 256 and height 512, because an icon's bitmap counts its
    // colour rows and its mask rows together; one plane at 32 bits.
    std::string dib = le32(40) + le32(256) + le32(512) + le16(1) + le16(32) + std::string(24, '\0');
    for (std::size_t i = 0; i < 256 * 256 * 4; ++i) dib += static_cast<char>(noise(i));
    // One bit per pixel gives 32 bytes per row, for 256 rows.
    dib += std::string(256 * 32, '\0');  // the mask
    // Icon directory (reserved, type 1, one image), then a 16-byte entry whose zero width and
    // height mean 256; the bitmap starts at 22, just past the 6-byte directory and that entry.
    return le16(0) + le16(1) + le16(1) + std::string(4, '\0') + le16(1) + le16(32) +
           le32(static_cast<std::uint32_t>(dib.size())) + le32(22) + dib;
}

// ---------------------------------------------------------------- the test

using Decode = std::function<std::variant<DecodeResult, GreyResult>(ImageBytes, const DecodeControl&)>;

// Asks the grey decoder for half the natural size, so the grey cases also go through the resize.
const GreySizing half_size = [](std::uint32_t w, std::uint32_t h) { return PixelSize{w / 2, h / 2}; };

// Both decoders are wrapped to one signature so a case can name either; the variant holds
// whichever result type was returned.
const Decode whole = [](ImageBytes bytes, const DecodeControl& control) { return decode_image_by_signature(bytes, control); };
const Decode grey = [](ImageBytes bytes, const DecodeControl& control) {
    return decode_grey_by_signature(bytes, half_size, control);
};

// The error of a decode, or "" when it gave a picture.
std::string error_of(const std::variant<DecodeResult, GreyResult>& result) {
    // DecodeResult and GreyResult both offer has_value() and error(), so a single generic lambda
    // handles either.
    return std::visit([](const auto& r) { return r.has_value() ? std::string() : r.error(); }, result);
}

// A decode that asks whether it is given up, on a thread of its own, until
// `give_up_at` questions have been asked: the decode then waits in that
// question until the test's thread gives it up.
class GivenUp {
public:
    // The callback captures `this`, so the object must stay in place until give_up() has collected
    // the result. The decode itself runs on its own thread, using copies of `decode`, `bytes` and
    // `control`.
    GivenUp(const Decode& decode, ImageBytes bytes, int give_up_at) : give_up_at_(give_up_at) {
        DecodeControl control;
        control.cancelled = [this] { return ask(); };
        result_ = std::async(std::launch::async, [decode, bytes, control] { return decode(bytes, control); });
    }
    // Gives the decode up once it has asked `give_up_at` times, and gives its result.
    std::variant<DecodeResult, GreyResult> give_up() {
        {
            std::unique_lock lock(mutex_);
            // If the count is never reached, the failure is recorded but given_up_ is still set,
            // so a decode parked in ask() is released instead of hanging.
            if (!changed_.wait_for(lock, testing::LONG_WAIT, [this] { return asked_ >= give_up_at_; }))
                ADD_FAILURE() << "the decode asked " << asked_ << " times, never " << give_up_at_;
            given_up_ = true;
        }
        // Notifying after the lock is released wakes ask() without it blocking again on the mutex.
        changed_.notify_all();
        // Blocks until the decode thread returns.
        return result_.get();
    }
    int asked() {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    bool ask() {
        std::unique_lock lock(mutex_);
        // The first give_up_at_ - 1 questions return false at once. The question that reaches the
        // count blocks, and every later one finds given_up_ already true.
        if (++asked_ < give_up_at_) return false;
        changed_.notify_all();
        changed_.wait_for(lock, testing::LONG_WAIT, [this] { return given_up_; });
        // Answers false only if LONG_WAIT runs out before give_up() is called.
        return given_up_;
    }
    const int give_up_at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    bool given_up_ = false;
    std::future<std::variant<DecodeResult, GreyResult>> result_;
};

TEST(DecodeCancel, ADecodeGivenUpHalfwayStopsAtItsNextQuestionAndGivesItsShareBack) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        // A reference to the global whole or grey, so no std::function is copied per case.
        const Decode& decode;
    } cases[] = {
        {"PNG", testing::noise_png(1024, 1024), whole},
        {"PNG made grey row by row", testing::noise_png(1024, 1024), grey},
        {"JPEG", photo(1024, 1024), whole},
        {"JPEG made grey row by row", photo(1024, 1024), grey},
        {"progressive JPEG", testing::jpeg_of(std::vector<std::uint8_t>(512 * 512, 0x40), 512, 512,
                                              {.space = JCS_GRAYSCALE, .progressive = true, .scans = {}}),
         whole},
        {"GIF", gif(512, 512), whole},
        {"WebP", webp(1024, 1024), whole},
        {"TIFF", tiff(dir.path() / "strips.tif", 512, 512), whole},
        {"OpenEXR", testing::noise_exr(dir.path() / "lines.exr", 1024, 1024), whole},
        {"PGM", pgm(1024, 1024), whole},
        {"farbfeld", farbfeld(512, 512), whole},
        {"DDS blocks", dds(512, 512, true), whole},
        {"DDS pixels", dds(512, 512, false), whole},
        {"ICO", ico(), whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageBytes bytes = as_bytes(c.bytes);
        // Never given up: the picture it gave before, asked about along the way.
        int asked = 0;
        DecodeControl counting;
        counting.cancelled = [&] {
            ++asked;
            return false;
        };
        // A default control with no cancel callback, used as the reference result.
        const auto plain = c.decode(bytes, {});
        ASSERT_EQ(error_of(plain), "");
        // Asking questions must not change the picture: the result is compared to the plain decode
        // as a whole.
        EXPECT_TRUE(c.decode(bytes, counting) == plain);
        // At least 6 questions puts the give-up point at the third question or later, strictly
        // inside the decode. For example, 40 questions means giving up at the 20th.
        EXPECT_GE(asked, 6);
        // Given up from another thread halfway through those questions.
        const std::uint64_t held = decode_budget().held();  // the share of the picture above
        GivenUp decode(c.decode, bytes, asked / 2);
        EXPECT_EQ(error_of(decode.give_up()), DECODE_CANCELLED);
        // Only the question answered true was asked; the decode returned without asking again.
        EXPECT_EQ(decode.asked(), asked / 2);  // nothing more was decoded to ask again
        EXPECT_EQ(decode_budget().held(), held);
    }
}

TEST(DecodeCancel, WebPDecodedInPiecesGivesWhatItGaveWhole) {
    // One large picture and one tiny, odd-sized picture, so pieces that fall on the edges are
    // covered too.
    for (const auto& [w, h] : {std::pair{1024u, 768u}, std::pair{3u, 5u}}) {
        const std::string bytes = webp(w, h);
        std::vector<std::uint8_t> expected(std::size_t{w} * h * 3);
        // libwebp decodes straight into the buffer with a stride of w * 3, giving the reference
        // pixels.
        ASSERT_NE(WebPDecodeRGBInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), expected.data(),
                                    expected.size(), static_cast<int>(w * 3)),
                  nullptr);
        const auto image = decode_image_by_signature(as_bytes(bytes));
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image->samples), expected);
        // Cut anywhere, it is refused, also where the pixels are all there.
        for (const std::size_t cut : {1, 2, 100}) {
            const auto result = decode_image_by_signature(as_bytes(std::string_view(bytes).substr(0, bytes.size() - cut)));
            ASSERT_FALSE(result.has_value()) << cut;
            EXPECT_EQ(result.error(), "WebP data is truncated");
        }
    }
}

}  // namespace
}  // namespace kelvanto
