/*
 * Builds JPEG test images in two ways. One uses libjpeg's compressor fed one row at a time from a
 * callback, which jpeg_of and photo_jpeg both go through. The other writes progressive streams
 * byte by byte, with scans libjpeg would refuse: markers are assembled with segment and be16, and
 * each scan is coded with BitWriter. Only zero coefficients are coded, so a scan's size depends on
 * the block count, not the pixels.
 */
#include "support/jpeg_fixture.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace kelvanto::testing {

std::string jpeg_of_rows(std::uint32_t width, std::uint32_t height, const JpegOptions& options,
                         const std::function<void(std::uint32_t y, std::uint8_t* row)>& fill_row) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows this buffer itself; it is copied into the result and freed
    // below.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.in_color_space = options.space;
    // 3 components for any space other than grey or CMYK; the count also sizes the row buffer
    // below.
    c.input_components = options.space == JCS_GRAYSCALE ? 1 : options.space == JCS_CMYK ? 4 : 3;
    // Defaults must come after the colour space is set, because libjpeg chooses them from it; the
    // settings below override them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, options.quality, TRUE);
    if (options.full_chroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (options.progressive) jpeg_simple_progression(&c);
    if (!options.scans.empty()) {
        // A script of its own replaces any progression set above. libjpeg keeps only the pointer,
        // which stays valid because options outlives this call.
        c.scan_info = options.scans.data();
        c.num_scans = static_cast<int>(options.scans.size());
    }
    c.arith_code = options.arithmetic ? TRUE : FALSE;
    c.restart_in_rows = static_cast<int>(options.restart_rows);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t{width} * static_cast<std::size_t>(c.input_components));
    while (c.next_scanline < height) {
        fill_row(c.next_scanline, row.data());
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::string jpeg_of(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                    const JpegOptions& options) {
    const std::size_t components = options.space == JCS_GRAYSCALE ? 1 : options.space == JCS_CMYK ? 4 : 3;
    const std::size_t row_samples = std::size_t{width} * components;
    return jpeg_of_rows(width, height, options, [&](std::uint32_t y, std::uint8_t* row) {
        // pixels must hold at least width x height x components samples; row y starts at y x
        // row_samples.
        std::copy_n(&pixels[y * row_samples], row_samples, row);
    });
}

namespace {

// Entropy-coded bits, most significant first, with a 0 stuffed after every
// 0xFF byte; the last byte is padded with 1 bits.
class BitWriter {
public:
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) flush();
        }
    }
    std::string finish() {
        if (filled_ > 0) put(0xFF, 8 - filled_);
        return std::move(out_);
    }

private:
    void flush() {
        out_ += static_cast<char>(byte_);
        if (byte_ == 0xFF) out_ += '\0';
        byte_ = 0;
        filled_ = 0;
    }
    std::string out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string segment(std::uint8_t marker, const std::string& body) {
    return std::string{'\xFF', static_cast<char>(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
}

}  // namespace

std::string progressive_runs_jpeg(std::uint16_t width, std::uint16_t height, const std::vector<ProgressiveScan>& scans) {
    std::string out = "\xFF\xD8";
    out += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));  // every quantizer 1
    // SOF2: 8-bit precision, height then width, one component numbered 1 with 1x1 sampling and
    // quantizer 0.
    out += segment(0xC2, std::string(1, '\x08') + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
    // DC table 0: difference category 0 only, code "0". AC table 0: the
    // end-of-band runs EOB0 to EOB14 (symbols 0x00 to 0xE0), 4-bit codes 0000 to 1110.
    std::string dc = std::string(1, '\x00') + std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0');
    // Class 1, table 0: no codes of 1 to 3 bits and fifteen of 4 bits, so the symbols appended
    // next get 0000 to 1110 in order.
    std::string ac = std::string(1, '\x10') + std::string(3, '\0') + std::string(1, '\x0F') + std::string(12, '\0');
    for (int r = 0; r < 15; ++r) ac += static_cast<char>(r << 4);
    out += segment(0xC4, dc + ac);
    // Each side is rounded up to whole 8-pixel blocks: 20 x 9 pixels give 3 x 2 = 6 blocks.
    const std::uint64_t blocks = ((std::uint64_t{width} + 7) / 8) * ((std::uint64_t{height} + 7) / 8);
    for (const ProgressiveScan& scan : scans) {
        out += segment(0xDA, std::string("\x01\x01\x00", 3) + static_cast<char>(scan.first) + static_cast<char>(scan.last) +
                                 static_cast<char>((scan.high << 4) | scan.low));
        BitWriter bits;
        if (scan.first == 0) {
            // A first DC scan codes each difference (category 0, code "0"); a
            // refinement sends one raw bit per block. Either way one 0 bit.
            for (std::uint64_t b = 0; b < blocks; ++b) bits.put(0, 1);
        } else {
            for (std::uint64_t left = blocks; left > 0;) {
                const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 32767));
                // EOBr covers 2^r to 2^(r+1) - 1 blocks, with r extra bits for the rest. 6 blocks
                // give r = 2, code 0010, then bits 10; 32767 gives r = 14 and 16383 in 14 bits.
                const int r = std::bit_width(run) - 1;
                bits.put(static_cast<std::uint32_t>(r), 4);
                bits.put(run - (1u << r), r);
                left -= run;
            }
        }
        out += bits.finish();
    }
    return out + "\xFF\xD9";
}

std::string refined_progressive_jpeg(std::uint16_t side, int refinements) {
    // The DC scan, then the AC band coarsest first, then one refinement per lower bit: refinements
    // = 2 gives AC (Ah, Al) of (0, 2), (2, 1), (1, 0).
    std::vector<ProgressiveScan> scans{{0, 0, 0, 0}, {1, 63, 0, refinements}};
    for (int low = refinements - 1; low >= 0; --low) scans.push_back({1, 63, low + 1, low});
    return progressive_runs_jpeg(side, side, scans);
}

std::string photo_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
    const JpegOptions options{.quality = quality, .full_chroma = false, .scans = {}};
    return jpeg_of_rows(width, height, options, [&](std::uint32_t y, std::uint8_t* row) {
        for (std::uint64_t x = 0; x < width; ++x) {
            // A dark disc and a light band over a diagonal gradient.
            const std::int64_t dx = static_cast<std::int64_t>(x) - width / 3, dy = static_cast<std::int64_t>(y) - height / 2;
            // The disc is centred at a third of the width and half the height, with a radius of a
            // quarter of the height.
            const bool disc = dx * dx + dy * dy < static_cast<std::int64_t>(height * height / 16);
            const bool band = x * 10 / width == 7;
            // shade is at most 159 + 94 = 253, so shade, 255 - shade and shade / 2 + 60 all fit in
            // a byte.
            const auto shade = static_cast<std::uint8_t>((x * 160 / width + std::uint64_t{y} * 95 / height));
            row[x * 3 + 0] = disc ? 20 : band ? 240 : shade;
            row[x * 3 + 1] = disc ? 30 : band ? 235 : static_cast<std::uint8_t>(255 - shade);
            row[x * 3 + 2] = disc ? 90 : band ? 200 : static_cast<std::uint8_t>(shade / 2 + 60);
        }
    });
}

}  // namespace kelvanto::testing
