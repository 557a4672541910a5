/*
 * Builds picture files whose decoded size far outweighs their bytes. Most are put together byte by
 * byte from the endian helpers at the top. PNG chunks go through png_chunk and zlib. Each
 * hand-made TIFF passes through tiff_of_entries, which tiff_of_jpeg_strips reaches by way of
 * tiff_of_jpeg_data. The OpenEXR and libtiff writers instead write a real file at a given path,
 * close it, and hand back its bytes as read from disk.
 */
#include "support/picture_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <ImfRgbaFile.h>
#include <tiffio.h>
#include <zlib.h>

#include "support/jpeg_fixture.hpp"

namespace kelvanto::testing {

// Keeps the low 16 bits, low byte first: 0x1234 gives the bytes 0x34, 0x12, and any higher bits
// are dropped.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Every row is the same, so one row is built and repeated height times. It opens with two bytes of
// 2 and the width, high byte first. Then, for each component, come runs: a byte of 128 plus a
// count of at most 127, then the one value. A width of 300 takes runs of 127, 127 and 46, so 6
// bytes a component and 28 a row.
std::string radiance_runs(std::uint32_t width, std::uint32_t height) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    std::string row = {2, 2, static_cast<char>(width >> 8), static_cast<char>(width & 0xFF)};
    for (int component = 0; component < 4; ++component)
        for (std::uint32_t x = 0; x < width; x += 127)
            row += {static_cast<char>(128 + std::min<std::uint32_t>(127, width - x)), component == 3 ? '\x80' : '\x40'};
    out.reserve(out.size() + row.size() * height);
    for (std::uint32_t y = 0; y < height; ++y) out += row;
    return out;
}

// An 18-byte header, then packets that each repeat one 4-byte pixel; the packet byte is 0x80 plus
// the count less one. 300 pixels take packets of 128, 128 and 44, so 15 bytes.
std::string tga_runs(std::uint16_t width, std::uint16_t height) {
    std::string out = std::string("\0\0\x0a", 3) + std::string(9, '\0') + le16(width) + le16(height) + "\x20\x28";
    // Counted in 64 bits because two uint16 values multiply as int, which 65,535 x 65,535 would
    // overflow.
    for (std::uint64_t left = std::uint64_t{width} * height; left > 0; left -= std::min<std::uint64_t>(left, 128))
        out += {static_cast<char>(0x80 + std::min<std::uint64_t>(left, 128) - 1), '\x60', '\x60', '\x60', '\xFF'};
    return out;
}

std::string gif_screen(std::uint16_t width, std::uint16_t height) {
    // A global table of two colours; the frame's LZW data is a clear code, the
    // index 1 and the end code, 2 bits each.
    return "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0\0\0\0\xFF\xFF\xFF", 9) + "," + le16(0) + le16(0) +
           le16(1) + le16(1) + std::string("\0\x02\x02\x4C\x01\0;", 7);
}

std::uint8_t noise(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

namespace {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The CRC covers the type and the data but not the length, and the length counts only the data.
std::string png_chunk(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// Each row opens with its filter byte, so the raw stream is (width + 1) x height bytes before
// deflating.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
    std::string raw;
    raw.reserve((std::size_t{width} + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';  // filter: none
        for (std::uint32_t x = 0; x < width; ++x) raw += static_cast<char>(noise(std::size_t{y} * width + x));
    }
    // compressBound is the most deflate can need, so one compress2 call at the fastest level
    // suffices, and the buffer is then cut to what it wrote.
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1);
    z.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5)) + png_chunk("IDAT", z) +
           png_chunk("IEND", "");
}

std::string noise_exr(const std::filesystem::path& path, int width, int height) {
    {
        // The scope ends before the file is read back, so the OpenEXR writer's destructor has
        // finished the file by then.
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = Imf::Rgba(noise(i) / 255.0f, 0.5f, 0.25f, 1.0f);
        Imf::RgbaOutputFile file(path.c_str(), width, height, Imf::WRITE_RGBA);
        // Strides are counted in pixels: the next pixel is one Rgba on, and the next row is width
        // on.
        file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    }
    return file_bytes(path);
}

std::string tiff_written(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                         const TiffWriting& writing) {
    {
        // The handle lives in an inner scope, so TIFFClose has written the directory before
        // file_bytes reads the file.
        const std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, writing.samples);
        TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, writing.planes_apart ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, writing.photometric);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, writing.compression);
        if (writing.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // Each plane holds one channel when they stand apart, else all of them.
        const unsigned planes = writing.planes_apart ? writing.samples : 1, n = writing.samples / planes;
        constexpr std::uint32_t side = 16;
        if (writing.rows_per_strip != 0) {
            TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, writing.rows_per_strip);
        } else {
            TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, side);
            TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, side);
        }
        for (unsigned plane = 0; plane < planes; ++plane) {
            // Maps a sample within the plane to its channel. With 3 samples apart, planes is 3 and
            // n is 1, so c is 0 and the channel is the plane. With them together, planes is 1 and
            // n is 3, so the channel is c.
            auto sample = [&](std::uint32_t x, std::uint32_t y, std::size_t c) {
                return writing.sample(x, y, plane + static_cast<unsigned>(c));
            };
            if (writing.rows_per_strip != 0) {
                std::vector<std::uint8_t> row(std::size_t{width} * n);
                for (std::uint32_t y = 0; y < height; ++y) {
                    for (std::size_t i = 0; i < row.size(); ++i) row[i] = sample(static_cast<std::uint32_t>(i / n), y, i % n);
                    TIFFWriteScanline(tif.get(), row.data(), y, static_cast<std::uint16_t>(plane));
                }
                continue;
            }
            std::vector<std::uint8_t> tile(side * side * n);
            // Tiles cover the picture in whole 16 x 16 steps, so at the right and bottom edges
            // `sample` is asked for pixels past it. A width of 20 gives tiles at x 0 and 16, and
            // the second reaches x 31.
            for (std::uint32_t ty = 0; ty < height; ty += side)
                for (std::uint32_t tx = 0; tx < width; tx += side) {
                    for (std::size_t i = 0; i < tile.size(); ++i) {
                        const auto at = static_cast<std::uint32_t>(i / n);
                        tile[i] = sample(tx + at % side, ty + at / side, i % n);
                    }
                    TIFFWriteTile(tif.get(), tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
                }
        }
    }
    return file_bytes(path);
}

std::string exr_attribute(std::string_view name, std::string_view type, std::uint32_t declared_size, std::string_view value) {
    return std::string(name) + '\0' + std::string(type) + '\0' + le32(declared_size) + std::string(value);
}

std::string exr_header_of(std::string_view attributes) {
    return std::string("\x76\x2f\x31\x01", 4) + le32(2) + std::string(attributes) + '\0';
}

std::string exr_hiding_in_channel_list(std::string_view hidden) {
    const std::string value = '\0' + std::string(hidden);
    return exr_header_of(exr_attribute("channels", "chlist", static_cast<std::uint32_t>(value.size()), value));
}

TiffEntry tiff_long(std::uint16_t tag, std::uint32_t value) { return {tag, 4, 1, le32(value), 0}; }
TiffEntry tiff_short(std::uint16_t tag, std::uint16_t value) { return {tag, 3, 1, le16(value), 0}; }
TiffEntry tiff_shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    std::string bytes;
    for (const std::uint16_t v : values) bytes += le16(v);
    return {tag, 3, static_cast<std::uint32_t>(values.size()), bytes, 0};
}
TiffEntry tiff_longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    std::string bytes;
    for (const std::uint32_t v : values) bytes += le32(v);
    return {tag, 4, static_cast<std::uint32_t>(values.size()), bytes, 0};
}

std::string tiff_of_entries(std::string_view data, std::vector<TiffEntry> entries) {
    // The directory's offset is left 0 here and patched once the out-of-line values are placed;
    // `data` starts at byte 8.
    std::string out = std::string("II*\0", 4) + le32(0) + std::string(data);
    // Sorted by tag, as TIFF directories need; entries with the same tag keep no set order between
    // them.
    std::ranges::sort(entries, {}, &TiffEntry::tag);
    // A value of more than 4 bytes stands apart, on a word boundary, where its entry points.
    std::vector<std::string> fields;
    for (const TiffEntry& e : entries) {
        if (e.at != 0) {
            fields.push_back(le32(e.at));
            continue;
        }
        if (e.value.size() <= 4) {
            fields.push_back(e.value + std::string(4 - e.value.size(), '\0'));
            continue;
        }
        // Values go after `data` at even offsets. With 5 bytes of data the file is 13 long, so a
        // 6-byte value is padded to 14 and stands at 14 to 19, and the directory then starts at
        // 20.
        if (out.size() % 2 != 0) out += '\0';
        fields.push_back(le32(static_cast<std::uint32_t>(out.size())));
        out += e.value;
    }
    if (out.size() % 2 != 0) out += '\0';
    out.replace(4, 4, le32(static_cast<std::uint32_t>(out.size())));
    out += le16(static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += le16(entries[i].tag) + le16(entries[i].type) + le32(entries[i].count) + fields[i];
    return out + le32(0);
}

std::string tiff_of_jpeg_data(const JpegStrips& layout) {
    const auto count = static_cast<std::uint32_t>(layout.strips.size());
    std::vector<std::uint32_t> offsets, sizes;
    for (const auto& [offset, size] : layout.strips) {
        // Offsets into data move on by the 8 header bytes that come before it.
        offsets.push_back(8 + offset);
        sizes.push_back(size);
    }
    const std::uint32_t height = layout.height != 0 ? layout.height : layout.rows_per_strip * count;
    std::vector<TiffEntry> entries = {
        tiff_long(256, layout.width), tiff_long(257, height),
        tiff_shorts(258, std::vector<std::uint16_t>(layout.samples, 8)),
        tiff_short(259, layout.old_style ? 6 : 7), tiff_short(262, layout.photometric), tiff_longs(273, offsets),
        tiff_short(277, layout.samples), tiff_long(278, layout.rows_per_strip), tiff_longs(279, sizes),
        tiff_short(284, layout.planar),
    };
    if (layout.old_style) entries.insert(entries.end(), {tiff_long(513, offsets[0]), tiff_long(514, sizes[0])});
    return tiff_of_entries(layout.data, std::move(entries));
}

std::string tiff_of_jpeg_strips(std::uint16_t width, std::uint16_t rows_per_strip, const std::vector<std::string>& strips,
                                bool old_style) {
    JpegStrips layout{.width = width, .rows_per_strip = rows_per_strip, .old_style = old_style, .data = {}, .strips = {}};
    for (const std::string& strip : strips) {
        // Strips of 100 and 50 bytes are recorded as (0, 100) and (100, 50), and stand at file
        // offsets 8 and 108.
        layout.strips.emplace_back(static_cast<std::uint32_t>(layout.data.size()), static_cast<std::uint32_t>(strip.size()));
        layout.data += strip;
    }
    return tiff_of_jpeg_data(layout);
}

std::string tiff_of_progressive_strips() {
    // All 16 strips are copies of one generated stream, so the picture is 8192 x 8192 for the cost
    // of making one strip.
    const std::vector<ProgressiveScan> refinements(99, ProgressiveScan{1, 63, 1, 0});
    return tiff_of_jpeg_strips(8192, 512, std::vector<std::string>(16, progressive_runs_jpeg(8192, 512, refinements)));
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    std::string idat;
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) return {};
    // One row of zeros serves every row: a filter byte of 0 and width black pixels. The output
    // buffer is 1 MiB.
    std::vector<Bytef> row(std::size_t{width} + 1, 0), buffer(1 << 20);
    // Deflates until zlib leaves room in the buffer, which means it has taken all the input. For
    // Z_FINISH it keeps on until the stream's end, so no output stays pending.
    const auto drain = [&](int flush) {
        int result = Z_OK;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    // The same row is fed height times; drain has used it all up before the next pass points at it
    // again.
    for (std::uint32_t y = 0; y < height; ++y) {
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        drain(Z_NO_FLUSH);
    }
    drain(Z_FINISH);
    deflateEnd(&z);
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

}  // namespace kelvanto::testing
