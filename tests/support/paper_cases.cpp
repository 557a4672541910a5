#include "support/paper_cases.hpp"

namespace kelvanto::testing {

namespace {

std::string repeat(const std::string& line, std::size_t n) {
    std::string out;
    out.reserve(line.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += line;
    return out;
}

// Each case counted in dots of the 80,000: a line 30, a level-1 heading line 60,
// a cut 160, a picture or raster symbol its rows and a line feed, a native
// barcode its height, its text line and a line feed, a native QR code its side
// and a line feed.
PaperCase lines_of(std::string name, std::string line, std::size_t fits) {
    return {std::move(name), [line](std::size_t n) { return repeat(line, n); }, fits};
}

PaperCase after(std::string name, std::string first, std::string line, std::size_t fits) {
    return {std::move(name), [first, line](std::size_t n) { return first + repeat(line, n); }, fits};
}

}  // namespace

std::vector<PaperCase> paper_cases(const TempDir& dir) {
    dir.write("tall.pgm", make_pgm(10, 65000, std::vector<std::uint8_t>(650000, 0)));
    dir.write("half.pgm", make_pgm(10, 39970, std::vector<std::uint8_t>(399700, 0)));
    return {
        lines_of("text lines", "x\n", 2666),  // 79,980 dots
        lines_of("list items", "- x\n", 2666),
        lines_of("rules", "---\n", 2666),
        lines_of("level-1 heading lines", "# x\n", 1333),
        lines_of("level-2 heading lines", "## x\n", 2666),
        after("feeds", repeat("@feed 250\n", 10), "@feed 1\n", 166),
        lines_of("cuts", "@cut\n", 500),
        // 65,000 rows and a line feed, then list lines.
        after("a picture", "@image tall.pgm\n", "- x\n", 499),
        // The same picture twice is 80,000 dots: not one line more.
        after("a picture again", repeat("@image half.pgm\n", 2), "@feed 1\n", 0),
        lines_of("raster barcodes", "@barcode RASTER CODE128 A height=255\n", 280),
        // Lower than the preview draws it: 10 rows.
        lines_of("low raster barcodes", "@barcode RASTER CODE128 A height=10\n", 2000),
        after("native barcodes", repeat("@barcode EAN13 400638133393 height=255 show_text=true\n", 253), "x\n", 10),
        // Version 1 at 16 dots a module: 336 dots.
        after("native QR codes", repeat("@qr x size=16\n", 218), "---\n", 7),
        after("raster QR codes", repeat("@qr RASTER x scale=16\n", 218), "x\n", 7),
        // One dot a module, where the preview draws two: 21 rows.
        lines_of("small raster QR codes", "@qr RASTER x scale=1\n", 1568),
    };
}

}  // namespace kelvanto::testing
