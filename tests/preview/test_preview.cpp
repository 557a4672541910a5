#include "preview/preview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

#include "image/decode_budget.hpp"
#include "image/image_decode.hpp"
#include "image/image_source.hpp"
#include "render/native_barcode.hpp"
#include "render/escpos.hpp"
#include "render/paper.hpp"
#include "render/render.hpp"
#include "support/alloc_count.hpp"
#include "support/escpos_reader.hpp"
#include "support/http_test_server.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/long_wait.hpp"
#include "support/paper_cases.hpp"
#include "support/local_time.hpp"
#include "support/temp_dir.hpp"
#include "support/zxing_decode.hpp"
#include "template/parser.hpp"

namespace kelvanto {

// Readable failures: gtest finds these by the line types' namespace.
namespace preview_line {
void PrintTo(const Text& t, std::ostream* os) {
    *os << "Text(\"" << t.text << "\", align " << int(t.align) << ", style " << int(t.style) << ")";
}
void PrintTo(const Rule&, std::ostream* os) { *os << "Rule"; }
void PrintTo(const Image& i, std::ostream* os) {
    *os << "Image(" << i.bitmap.width << "x" << i.bitmap.height << ", align " << int(i.align) << ")";
}
void PrintTo(const Message& m, std::ostream* os) { *os << "Message(\"" << m.text << "\", align " << int(m.align) << ")"; }
void PrintTo(const Feed& f, std::ostream* os) { *os << "Feed(" << int(f.count) << ")"; }
}  // namespace preview_line

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using preview_line::Feed;
using preview_line::Image;
using preview_line::Message;
using preview_line::Rule;
using preview_line::Text;
using test::HttpReply;
using test::HttpTestServer;
using testing::make_pgm;
using testing::TempDir;

const fs::path fixtures = fs::path(KELVANTO_SOURCE_DIR) / "tests/fixtures/images";

// The preview fetches pictures on detached threads, and a test may end while one
// that it let go is still closing its connection. The program waits for them
// before it exits, so that the leak checker never meets a thread in the middle
// of the HTTP client's clean-up.
class FetchesEndBeforeExit : public ::testing::Environment {
public:
    void TearDown() override {
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (threads() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    }

private:
    static std::ptrdiff_t threads() {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    }
};
[[maybe_unused]] const auto* const fetches_end = ::testing::AddGlobalTestEnvironment(new FetchesEndBeforeExit);

PosMetadata paper_mm(float width) {
    PosMetadata m;
    m.page_width_mm = width;
    return m;
}

PosMetadata columns(std::uint32_t c) {
    PosMetadata m = paper_mm(80.0f);
    m.chars_per_line = c;
    return m;
}

std::tm fixed_time() { return testing::local_time_at(2026, 3, 5, 13, 7); }

std::vector<PreviewLine> build(PreviewCache& cache, std::string_view tmpl, const PosMetadata& meta = paper_mm(80.0f),
                               const ParamValues& values = {}, const std::optional<fs::path>& base = std::nullopt) {
    const auto blocks = parse_template(tmpl);
    EXPECT_TRUE(blocks.has_value()) << tmpl;
    if (!blocks) return {};
    return build_preview_lines(*blocks, meta, base, values, cache, fixed_time());
}

// Builds frames, as a window does, until nothing is loading (at most the long
// wait); the last build's lines.
std::vector<PreviewLine> settled(PreviewCache& cache, std::string_view tmpl, const PosMetadata& meta = paper_mm(80.0f),
                                 const ParamValues& values = {}, const std::optional<fs::path>& base = std::nullopt) {
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    auto lines = build(cache, tmpl, meta, values, base);
    while (cache.loading() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
        lines = build(cache, tmpl, meta, values, base);
    }
    EXPECT_FALSE(cache.loading()) << tmpl;
    return lines;
}

// The lines with a cache of their own, once its pictures are read, as an
// uncached build would make them.
std::vector<PreviewLine> lines_of(std::string_view tmpl, const PosMetadata& meta = paper_mm(80.0f),
                                  const ParamValues& values = {}, const std::optional<fs::path>& base = std::nullopt) {
    PreviewCache cache;
    return settled(cache, tmpl, meta, values, base);
}

Text text(std::string t, Align a = Align::Left, PreviewTextStyle s = PreviewTextStyle::Normal) { return Text{std::move(t), a, s}; }

const GreyBitmap& bitmap_of(const PreviewLine& line) {
    static const GreyBitmap none;
    const auto* img = std::get_if<Image>(&line);
    EXPECT_NE(img, nullptr) << "not an image line";
    return img ? img->bitmap : none;
}

std::string message_of(const PreviewLine& line) {
    const auto* m = std::get_if<Message>(&line);
    EXPECT_NE(m, nullptr) << "not a message line";
    return m ? m->text : std::string("<not a message>");
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A grey picture whose pixel (x, y) is (x + 3y) mod 256, so a resize shows in its pixels.
std::string ramp_pgm(std::uint32_t w, std::uint32_t h, std::uint8_t offset = 0) {
    std::vector<std::uint8_t> pixels(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) pixels[std::size_t{y} * w + x] = static_cast<std::uint8_t>(x + 3 * y + offset);
    return make_pgm(w, h, pixels);
}

// ---------------------------------------------------------------- geometry

TEST(PreviewGeometry, ScaleWidthsAndSizes) {
    struct Case {
        const char* name;
        PosMetadata meta;
        float zoom;
        float scale;
        std::size_t columns;
        float paper_width;
    };
    const Case cases[] = {
        {"48 columns at zoom 1", paper_mm(80.0f), 1.0f, 0.52f, 48, 299.52f},
        {"32 columns at zoom 1", paper_mm(58.0f), 1.0f, 0.52f, 32, 199.68f},
        {"zoom 0.1 draws like 0.25", paper_mm(80.0f), 0.1f, 0.13f, 48, 74.88f},
        {"zoom 10 draws like 4", paper_mm(80.0f), 10.0f, 2.08f, 48, 1198.08f},
        {"chars_per_line 0 is one column", columns(0), 1.0f, 0.52f, 1, 6.24f},
    };
    for (const auto& c : cases) {
        const auto g = preview_geometry(c.meta, c.zoom);
        EXPECT_FLOAT_EQ(g.scale, c.scale) << c.name;
        EXPECT_EQ(g.columns, c.columns) << c.name;
        EXPECT_EQ(g.dots, c.columns * 12) << c.name;
        EXPECT_NEAR(g.paper_width, c.paper_width, 1e-3) << c.name;
        EXPECT_FLOAT_EQ(g.cell_width, 12 * c.scale) << c.name;
        EXPECT_FLOAT_EQ(g.line_height, 30 * c.scale) << c.name;
        EXPECT_FLOAT_EQ(g.margin, 4 * c.scale) << c.name;
        EXPECT_FLOAT_EQ(g.text_size, 20 * c.scale) << c.name;
        EXPECT_FLOAT_EQ(g.message_text_size, 12 * c.scale) << c.name;
        EXPECT_FLOAT_EQ(g.rule_advance, g.line_height) << c.name;
    }
}

TEST(PreviewGeometry, EveryLineAdvancesTheCursorAndThePaperHoldsThemAll) {
    const auto g = preview_geometry(paper_mm(80.0f), 2.0f);
    const float s = 1.04f, line = 30 * s;
    GreyBitmap bitmap{10, 50, std::vector<std::uint8_t>(500, 0)};
    const std::vector<PreviewLine> lines = {
        text("a"),
        text("B", Align::Left, PreviewTextStyle::Double),
        text("b", Align::Left, PreviewTextStyle::Bold),
        Rule{},
        Image{bitmap, Align::Center},
        Message{"a message on one row takes one line", Align::Left},
        Feed{0},
        Feed{3},
    };
    const float advances[] = {line, 2 * line, line, line, 50 * s, line, 0, 3 * line};
    float sum = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_FLOAT_EQ(line_advance(lines[i], g), advances[i]) << "line " << i;
        sum += advances[i];
    }
    EXPECT_FLOAT_EQ(paper_height(lines, g), 8 * s + sum);
}

// A message takes the rows it wraps onto, so what follows it starts below its
// last row. Here a character is 1 pixel wide (2 for "é"), a row 10 high, the
// paper 10 wide, and a line 3.9 high.
TEST(PreviewGeometry, AMessageTakesTheRowsItWrapsOnto) {
    auto g = preview_geometry(paper_mm(80.0f), 0.25f);
    g.paper_width = 10;
    g.message_font = MessageFont{.advance = [](char32_t c) { return c == U'\u00E9' ? 2.0f : 1.0f; }, .row_height = 10};
    struct Case {
        std::string text;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"short", {"short"}},
        {"exactly 10", {"exactly 10"}},
        {"hello world again", {"hello", "world", "again"}},
        {"a wordlongerthanarow b", {"a", "wordlonger", "thanarow b"}},
        {"aaaaa     bbbbb", {"aaaaa", "bbbbb"}},
        {"one\n\ntwo", {"one", "", "two"}},
        {"\u00E9 \u00E9 \u00E9 \u00E9", {"\u00E9 \u00E9 \u00E9", "\u00E9"}},  // 2 + 1 + 2 + 1 + 2 + 1 + 2
    };
    const float line = 30 * 0.13f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_rows(c.text, g), c.rows);
        const float advance = line_advance(Message{c.text, Align::Left}, g);
        EXPECT_FLOAT_EQ(advance, std::max(line, 10.0f * static_cast<float>(c.rows.size())));
    }
    const std::vector<PreviewLine> lines{Message{"hello world again", Align::Left}, text("next")};
    EXPECT_FLOAT_EQ(paper_height(lines, g), std::max(100.0f, 2 * g.margin + 30 + line));

    // What is shown of a long message: its first 4000 characters and an ellipsis.
    g.paper_width = 1e9f;
    EXPECT_EQ(message_rows(std::string(5000, 'x'), g), std::vector<std::string>{std::string(4000, 'x') + "\u2026"});
}

TEST(PreviewGeometry, EmptyTemplateGivesAnEmptyPaperAHundredPixelsHigh) {
    const auto lines = lines_of("");
    EXPECT_TRUE(lines.empty());
    EXPECT_FLOAT_EQ(paper_height(lines, preview_geometry(paper_mm(80.0f), 4.0f)), 100.0f);
    // Two text lines at zoom 1 are 2 x 15.6 + 2 x 2.08 high: still the minimum.
    EXPECT_FLOAT_EQ(paper_height(lines_of("a\nb"), preview_geometry(paper_mm(80.0f), 1.0f)), 100.0f);
}

// ---------------------------------------------------------------- text lines

TEST(PreviewLines, TextBlocksWrapAtTheLineWidth) {
    struct Case {
        const char* name;
        const char* tmpl;
        PosMetadata meta;
        std::vector<PreviewLine> expected;
    };
    const auto D = PreviewTextStyle::Double;
    const auto B = PreviewTextStyle::Bold;
    const Case cases[] = {
        {"paragraph wraps at 32", ":right: alpha beta gamma delta epsilon zeta eta", paper_mm(58.0f),
         {text("alpha beta gamma delta epsilon", Align::Right), text("zeta eta", Align::Right)}},
        {"level-1 heading wraps at 16 on 32 columns", "# Grand Opening Sale Today", paper_mm(58.0f),
         {text("Grand Opening", Align::Left, D), text("Sale Today", Align::Left, D)}},
        {"level-1 heading at one column wraps at one", "# ab", columns(0),
         {text("a", Align::Left, D), text("b", Align::Left, D)}},
        {"level-2 heading takes the whole line, bold", "## Grand Opening Sale Today", paper_mm(58.0f),
         {text("Grand Opening Sale Today", Align::Left, B)}},
        {"row on one line", ":left: Total :right: 9.99", paper_mm(58.0f), {text("Total" + std::string(23, ' ') + "9.99")}},
        {"row that does not fit: one line per part, each wrapped", ":left: Flat white with oat milk :right: 7.00",
         columns(10),
         {text("Flat white"), text("with oat"), text("milk"), text("7.00", Align::Right)}},
        {"list items with markers and levels", ":center:\n- alpha beta\n  - gamma", columns(8),
         {text("* alpha", Align::Center), text("  beta", Align::Center), text("  - gamm", Align::Center),
          text("    a", Align::Center)}},
        {"rules and feeds", "---\n@feed 0\n@feed 3", paper_mm(80.0f), {Rule{}, Feed{0}, Feed{3}}},
        {"cut is centred, normal size", ":right:\n@cut", paper_mm(80.0f), {text("--- cut ---", Align::Center)}},
        {"date and time", ":center:\n@date DD.MM.YYYY\n@time 12h\n@time", paper_mm(80.0f),
         {text("05.03.2026", Align::Center), text("01:07 PM", Align::Center), text("13:07", Align::Center)}},
        {"a date pattern wraps too", "@date YYYY-MM-DD", columns(4), {text("2026"), text("-03-"), text("05")}},
        {"text outside ASCII as written", "Café → 5 €", paper_mm(80.0f), {text("Café → 5 €")}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.tmpl, c.meta), c.expected) << c.name;
}

TEST(PreviewLines, ParametersShowTheirValuesOrSamples) {
    const char* tmpl = "Total ${Total}\n\n$[Paid] paid, [x] boxed\n\n:left: ${StoreName} :right: ${Total}";
    EXPECT_EQ(lines_of(tmpl, paper_mm(58.0f)),
              (std::vector<PreviewLine>{text("Total 99.99"), Feed{1}, text("[ ] paid, [x] boxed"), Feed{1},
                                        text("Sample Store" + std::string(15, ' ') + "99.99")}));
    EXPECT_EQ(lines_of(tmpl, paper_mm(58.0f), {{"Total", "12"}, {"Paid", "yes"}, {"StoreName", "  "}}),
              (std::vector<PreviewLine>{text("Total 12"), Feed{1}, text("[x] paid, [x] boxed"), Feed{1},
                                        text("Sample Store" + std::string(18, ' ') + "12")}));
}

TEST(PreviewLines, LineWidthPastTheRenderersBoundGivesOnlyItsMessage) {
    std::string tmpl;
    // Within the job's paper: 700 x (60 + 21 + 30) dots, each code drawn anew.
    for (int i = 0; i < 700; ++i) tmpl += "# word word word word\n@qr RASTER data-" + std::to_string(i) + " scale=1\n";
    EXPECT_EQ(lines_of(tmpl, columns(4294967295u)),
              (std::vector<PreviewLine>{Message{"chars_per_line 4294967295 exceeds the limit of 5461 characters", Align::Left}}));
    // Refused before anything is laid out: far less work than laying the same
    // template out at an ordinary width, counted as the bytes each allocates.
    // Only the build is counted: parsing the template is the same either way.
    const auto blocks = parse_template(tmpl);
    ASSERT_TRUE(blocks.has_value());
    const auto build_at = [&](std::uint32_t width) {
        PreviewCache cache;
        (void)build_preview_lines(*blocks, columns(width), std::nullopt, {}, cache, fixed_time());
    };
    const auto refused = testing::bytes_allocated_by([&] { build_at(4294967295u); });
    const auto laid_out = testing::bytes_allocated_by([&] { build_at(48); });
    EXPECT_LT(refused * 100, laid_out) << refused << " bytes refused, " << laid_out << " bytes laid out";
    EXPECT_EQ(lines_of("x", columns(5462)),
              (std::vector<PreviewLine>{Message{"chars_per_line 5462 exceeds the limit of 5461 characters", Align::Left}}));
    EXPECT_EQ(lines_of("x", columns(5461)), (std::vector<PreviewLine>{text("x")}));
}

// ---------------------------------------------------------------- pictures

TEST(PreviewLines, PicturesAreFittedToTheirTargetWidthAndNeverEnlarged) {
    TempDir dir;
    dir.write("wide.pgm", ramp_pgm(1000, 500));
    dir.write("small.pgm", ramp_pgm(100, 40));
    struct Case {
        const char* tmpl;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"@image wide.pgm", 576, 288},  // 576/1000 of its height
        {"@image small.pgm", 100, 40},
        {"@image wide.pgm width=50%", 288, 144},
        {"@image wide.pgm width=0%", 1, 1},
        {"@image wide.pgm width=700", 700, 350},  // a width in dots may pass the paper's
        {"@image small.pgm width=50%", 100, 40},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(std::string(":right: ") + c.tmpl, paper_mm(80.0f), {}, dir.path());
        ASSERT_EQ(lines.size(), 1u) << c.tmpl;
        const auto& img = std::get<Image>(lines[0]);
        EXPECT_EQ(img.align, Align::Right) << c.tmpl;
        EXPECT_EQ(img.bitmap.width, c.width) << c.tmpl;
        EXPECT_EQ(img.bitmap.height, c.height) << c.tmpl;
        EXPECT_EQ(img.bitmap.pixels.size(), std::size_t{c.width} * c.height) << c.tmpl;
    }
    // The pixels are those the printer gets for the same picture and width.
    const auto decoded = load_image_source("wide.pgm", dir.path());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(bitmap_of(lines_of("@image wide.pgm width=50%", paper_mm(80.0f), {}, dir.path())[0]),
              fit_to_paper(to_grey_bitmap(*decoded), 576, image_width::Percent{50}));
}

TEST(PreviewLines, PictureSourcesTakeSamplesAndFailuresShowTheLoadersMessage) {
    TempDir dir;
    dir.write("1234567890", ramp_pgm(4, 4));  // the sample of a parameter without a value; no extension
    const std::optional<fs::path> base = dir.path();
    struct Case {
        const char* tmpl;
        ParamValues values;
        std::string source;  // what the loader is asked for
    };
    const Case cases[] = {
        {":center:\n@image missing.png", {}, "missing.png"},
        {"@image ${Logo} align=right", {}, "1234567890"},
        {"@image ${Logo}", {{"Logo", "other.png"}}, "other.png"},
        {"@image ftp://host/logo.png", {}, "ftp://host/logo.png"},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.tmpl, paper_mm(80.0f), c.values, base);
        ASSERT_EQ(lines.size(), 1u) << c.tmpl;
        const auto expected = load_image_source(c.source, base);
        ASSERT_FALSE(expected.has_value()) << c.tmpl;
        EXPECT_EQ(message_of(lines[0]), expected.error()) << c.tmpl;
    }
    EXPECT_EQ(std::get<Message>(lines_of(":center:\n@image missing.png", paper_mm(80.0f), {}, base)[0]).align, Align::Center);
    EXPECT_EQ(message_of(lines_of(":center:\n@image missing.png", paper_mm(80.0f), {}, base)[0]),
              "image missing.png: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- barcodes and QR codes

// The bars of a barcode block as the printer draws them: the raster generator's
// symbol of the trimmed data, or the native symbol of the data as sent.
std::expected<GreyBitmap, RasterError> printed_bars(const block::Barcode& b, std::string_view data) {
    return b.raster ? render_barcode_bitmap(b.symbology, data, 1) : render_native_barcode_bitmap(b.symbology, data, 1);
}

// A raster barcode spans the paper; a native one is as wide as the printer draws
// it, at the module width the printer is sent. Both are at least twenty rows high.
TEST(PreviewLines, EveryDrawnBarcodeIsAsWideAsItPrintsAndAtLeastTwentyRowsHigh) {
    const char* barcodes[] = {
        "@barcode RASTER CODE128 ABC-123 height=0", "@barcode RASTER CODE128 Hello height=10",
        "@barcode CODE128 {BA-1 height=0",          "@barcode EAN13 400638133393 height=80",
        "@barcode EAN8 9638507",                    "@barcode CODE39 TEST height=255",
        "@barcode RASTER CODE93 ABC-1234 height=1", "@barcode UPC-A 03600029145",
        "@barcode ITF 1234",                        "@barcode RASTER ITF 123",
        "@barcode CODABAR A40156A",                 "@barcode RASTER CODE11 123-45",
    };
    for (const auto& meta : {paper_mm(58.0f), paper_mm(80.0f), columns(1), columns(200)}) {
        const std::uint16_t dots = printable_dots(meta);
        for (const char* b : barcodes) {
            const auto lines = lines_of(b, meta);
            ASSERT_EQ(lines.size(), 1u) << b;
            const auto block = std::get<block::Barcode>(parse_template(b)->front());
            // A native symbol wider than the paper is refused, as printing refuses it.
            std::uint32_t module = 0;
            if (!block.raster) {
                const auto printed = native_barcode(block.symbology, block.data, dots);
                if (!printed) {
                    EXPECT_EQ(message_of(lines[0]), "barcode: " + printed.error()) << b;
                    continue;
                }
                module = printed->module_dots;
            }
            const auto& bitmap = bitmap_of(lines[0]);
            EXPECT_EQ(bitmap.height, std::max<std::uint32_t>(block.height, 20)) << b;
            ASSERT_EQ(bitmap.pixels.size(), std::size_t{bitmap.width} * bitmap.height) << b;
            // The printer's bars, stretched or squeezed across the paper or at
            // their module width, the same on every row.
            const auto bars = printed_bars(block, block.data);
            ASSERT_TRUE(bars.has_value()) << b;
            const auto row = block.raster ? stretch_to_paper(*bars, dots) : resize_nearest(*bars, bars->width * module, 1);
            ASSERT_EQ(bitmap.width, row.width) << b;
            if (block.raster) {
                EXPECT_EQ(bitmap.width, dots) << b;
            }
            for (std::uint32_t y = 0; y < bitmap.height; y += 7)
                EXPECT_EQ(0, std::memcmp(&bitmap.pixels[std::size_t{y} * row.width], row.pixels.data(), row.width))
                    << b << " row " << y;
        }
    }
    // Six dots a module on 80 mm paper, four on 58 mm, refused on one column.
    EXPECT_EQ(bitmap_of(lines_of("@barcode EAN13 400638133393", paper_mm(80.0f))[0]).width, 570u);
    EXPECT_EQ(bitmap_of(lines_of("@barcode EAN13 400638133393", paper_mm(58.0f))[0]).width, 380u);
    EXPECT_EQ(message_of(lines_of("@barcode EAN13 400638133393", columns(1))[0]),
              "barcode: EAN13 is 190 dots wide at 2 dots per module; the paper holds 12. Use RASTER or shorter data");
}

// A native barcode shows what the printer does with the same data: its symbol,
// read with the code sets, or the refusal that stops the print.
TEST(PreviewLines, NativeBarcodeShowsWhatThePrinterDoes) {
    struct Case {
        std::string tmpl;
        ParamValues values;
        std::string message;  // empty: drawn
    };
    const Case cases[] = {
        {"@barcode CODE128 {BA-1 show_text=true", {}, ""},
        {"@barcode CODE128 {BN{C\"8", {}, ""},
        {"@barcode CODE128 {B${No}", {{"No", "T-1"}}, ""},
        {"@barcode CODE128 {BDN-20417", {}, ""},  // at 4 dots a module
        // A value typed in the print-only window is judged itself, not a sample.
        {"@barcode CODE128 {B${No}", {{"No", "DN-2026-000012345678901"}}, ""},  // exactly 576 dots at 2
        {"@barcode CODE128 {B${No}", {{"No", "DN-2026-0000123456789012"}},
         "barcode: CODE128 is 598 dots wide at 2 dots per module; the paper holds 576. Use RASTER or shorter data"},
        {"@barcode EAN13 ${No}", {{"No", "4006381333932"}}, "barcode: EAN13 check digit should be 1, not 2"},
        {"@barcode CODE128 A-1", {}, "barcode: CODE128 data must start with its code set: {A, {B or {C"},
        {std::string("@barcode CODE39 A\x1bp\x00\x19", 22), {}, "barcode: CODE39 cannot encode U+001B (character 2)"},
        {"@barcode CODE39 ${No}", {{"No", "A\x1bp"}}, "barcode: CODE39 cannot encode U+001B (character 2)"},
        {"@barcode ITF ${No}", {{"No", " 1234 "}}, "barcode: ITF cannot encode U+0020 (character 1)"},
        {"@barcode EAN13 ${No}", {{"No", "12"}}, "barcode: EAN13 requires 12-13 digits"},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.tmpl, paper_mm(80.0f), c.values);
        ASSERT_EQ(lines.size(), 1u) << c.tmpl;
        PosFile doc;
        doc.metadata = paper_mm(80.0f);
        doc.body = c.tmpl;
        const auto printed = render_document(doc, std::nullopt, c.values);
        if (c.message.empty()) {
            const auto block = substitute_parameters(*parse_template(c.tmpl), c.values);
            const auto& bc = std::get<block::Barcode>(block.front());
            const auto bars = render_native_barcode_bitmap(bc.symbology, bc.data, 1);
            ASSERT_TRUE(bars.has_value()) << c.tmpl;
            const auto module = native_barcode(bc.symbology, bc.data, 576).value().module_dots;
            EXPECT_EQ(bitmap_of(lines[0]), repeat_rows(resize_nearest(*bars, bars->width * module, 1), 64)) << c.tmpl;
            EXPECT_TRUE(printed.has_value()) << c.tmpl;
        } else {
            EXPECT_EQ(message_of(lines[0]), c.message) << c.tmpl;
            // The same words stop the print.
            ASSERT_FALSE(printed.has_value()) << c.tmpl;
            EXPECT_EQ(printed.error(), RenderError(render_error::Encoder{encode_error::Barcode{c.message.substr(9)}}));
        }
    }
}

TEST(PreviewLines, BarcodeWithAParameterIsRetriedWithItsSymbologysSample) {
    struct Case {
        const char* tmpl;
        ParamValues values;
        const char* drawn;  // the data of the drawn symbol
    };
    const Case cases[] = {
        // "1234567890" is the sample of a name that says nothing: too short for EAN-13.
        {"@barcode RASTER EAN13 ${Code}", {}, "4006381333931"},
        {"@barcode EAN13 ${Code}", {}, "4006381333931"},
        {"@barcode EAN13 ${Ean}", {}, "4006381333931"},  // the name's own sample encodes
        {"@barcode EAN8 ${Code}", {}, "96385074"},
        {"@barcode UPC-A ${Code}", {}, "036000291452"},
        {"@barcode CODE39 ${Url}", {}, "TEST"},
        {"@barcode RASTER CODE39 ${Url}", {}, "TEST12345"},
        {"@barcode RASTER CODE93 ${Link}", {}, "TEST12345"},
        {"@barcode ITF ${StoreName}", {}, "123456"},
        {"@barcode CODABAR ${Url}", {}, "A40156A"},
        {"@barcode RASTER CODE128 ${Code}{", {}, "TEST12345"},  // "{" is not in code set A
        // A blank value is no value: the name's sample is drawn.
        {"@barcode CODE128 {B${Code}", {{"Code", "  "}}, "{B1234567890"},
        {"@barcode CODE39 ${Code}", {{"Code", " "}}, "1234567890"},
        {"@barcode RASTER ITF ${Code}", {{"Code", " 123 "}}, "123"},  // no retry needed: trimmed value
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.tmpl, paper_mm(80.0f), c.values);
        ASSERT_EQ(lines.size(), 1u) << c.tmpl;
        const auto block = std::get<block::Barcode>(parse_template(c.tmpl)->front());
        const auto expected = printed_bars(block, c.drawn);
        ASSERT_TRUE(expected.has_value()) << c.tmpl;
        const auto row = block.raster ? stretch_to_paper(*expected, 576)
                                      : resize_nearest(*expected, expected->width *
                                                                      native_barcode(block.symbology, c.drawn, 576)->module_dots, 1);
        EXPECT_EQ(bitmap_of(lines[0]), repeat_rows(row, 64)) << c.tmpl;
    }
}

TEST(PreviewLines, BarcodeThatCannotBeDrawnShowsTheFirstAttemptsError) {
    const std::string tail = " supports alphanumeric data; URLs and punctuation often fail)";
    struct Case {
        const char* tmpl;
        ParamValues values;
        std::string message;
    };
    const Case cases[] = {
        {":right:\n@barcode UPC-E 0123456", {},
         "barcode: UPC-E raster is not supported; use native UPC-E (UPC-E" + tail},
        // Refused as the printer output refuses it, before any drawing.
        {"@barcode UPC-E 01234567", {}, "barcode: UPC-E check digit should be 5, not 7"},
        // The retry sample fails as well; the message keeps the first error.
        {"@barcode UPC-E ${Code}", {}, "barcode: UPC-E requires 6-8 digits"},
        {"@barcode RASTER UPC-E ${Code}", {}, "barcode: UPC-E raster is not supported; use native UPC-E (UPC-E" + tail},
        // No parameter, no retry.
        {"@barcode RASTER EAN13 40063813339a", {}, "barcode: Barcode data is invalid (EAN13" + tail},
        {"@barcode EAN13 40063813339a", {}, "barcode: EAN13 cannot encode \"a\" (character 12)"},
        {"@barcode RASTER EAN13 4006381333932", {}, "barcode: Invalid checksum (EAN13" + tail},
        {"@barcode RASTER CODE39 https://shop.example/r?id=7", {}, "barcode: Barcode data is invalid (CODE39" + tail},
        // Code 11 draws digits and "-" only: its retry sample fails too.
        {"@barcode RASTER CODE11 ${Name}", {}, "barcode: Barcode data is invalid (CODE11" + tail},
        // A value of the user's is shown failing, as it fails to print; no sample stands in.
        {"@barcode RASTER EAN13 ${Code}", {{"Code", "12"}}, "barcode: Barcode data length is invalid (EAN13" + tail},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(c.tmpl, paper_mm(80.0f), c.values);
        ASSERT_EQ(lines.size(), 1u) << c.tmpl;
        EXPECT_EQ(message_of(lines[0]), c.message) << c.tmpl;
    }
    EXPECT_EQ(std::get<Message>(lines_of(":right:\n@barcode UPC-E 0123456")[0]).align, Align::Right);
}

TEST(PreviewLines, QrCodesAreDrawnAtScaleTwoAtLeastAndShrunkToThePaper) {
    const auto hello = render_qr_bitmap("hello", std::nullopt, QrEcc::M, 2);
    ASSERT_TRUE(hello.has_value());
    ASSERT_EQ(hello->width, 42u);  // 21 modules of version 1
    for (const char* tmpl : {"@qr hello size=1", "@qr RASTER hello size=1", "@qr hello size=2"}) {
        const auto lines = lines_of(tmpl);
        ASSERT_EQ(lines.size(), 1u) << tmpl;
        EXPECT_EQ(bitmap_of(lines[0]), *hello) << tmpl;
    }
    // Never enlarged, shrunk to the paper when wider.
    EXPECT_EQ(bitmap_of(lines_of("@qr hello size=16", paper_mm(58.0f))[0]).width, 336u);
    const auto shrunk = bitmap_of(lines_of(":center:\n@qr hello size=1", columns(2))[0]);
    EXPECT_EQ(shrunk.width, 24u);
    EXPECT_EQ(shrunk.height, 24u);
    EXPECT_EQ(shrunk.pixels[0], 0);  // the finder pattern's corner
    // Values go in untrimmed, and parameters without one take samples.
    EXPECT_EQ(bitmap_of(lines_of("@qr x ${Pad}", paper_mm(80.0f), {{"Pad", " y"}})[0]),
              *render_qr_bitmap("x  y", std::nullopt, QrEcc::M, 4));
    EXPECT_EQ(bitmap_of(lines_of("@qr ${OrderNo}")[0]),
              *render_qr_bitmap("1234567890", std::nullopt, QrEcc::M, 4));
}

// Each native symbol as the printer is sent it and as the preview shows it: the
// same refusal in both, or the module width in the bytes is the one the preview
// draws, and the drawn symbol reads back as the data.
TEST(PreviewLines, NativeSymbolsShowWhatTheirBytesPrint) {
    struct Case {
        Block block;
        std::string refusal;  // empty: printed
        std::uint8_t module;  // GS w of a barcode, the module size of a QR code
        std::string read;     // the text a reader finds in the drawn symbol
    };
    auto bc = [](Symbology s, std::string data) {
        return block::Barcode{50, s, Align::Left, false, false, std::move(data)};
    };
    auto qr = [](std::string data, std::uint8_t size, QrEcc ecc) {
        return block::Qr{size, ecc, Align::Left, false, std::nullopt, std::move(data)};
    };
    const std::string wide = ". Use RASTER or shorter data";
    const Case cases[] = {
        {bc(Symbology::Code128, "{BA-1"), "", 6, "A-1"},
        {bc(Symbology::Code128, "{B123456"), "", 5, "123456"},
        {bc(Symbology::Code128, "{B12345678"), "", 4, "12345678"},
        {bc(Symbology::Code128, "{B2026-000123"), "", 3, "2026-000123"},
        {bc(Symbology::Code128, "{BR-2026-0000123456"), "", 2, "R-2026-0000123456"},
        {bc(Symbology::Code128, "{B" + std::string(24, '7')),
         "CODE128 is 598 dots wide at 2 dots per module; the paper holds 576" + wide, 0, ""},
        {bc(Symbology::Code39, "TEST-12"), "", 4, "TEST-12"},
        {bc(Symbology::Code39, ""), "CODE39 data is empty", 0, ""},
        {bc(Symbology::Codabar, ""), "CODABAR data is empty", 0, ""},
        {bc(Symbology::Ean13, "4006381333931"), "", 6, "4006381333931"},
        {bc(Symbology::Ean13, "4006381333932"), "EAN13 check digit should be 1, not 2", 0, ""},
        {bc(Symbology::Ean8, "96385070"), "EAN8 check digit should be 4, not 0", 0, ""},
        {bc(Symbology::UpcA, "036000291452"), "", 6, "036000291452"},
        {bc(Symbology::UpcA, "036000291453"), "UPC-A check digit should be 2, not 3", 0, ""},
        {qr("https://shop.example/r/2026-000123", 6, QrEcc::H), "", 6, "https://shop.example/r/2026-000123"},
        {qr(std::string(420, 'x'), 8, QrEcc::L), "", 8, std::string(420, 'x')},  // version 13: 552 dots
        {qr(std::string(420, 'x'), 16, QrEcc::M),
         "QR code is 1296 dots wide (version 16 at 16 dots per module); the paper holds 576. Use a smaller size, "
         "RASTER or shorter data", 0, ""},
        {qr(std::string(420, 'x'), 16, QrEcc::H),
         "QR code is 1680 dots wide (version 22 at 16 dots per module); the paper holds 576. Use a smaller size, "
         "RASTER or shorter data", 0, ""},
    };
    for (const auto& c : cases) {
        const bool is_qr = std::holds_alternative<block::Qr>(c.block);
        const std::string data = is_qr ? std::get<block::Qr>(c.block).data : std::get<block::Barcode>(c.block).data;
        SCOPED_TRACE(data.substr(0, 40));
        PreviewCache cache;
        const auto lines = build_preview_lines({c.block}, paper_mm(80.0f), std::nullopt, {}, cache, fixed_time());
        ASSERT_EQ(lines.size(), 1u);
        EscPosEncoder encoder;
        encoder.metadata = paper_mm(80.0f);
        const auto bytes = encode_escpos(encoder, {c.block});
        if (!c.refusal.empty()) {
            EXPECT_EQ(message_of(lines[0]), (is_qr ? "qr: " : "barcode: ") + c.refusal);
            ASSERT_FALSE(bytes.has_value());
            EXPECT_EQ(bytes.error(), EncodeError(encode_error::Barcode{c.refusal}));
            continue;
        }
        ASSERT_TRUE(bytes.has_value()) << debug_string(bytes.error());
        const auto printed = testing::read_escpos(*bytes);
        ASSERT_TRUE(printed.has_value()) << printed.error();
        ASSERT_EQ(printed->items.size(), 1u);
        const auto& drawn = bitmap_of(lines[0]);
        if (is_qr) {
            const auto& sent = std::get<testing::PrintedQr>(printed->items[0]);
            EXPECT_EQ(sent.module_size, c.module);
            EXPECT_EQ(sent.data, data);
        } else {
            const auto& sent = std::get<testing::PrintedBarcode>(printed->items[0]);
            EXPECT_EQ(sent.module_width, c.module);
            EXPECT_EQ(sent.data, data);
            const auto bars = render_native_barcode_bitmap(std::get<block::Barcode>(c.block).symbology, data, 1);
            ASSERT_TRUE(bars.has_value());
            EXPECT_EQ(drawn.width, bars->width * c.module);
        }
        const auto read = testing::decode_symbol(drawn);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->text, c.read);
    }
}

TEST(PreviewLines, QrCodeThatCannotBeDrawnShowsItsError) {
    const auto lines = lines_of(":center:\n@qr " + std::string(100, 'x') + " version=1 ecc=H");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], PreviewLine(Message{"qr: data too long", Align::Center}));
}

// ---------------------------------------------------------------- the cache

// Every kind of line a cache keeps, and text around them.
constexpr const char* kEveryKind =
    "# ${StoreName}\n"
    ":center:\n"
    "@image logo.pgm width=50%\n"
    "@image logo.pgm\n"
    "@image missing.png\n"
    "@barcode EAN13 ${Ean} height=30\n"
    "@barcode UPC-E 012345\n"
    "@qr RASTER https://cafe.example/feedback?order=${OrderNo} size=3\n"
    "@qr ${OrderNo} version=1 ecc=H\n"
    ":left: Total :right: ${Total}\n";

TEST(PreviewCache, WarmBuildsShowWhatAFreshCacheShows) {
    TempDir dir;
    dir.write("logo.pgm", ramp_pgm(700, 300));
    const ParamValues values{{"OrderNo", "1042"}};
    const auto fresh = lines_of(kEveryKind, paper_mm(80.0f), values, dir.path());
    ASSERT_EQ(fresh.size(), 9u);
    EXPECT_EQ(bitmap_of(fresh[1]).width, 288u);
    EXPECT_EQ(bitmap_of(fresh[2]).width, 576u);

    PreviewCache cache;
    EXPECT_EQ(settled(cache, kEveryKind, paper_mm(80.0f), values, dir.path()), fresh);
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(build(cache, kEveryKind, paper_mm(80.0f), values, dir.path()), fresh) << "frame " << frame;
        EXPECT_FALSE(cache.loading());
    }
    EXPECT_GT(cache.bytes(), 288u * 123 + 576u * 246);
    // What decides a line is part of its key: another paper, other values.
    EXPECT_EQ(settled(cache, kEveryKind, paper_mm(58.0f), values, dir.path()),
              lines_of(kEveryKind, paper_mm(58.0f), values, dir.path()));
    EXPECT_EQ(settled(cache, kEveryKind, paper_mm(80.0f), {{"OrderNo", "7"}}, dir.path()),
              lines_of(kEveryKind, paper_mm(80.0f), {{"OrderNo", "7"}}, dir.path()));
}

TEST(PreviewCache, RewrittenFileIsReadAgain) {
    TempDir dir;
    const auto path = dir.write("logo.pgm", ramp_pgm(40, 20));
    PreviewCache cache;
    const auto first = settled(cache, "@image logo.pgm", paper_mm(80.0f), {}, dir.path());
    ASSERT_EQ(first, lines_of("@image logo.pgm", paper_mm(80.0f), {}, dir.path()));

    // Same size, other pixels, and a modification time moved on as an editor's save would.
    const auto before = fs::last_write_time(path);
    dir.write("logo.pgm", ramp_pgm(40, 20, 100));
    fs::last_write_time(path, before + 2s);
    const auto second = settled(cache, "@image logo.pgm", paper_mm(80.0f), {}, dir.path());
    EXPECT_NE(second, first);
    EXPECT_EQ(second, lines_of("@image logo.pgm", paper_mm(80.0f), {}, dir.path()));

    // Deleted: the loader's message, and back again when the file returns.
    fs::remove(path);
    EXPECT_EQ(settled(cache, "@image logo.pgm", paper_mm(80.0f), {}, dir.path()),
              lines_of("@image logo.pgm", paper_mm(80.0f), {}, dir.path()));
    dir.write("logo.pgm", ramp_pgm(40, 20));
    EXPECT_EQ(settled(cache, "@image logo.pgm", paper_mm(80.0f), {}, dir.path()), first);
}

// A picture that does not fit the cache's budget beside those kept is not read
// again every frame: it shows why, and the others are shown and kept.
TEST(PreviewCache, StaysWithinItsBudgetAndSaysWhichPictureDoesNotFit) {
    TempDir dir;
    for (int i = 0; i < 4; ++i) dir.write("p" + std::to_string(i) + ".pgm", ramp_pgm(100, 100, static_cast<std::uint8_t>(i)));
    dir.write("huge.pgm", ramp_pgm(600, 600));  // larger than the whole budget at its own width
    const std::string tmpl = "@image p0.pgm\n@image p1.pgm\n@image p2.pgm\n@image p3.pgm\n@image huge.pgm width=50\n"
                             "@image huge.pgm width=400";
    const auto expected = lines_of(tmpl, paper_mm(80.0f), {}, dir.path());

    PreviewCache cache(PreviewCacheSettings{.byte_budget = 30'000, .download = {}});
    const auto lines = settled(cache, tmpl, paper_mm(80.0f), {}, dir.path());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_LE(cache.bytes(), 30'000u);
    EXPECT_GT(cache.bytes(), 20'000u);
    int shown = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::holds_alternative<Image>(lines[i])) {
            ++shown;
            EXPECT_EQ(lines[i], expected[i]) << i;
        } else {
            EXPECT_TRUE(message_of(lines[i]).ends_with(": the picture is too large to preview")) << i;
        }
    }
    EXPECT_EQ(message_of(lines[5]), "image huge.pgm: the picture is too large to preview");
    EXPECT_EQ(shown, 3);  // two of the 100 x 100 pictures and the small size of the large one
    const std::uint64_t served = decode_budget().served();
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(build(cache, tmpl, paper_mm(80.0f), {}, dir.path()), lines);
    EXPECT_EQ(decode_budget().served(), served);
}

TEST(PreviewCache, MovedCacheKeepsItsEntries) {
    TempDir dir;
    dir.write("logo.pgm", ramp_pgm(40, 20));
    PreviewCache cache;
    const auto lines = settled(cache, "@image logo.pgm\n@qr x", paper_mm(80.0f), {}, dir.path());
    const auto held = cache.bytes();
    PreviewCache moved(std::move(cache));
    EXPECT_EQ(moved.bytes(), held);
    EXPECT_EQ(build(moved, "@image logo.pgm\n@qr x", paper_mm(80.0f), {}, dir.path()), lines);
}

// A build counts its pictures as a print job does: one file under many names
// and widths is decoded once per size it is shown at, and with room for three
// decodes its fourth size shows the print's refusal, decoded by neither.
TEST(PreviewCache, PicturesOfABuildAreCountedAsAPrintJobCountsThem) {
    TempDir dir;
    dir.write("logo.pgm", ramp_pgm(400, 300));  // 120,000 pixels
    PreviewCacheSettings settings;
    settings.decode_pixel_limit = 3 * 120'000;
    PreviewCache cache(settings);
    const std::string tmpl = "@image logo.pgm width=10\n@image ./logo.pgm width=10\n@image logo.pgm width=20\n"
                             "@image ././logo.pgm width=30\n@image logo.pgm width=40\n@image logo.pgm width=20\n";
    const std::uint64_t before = decode_budget().served();
    const auto lines = settled(cache, tmpl, paper_mm(80.0f), {}, dir.path());
    EXPECT_EQ(decode_budget().served() - before, 3u);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(bitmap_of(lines[0]).width, 10u);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(bitmap_of(lines[3]).width, 30u);
    EXPECT_EQ(message_of(lines[4]), "image logo.pgm: the pictures of this receipt need more than 360000 pixels decoded "
                                    "together; use smaller pictures, or fewer sizes of one picture");
    EXPECT_EQ(lines[5], lines[2]);
    // Kept at their sizes, the next build decodes nothing and shows the same.
    EXPECT_EQ(build(cache, tmpl, paper_mm(80.0f), {}, dir.path()), lines);
    EXPECT_EQ(decode_budget().served() - before, 3u);
    // Without the first size, the fourth fits.
    const auto fewer = settled(cache, tmpl.substr(tmpl.find("@image logo.pgm width=20")), paper_mm(80.0f), {}, dir.path());
    ASSERT_EQ(fewer.size(), 4u);
    EXPECT_EQ(bitmap_of(fewer[2]).width, 40u);
}

// Building anew on a moved-from cache would download without the connect rule
// the host gave the cache it moved from.
TEST(PreviewCacheDeathTest, AMovedFromCacheIsNeverUsedQuietly) {
    PreviewCacheSettings link_settings;
    link_settings.download.connect_rule = refuse_local_addresses;
    PreviewCache cache(link_settings);
    PreviewCache moved(std::move(cache));
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(cache.loading());
    EXPECT_DEATH(build(cache, "@image http://127.0.0.1:9/logo.png"), "a moved-from PreviewCache was used");
    EXPECT_DEATH(cache.set_wake([] {}), "a moved-from PreviewCache was used");
    cache = PreviewCache(link_settings);  // assigned to, it is whole again
    EXPECT_EQ(build(cache, "x"), (std::vector<PreviewLine>{text("x")}));
}

// ---------------------------------------------------------------- downloads

std::string fixture_png() { return read_file(fixtures / "quadrants.png"); }

// The server answers only once the test lets it: frames built before then show
// that they did not wait for the picture.
TEST(PreviewDownloads, PictureLoadsInTheBackgroundWhileFramesGoOn) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::held(HttpReply::ok(png, "image/png")); });
    const std::string tmpl = ":right:\n@image " + server.url("/logo.png") + "\n@image " + server.url("/logo.png");
    PreviewCache cache;

    const PreviewLine wait = Message{std::string(PREVIEW_IMAGE_LOADING), Align::Right};
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(build(cache, tmpl), (std::vector<PreviewLine>{wait, wait}));
        EXPECT_TRUE(cache.loading());
    }
    EXPECT_EQ(PREVIEW_IMAGE_LOADING, "Loading image\u2026");

    server.release();
    const auto loaded = settled(cache, tmpl);
    const auto local = load_image_source((fixtures / "quadrants.png").string(), std::nullopt);
    ASSERT_TRUE(local.has_value());
    const PreviewLine picture = Image{to_grey_bitmap(*local), Align::Right};
    EXPECT_EQ(loaded, (std::vector<PreviewLine>{picture, picture}));
    EXPECT_EQ(build(cache, tmpl), loaded);
    EXPECT_EQ(server.requests("/logo.png"), 1);  // one fetch for both lines and every frame
}

TEST(PreviewDownloads, EveryLineOfOneSourceShowsTheSameInABuild) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    TempDir dir;
    dir.write("large.pgm", ramp_pgm(2000, 1500));  // read while the download ends
    const std::string url = server.url("/twice.png");
    const std::string tmpl = "@image " + url + "\n@image large.pgm\n@image " + url;
    PreviewCache cache;
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    std::vector<PreviewLine> lines;
    do {
        lines = build(cache, tmpl, paper_mm(80.0f), {}, dir.path());
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], lines[2]);
    } while (cache.loading() && std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(std::holds_alternative<Image>(lines[0]));
}

TEST(PreviewDownloads, StalledServerNeverHoldsAFrame) {
    std::optional<HttpTestServer> server(std::in_place, [](const std::string&) { return HttpReply::stalled(); });
    const std::string url = server->url("/stalled.png");
    const std::string tmpl = "@image " + url;
    PreviewCache cache;
    // The server holds the transfer until it goes: a frame that waited for it
    // would never come back, or not with "Loading".
    for (int frame = 0; frame < 10; ++frame) {
        const auto lines = build(cache, tmpl);
        EXPECT_EQ(lines, (std::vector<PreviewLine>{Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left}}));
        EXPECT_TRUE(cache.loading());
        std::this_thread::sleep_for(10ms);
    }
    // A template that no longer names the source stops waiting for it.
    EXPECT_TRUE(build(cache, "").empty());
    EXPECT_FALSE(cache.loading());
    // Named again, it is fetched again; the server going away ends the fetch with its error.
    build(cache, tmpl);
    EXPECT_TRUE(cache.loading());
    server.reset();
    const auto lines = settled(cache, tmpl);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(message_of(lines[0]).starts_with("download " + url + ": ")) << message_of(lines[0]);
}

// The cache's download settings reach its background fetches: under the rule of
// documents from links, a picture on this machine is refused and never requested.
TEST(PreviewDownloads, FetchesFollowTheCachesConnectRule) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    const std::string url = server.url("/internal.png");
    PreviewCacheSettings settings;
    settings.download.connect_rule = refuse_local_addresses;
    PreviewCache link_cache(settings);
    const auto refused = settled(link_cache, "@image " + url);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(message_of(refused[0]), "download " + url +
                                          ": refused to connect to 127.0.0.1, a loopback address: a document from a "
                                          "link may not fetch from this machine or its local link");
    EXPECT_EQ(server.requests("/internal.png"), 0);

    PreviewCache file_cache;
    const auto shown = settled(file_cache, "@image " + url);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Image>(shown[0]));
    EXPECT_EQ(server.requests("/internal.png"), 1);
}

TEST(PreviewDownloads, FailureIsRememberedUntilTheSourceChanges) {
    HttpTestServer server([](const std::string& path) {
        return path == "/missing.png" ? HttpReply::status(404, "Not Found") : HttpReply::ok("<html></html>", "text/html");
    });
    const std::string missing = "@image " + server.url("/missing.png");
    const std::string page = "@image " + server.url("/page.html");
    PreviewCache cache;

    auto lines = settled(cache, missing);
    ASSERT_EQ(lines.size(), 1u);
    const auto expected = load_image_source(server.url("/missing.png"), std::nullopt);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(message_of(lines[0]), expected.error());
    EXPECT_EQ(server.requests("/missing.png"), 2);  // the preview's fetch and the check just made
    for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(build(cache, missing), lines);
    EXPECT_FALSE(cache.loading());
    EXPECT_EQ(server.requests("/missing.png"), 2);

    // Another source, then the first again: tried once more.
    const auto failed = lines;
    lines = settled(cache, page);
    EXPECT_TRUE(message_of(lines[0]).starts_with("decode " + server.url("/page.html") + ": ")) << message_of(lines[0]);
    EXPECT_EQ(settled(cache, missing), failed);
    EXPECT_EQ(server.requests("/missing.png"), 3);
}

PreviewCacheSettings settling(std::chrono::milliseconds settle, std::size_t budget = PreviewCacheSettings{}.byte_budget) {
    PreviewCacheSettings settings;
    settings.settle = settle;
    settings.byte_budget = budget;
    return settings;
}

// Requests that have reached the server for any of the paths.
int requests_for(const HttpTestServer& server, const std::vector<std::string>& paths) {
    int n = 0;
    for (const auto& p : paths) n += server.requests(p);
    return n;
}

// Waits (without building) until `done` holds or `limit` passes.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---------------------------------------------------------------- local pictures

// A local picture is read on a worker, as a download is: the frames around it go
// on without it, and the thread that builds them reads no picture at all.
TEST(PreviewPictures, ALocalPictureIsReadInTheBackgroundNotByTheFrame) {
    TempDir dir;
    dir.write("logo.pgm", ramp_pgm(700, 300));
    const std::string tmpl = "Before\n@image logo.pgm align=center\nAfter";
    PreviewCache cache;
    const std::uint64_t loads = picture_loads_on_this_thread();
    EXPECT_EQ(build(cache, tmpl, paper_mm(80.0f), {}, dir.path()),
              (std::vector<PreviewLine>{text("Before"), Message{std::string(PREVIEW_IMAGE_LOADING), Align::Center},
                                        text("After")}));
    EXPECT_TRUE(cache.loading());
    const auto lines = settled(cache, tmpl, paper_mm(80.0f), {}, dir.path());
    EXPECT_EQ(picture_loads_on_this_thread(), loads);
    const auto decoded = load_image_source("logo.pgm", dir.path());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(lines, (std::vector<PreviewLine>{
                         text("Before"),
                         Image{fit_to_paper(to_grey_bitmap(*decoded), 576, image_width::Natural{}), Align::Center},
                         text("After")}));
}

// Typing a width asks for a new size at every key; only the size asked for last
// is decoded, and a size decoded is kept while the document shows it.
TEST(PreviewPictures, TypingAWidthDecodesOnlyTheLastSize) {
    TempDir dir;
    dir.write("photo.pgm", ramp_pgm(1000, 500));
    PreviewCache cache(settling(1500ms));  // longer than the frames below take, however slow the machine
    const auto at = [&](const std::string& width) {
        return build(cache, "@image photo.pgm width=" + width, paper_mm(80.0f), {}, dir.path());
    };
    const std::uint64_t before = decode_budget().served();
    const auto first = settled(cache, "@image photo.pgm width=1", paper_mm(80.0f), {}, dir.path());
    EXPECT_EQ(bitmap_of(first[0]).width, 1u);
    EXPECT_EQ(decode_budget().served() - before, 1u);  // a picture's first size is decoded at once

    // Keys a fifth of a second apart, as a person types.
    const std::vector<PreviewLine> loading{Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left}};
    EXPECT_EQ(at("12"), loading);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(at("123"), loading);
    const auto typed = settled(cache, "@image photo.pgm width=123", paper_mm(80.0f), {}, dir.path());
    EXPECT_EQ(bitmap_of(typed[0]).width, 123u);
    EXPECT_EQ(decode_budget().served() - before, 2u);
    for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(at("123"), typed);
    EXPECT_EQ(decode_budget().served() - before, 2u);
}

// A picture that leaves the document stops decoding: its share of the decode
// budget is given back long before its decode could have ended. The bound is
// that decode's own time, measured here, not the machine's speed.
TEST(PreviewPictures, APictureThatLeavesTheDocumentIsGivenUp) {
    TempDir dir;
    dir.write("slow.jpg", testing::refined_progressive_jpeg(16384, 4));
    const auto fitted = [](std::uint32_t w, std::uint32_t h) { return PixelSize{std::min(w, 576u), std::min(h, 576u)}; };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(load_grey_image_source("slow.jpg", dir.path(), fitted).has_value());
    const auto whole = std::chrono::steady_clock::now() - start;

    PreviewCache cache;
    EXPECT_EQ(build(cache, "@image slow.jpg", paper_mm(80.0f), {}, dir.path()).size(), 1u);
    ASSERT_TRUE(wait_for([&] {
        build(cache, "@image slow.jpg", paper_mm(80.0f), {}, dir.path());
        return decode_budget().held() > 0;
    }, testing::LONG_WAIT));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(build(cache, "Nothing else", paper_mm(80.0f), {}, dir.path()), (std::vector<PreviewLine>{text("Nothing else")}));
    EXPECT_FALSE(cache.loading());
    ASSERT_TRUE(wait_for([] { return decode_budget().held() == 0; }, testing::LONG_WAIT));
    const auto given_up = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(given_up * 2, whole) << std::chrono::duration<double>(given_up).count() << " s after it was dropped; "
                                   << std::chrono::duration<double>(whole).count() << " s for a whole decode";
}

TEST(PreviewDownloads, ASourceIsFetchedOnlyOnceItHasSettled) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    // Typing an address: every frame asks for a longer one. A long settling time
    // keeps this test from depending on how quickly the frames come.
    PreviewCache cache(settling(1500ms));
    const std::vector<std::string> typed = {"/l", "/lo", "/log", "/logo", "/logo.", "/logo.p", "/logo.pn", "/logo.png"};
    for (const auto& path : typed) {
        EXPECT_EQ(build(cache, "@image " + server.url(path)),
                  (std::vector<PreviewLine>{Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left}}));
    }
    const auto lines = settled(cache, "@image " + server.url("/logo.png"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Image>(lines[0]));
    EXPECT_EQ(server.requests("/logo.png"), 1);
    // The partial addresses were superseded before they settled: never requested.
    EXPECT_EQ(requests_for(server, std::vector<std::string>(typed.begin(), typed.end() - 1)), 0);
}

TEST(PreviewDownloads, AFewWorkersFetchWhileTheOthersWait) {
    std::optional<HttpTestServer> server(std::in_place, [](const std::string&) { return HttpReply::stalled(); });
    std::vector<std::string> paths;
    std::string tmpl;
    for (int i = 0; i < 10; ++i) {
        paths.push_back("/stalled-" + std::to_string(i) + ".png");
        tmpl += "@image " + server->url(paths.back()) + "\n";
    }
    PreviewCache cache(settling(0ms));  // four workers
    EXPECT_EQ(build(cache, tmpl).size(), 10u);
    ASSERT_TRUE(wait_for([&] { return requests_for(*server, paths) == 4; }));
    // Four connections stall; the six other sources wait instead of connecting.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(requests_for(*server, paths), 4);
    EXPECT_TRUE(cache.loading());
    // The server going away ends the four, and the others follow.
    const std::string first = server->url(paths[0]);
    server.reset();
    const auto lines = settled(cache, tmpl);
    ASSERT_EQ(lines.size(), 10u);
    for (const auto& line : lines) EXPECT_TRUE(message_of(line).starts_with("download http://127.0.0.1:")) << message_of(line);
}

TEST(PreviewDownloads, TheHostIsWokenWhenAResultIsReady) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    PreviewCache cache(settling(0ms));
    std::atomic<int> wakes = 0;
    EXPECT_FALSE(cache.wakes_host());
    cache.set_wake([&wakes] { ++wakes; });
    EXPECT_TRUE(cache.wakes_host());
    const std::string tmpl = "@image " + server.url("/logo.png");
    EXPECT_EQ(build(cache, tmpl), (std::vector<PreviewLine>{Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left}}));
    // No frames while it waits: a wake says when the next one has something new.
    // The first brings the picture's size, so the next build counts it and asks
    // for the picture; the second brings the picture.
    ASSERT_TRUE(wait_for([&] { return wakes > 0; }));
    EXPECT_EQ(build(cache, tmpl), (std::vector<PreviewLine>{Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left}}));
    ASSERT_TRUE(wait_for([&] { return wakes > 1; }));
    const auto lines = build(cache, tmpl);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Image>(lines[0]));
    EXPECT_FALSE(cache.loading());
    EXPECT_EQ(wakes, 2);
}

// One picture at sixty widths: its size is read once, its decodes are counted
// before they are queued, and only those within the build's bound are decoded;
// the others show the refusal. One transfer serves them all.
TEST(PreviewDownloads, OneUrlAtManyWidthsIsDecodedOnlyWithinTheBound) {
    const std::string picture = ramp_pgm(400, 300);
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(picture, "image/x-portable-graymap"); });
    PreviewCacheSettings settings = settling(0ms);
    settings.decode_pixel_limit = 3 * 120'000;
    PreviewCache cache(settings);
    const std::string url = server.url("/wide.pgm");
    std::string tmpl;
    for (int width = 1; width <= 60; ++width) tmpl += "@image " + url + " width=" + std::to_string(width) + "\n";
    const std::uint64_t before = decode_budget().served();
    const auto lines = settled(cache, tmpl);
    EXPECT_EQ(decode_budget().served() - before, 3u);
    EXPECT_EQ(server.requests("/wide.pgm"), 1);
    ASSERT_EQ(lines.size(), 60u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bitmap_of(lines[i]).width, i + 1);
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(message_of(lines[i]), "decode " + url + ": the pictures of this receipt need more than 360000 pixels "
                                        "decoded together; use smaller pictures, or fewer sizes of one picture");
}

TEST(PreviewDownloads, PicturesAreKeptAtTheirPrintedSizeWithinTheBudget) {
    const std::string big = ramp_pgm(2000, 1500);  // 3 MB of grey, shown 576 x 431
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(big, "image/x-portable-graymap"); });
    const RasterSize size = fitted_size(576, 2000, 1500, image_width::Natural{});
    ASSERT_EQ(size, (RasterSize{576, 431}));
    const std::uint32_t shown = size.width * size.height;
    // Room for three of them: one picture under four query strings is four downloads.
    const std::size_t budget = 3 * shown + 3000;
    PreviewCache cache(settling(0ms, budget));
    std::string tmpl;
    for (const char* q : {"?a", "?b", "?c", "?d"}) tmpl += "@image " + server.url(std::string("/big.pgm") + q) + "\n";
    const auto lines = settled(cache, tmpl);
    ASSERT_EQ(lines.size(), 4u);
    int pictures = 0;
    for (const auto& line : lines) {
        if (const auto* img = std::get_if<Image>(&line)) {
            ++pictures;
            EXPECT_EQ(img->bitmap.width, size.width);
            EXPECT_EQ(img->bitmap.height, size.height);
        } else {
            EXPECT_TRUE(message_of(line).ends_with(": the picture is too large to preview")) << message_of(line);
        }
    }
    EXPECT_EQ(pictures, 3);
    EXPECT_GE(cache.bytes(), 3 * shown);
    EXPECT_LE(cache.bytes(), budget);
    // The pixels are those the printer gets for the same picture.
    const std::vector<std::uint8_t> bytes(big.begin(), big.end());
    const auto decoded = decode_image_by_signature(bytes);
    ASSERT_TRUE(decoded.has_value());
    const auto expected = fit_to_paper(to_grey_bitmap(*decoded), 576, image_width::Natural{});
    for (const auto& line : lines) {
        if (const auto* img = std::get_if<Image>(&line)) {
            EXPECT_EQ(img->bitmap, expected);
        }
    }
}

// In a child process, as kelvanto-bin ends after its window closed: a download
// from a server that holds its answer is under way when the process exits
// through exit(), another picture having been downloaded before. The answer
// goes out only at exit, after the statics made since the start of the child
// were destroyed, and the child waits there until every thread it started has
// ended: a worker still downloading then stores what arrives, and gets a report
// from the sanitizers (exit code 1) unless nothing it uses was destroyed. Exit
// code 0 when nothing was reported; 7 when a thread never ended, 8 when the
// first download failed.
namespace exit_while_downloading {

HttpTestServer* server = nullptr;  // never destroyed: exit() leaves it serving
std::ptrdiff_t threads_before = 0;

std::ptrdiff_t threads() { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); }

void let_the_answer_go() {
    server->release();
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (threads() > threads_before) {
        if (std::chrono::steady_clock::now() >= end) _exit(7);
        std::this_thread::sleep_for(10ms);
    }
}

// `start` begins the download of the URL it is given, calls `arrived` (which
// returns once the request has reached the server) and returns.
using Start = std::function<void(const std::string& url, const std::function<void()>& arrived)>;

[[noreturn]] void run(const Start& start) {
    std::atexit(let_the_answer_go);  // runs after the destructors of statics made from here on
    const std::string png = fixture_png();
    server = new HttpTestServer([png](const std::string& path) {
        return path == "/held.png" ? HttpReply::held(HttpReply::ok(png, "image/png")) : HttpReply::ok(png, "image/png");
    });
    if (!load_image_source(server->url("/before.png"), std::nullopt)) _exit(8);
    while (server->open_connections() > 0) std::this_thread::sleep_for(5ms);
    threads_before = threads();
    start(server->url("/held.png"), [] {
        const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
        while (server->requests("/held.png") == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
    });
    std::exit(0);
}

}  // namespace exit_while_downloading

TEST(PreviewDownloadsDeathTest, AProcessEndingWhileADownloadRunsEndsCleanly) {
    // A preview closed while its worker downloads, as the print-only window
    // closes itself right after a print.
    EXPECT_EXIT(exit_while_downloading::run([](const std::string& url, const std::function<void()>& arrived) {
                    PreviewCache cache(settling(0ms));
                    build(cache, "@image " + url);
                    arrived();
                }),
                ::testing::ExitedWithCode(0), "");
    // A download that nothing gives up, on a thread of its own: what it uses
    // outlives the statics.
    EXPECT_EXIT(exit_while_downloading::run([](const std::string& url, const std::function<void()>& arrived) {
                    std::thread([url] { (void)load_image_source(url, std::nullopt); }).detach();
                    arrived();
                }),
                ::testing::ExitedWithCode(0), "");
}

// Every picture is too large for the budget: each line says so, and what stands
// in their place is not counted past the budget.
TEST(PreviewDownloads, ABudgetTooSmallForAnyPictureIsNeverExceeded) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::ok(png, "image/png"); });
    PreviewCache cache(settling(0ms, 16));
    const std::string first = server.url("/first.png"), second = server.url("/second.png");
    const auto lines = settled(cache, "@image " + first + "\n@image " + second);
    EXPECT_EQ(lines, (std::vector<PreviewLine>{
                         Message{"download " + first + ": the picture is too large to preview", Align::Left},
                         Message{"download " + second + ": the picture is too large to preview", Align::Left}}));
    EXPECT_LE(cache.bytes(), 16u);
}

TEST(PreviewDownloads, UrlsPastTheDocumentsLimitAreNotFetched) {
    // Never settles within the test: nothing connects to the unused port.
    PreviewCache cache(settling(600s));
    std::string tmpl;
    for (std::size_t i = 0; i <= DOCUMENT_DOWNLOAD_LIMIT; ++i) tmpl += "@image http://127.0.0.1:9/" + std::to_string(i) + "\n";
    tmpl += "@image http://127.0.0.1:9/0 width=50%\n";  // a source already fetched
    const auto lines = build(cache, tmpl);
    ASSERT_EQ(lines.size(), DOCUMENT_DOWNLOAD_LIMIT + 2);
    const PreviewLine loading = Message{std::string(PREVIEW_IMAGE_LOADING), Align::Left};
    for (std::size_t i = 0; i < DOCUMENT_DOWNLOAD_LIMIT; ++i) EXPECT_EQ(lines[i], loading) << i;
    EXPECT_EQ(message_of(lines[DOCUMENT_DOWNLOAD_LIMIT]),
              "download http://127.0.0.1:9/16: a document may download at most 16 images");
    EXPECT_EQ(lines.back(), loading);
}

// The item that takes the job past its 10 m of paper shows why the job does not
// print, in its place, and the preview ends there as the job does: the preview
// and the print agree on every kind of item, also where the preview draws
// larger than the paper takes (a raster QR code of one dot a module, a barcode
// lower than 20 rows).
TEST(PreviewLines, ItemPastTheJobsPaperShowsWhyTheJobDoesNotPrint) {
    TempDir dir;
    const PreviewLine past = Message{paper_limit_text(), Align::Left};
    auto document = [](std::string body) {
        PosFile doc;
        doc.metadata = paper_mm(80.0f);
        doc.body = std::move(body);
        return doc;
    };
    for (const auto& c : testing::paper_cases(dir)) {
        SCOPED_TRACE(c.name);
        const PosFile fits = document(c.body(c.fits));
        const auto all = lines_of(fits.body, fits.metadata, {}, dir.path());
        EXPECT_EQ(std::count(all.begin(), all.end(), past), 0);
        EXPECT_TRUE(render_document(fits, dir.path(), {}).has_value());

        const PosFile over = document(c.body(c.fits + 1) + "after\n");
        const auto cut_short = lines_of(over.body, over.metadata, {}, dir.path());
        ASSERT_EQ(cut_short.size(), all.size() + 1) << "every line that fits, then the message in place of the next";
        EXPECT_EQ(cut_short.back(), past);
        const auto printed = render_document(over, dir.path(), {});
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error(), RenderError(render_error::Encoder{encode_error::Limit{paper_limit_text()}}));
    }
    EXPECT_EQ(paper_limit_text(), "print job needs more than 10 m of paper");
}

// ---------------------------------------------------------------- textures

TEST(PreviewTextures, GreyBecomesOpaqueRgbaRowByRow) {
    const GreyBitmap bitmap{3, 2, {0, 128, 255, 1, 2, 3}};
    const auto pixels = texture_pixels(bitmap);
    ASSERT_EQ(pixels.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint8_t rgba[4];
        std::memcpy(rgba, &pixels[i], 4);
        const std::uint8_t g = bitmap.pixels[i];
        EXPECT_EQ(rgba[0], g);
        EXPECT_EQ(rgba[1], g);
        EXPECT_EQ(rgba[2], g);
        EXPECT_EQ(rgba[3], 255);
    }
    EXPECT_TRUE(texture_pixels(GreyBitmap{}).empty());
}

TEST(PreviewTextures, ContentKeyFollowsSizeAndEveryPixel) {
    GreyBitmap a{13, 3, std::vector<std::uint8_t>(39, 200)};
    const auto key = bitmap_content_key(a);
    EXPECT_EQ(bitmap_content_key(GreyBitmap(a)), key);
    for (std::size_t i : {std::size_t{0}, std::size_t{20}, std::size_t{38}}) {  // in a whole word and in the tail
        GreyBitmap changed = a;
        changed.pixels[i] = 201;
        EXPECT_NE(bitmap_content_key(changed), key) << "pixel " << i;
    }
    EXPECT_NE(bitmap_content_key(GreyBitmap{3, 13, a.pixels}), key);
    EXPECT_NE(bitmap_content_key(GreyBitmap{}), bitmap_content_key(GreyBitmap{1, 0, {}}));
}

}  // namespace
}  // namespace kelvanto
