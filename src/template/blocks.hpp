#pragma once
// The parsed form of a receipt template: the one document model that the
// encoder prints, the preview draws and the parameter collector reads.
// Plain values: every block owns its strings and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvanto {

// The number is also the argument n of the printer's justification command ESC a n.
enum class Align : std::uint8_t { Left = 0, Center = 1, Right = 2 };

enum class Symbology : std::uint8_t {
    Code128 = 0,
    Ean13 = 1,
    Ean8 = 2,
    Code39 = 3,
    Code93 = 4,  // raster only
    UpcA = 5,
    UpcE = 6,    // native only
    Itf = 7,
    Codabar = 8,
    Code11 = 9,  // raster only
};

// "CODE128", "EAN13", ..., "UPC-A", "UPC-E", "ITF", "CODABAR", "CODE11": used in messages.
std::string_view symbology_display_name(Symbology s);
// True for the symbologies that only exist as raster barcodes (Code 93, Code 11).
bool symbology_is_raster_only(Symbology s);

enum class QrEcc : std::uint8_t { L = 0, M = 1, Q = 2, H = 3 };

namespace span {
struct Text {
    std::string text;  // never empty
    bool operator==(const Text&) const = default;
};
struct TextParam {
    std::string name;  // from ${Name}
    bool operator==(const TextParam&) const = default;
};
struct BoolParam {
    std::string name;  // from $[Name]
    bool operator==(const BoolParam&) const = default;
};
struct Checkbox {
    bool checked = false;  // [] or [ ] unchecked, [x] or [X] checked
    bool operator==(const Checkbox&) const = default;
};
}  // namespace span

using Span = std::variant<span::Text, span::TextParam, span::BoolParam, span::Checkbox>;
using Spans = std::vector<Span>;

struct RowSegment {
    Align align = Align::Left;
    Spans spans;
    bool operator==(const RowSegment&) const = default;
};

struct ListItem {
    Spans spans;
    std::uint8_t level = 0;  // 0 at the top
    bool operator==(const ListItem&) const = default;
};

namespace image_width {
struct Percent {
    std::uint8_t value = 0;  // 0-100 of the printable width
    bool operator==(const Percent&) const = default;
};
struct Dots {
    std::uint16_t value = 0;
    bool operator==(const Dots&) const = default;
};
struct Natural {  // the image's own width, never wider than the printable width
    bool operator==(const Natural&) const = default;
};
}  // namespace image_width

using ImageWidth = std::variant<image_width::Percent, image_width::Dots, image_width::Natural>;

namespace block {
struct Paragraph {
    Align align = Align::Left;
    Spans spans;  // a Text span may hold LFs: one per joined source line
    bool operator==(const Paragraph&) const = default;
};
struct AlignedRow {
    std::vector<RowSegment> segments;  // two or more, in written order
    bool operator==(const AlignedRow&) const = default;
};
struct BulletList {
    Align align = Align::Left;
    std::vector<ListItem> items;  // one or more
    bool operator==(const BulletList&) const = default;
};
struct Heading {
    std::uint8_t level = 1;  // 1 or 2
    Align align = Align::Left;
    Spans spans;
    bool operator==(const Heading&) const = default;
};
struct Rule {
    bool operator==(const Rule&) const = default;
};
struct Feed {
    std::uint8_t lines = 1;
    bool operator==(const Feed&) const = default;
};
struct Cut {
    bool operator==(const Cut&) const = default;
};
struct Image {
    Align align = Align::Left;
    ImageWidth width = image_width::Natural{};
    std::string source;  // as written; may hold ${Name} placeholders
    bool operator==(const Image&) const = default;
};
struct Barcode {
    std::uint8_t height = 64;  // printer dots, 0 allowed
    Symbology symbology = Symbology::Code128;
    Align align = Align::Left;
    bool raster = false;
    bool show_text = false;
    std::string data;  // may hold ${Name} placeholders
    bool operator==(const Barcode&) const = default;
};
struct Qr {
    std::uint8_t size = 4;  // module size in dots (native) or pixels per module (raster), 1-16
    QrEcc ecc = QrEcc::M;
    Align align = Align::Left;
    bool raster = false;
    std::optional<std::uint8_t> version;  // 1-40 when given
    std::string data;  // may hold ${Name} placeholders
    bool operator==(const Qr&) const = default;
};
struct Date {
    Align align = Align::Left;
    std::optional<std::string> pattern;
    bool operator==(const Date&) const = default;
};
struct Time {
    Align align = Align::Left;
    bool twelve_hour = false;
    bool operator==(const Time&) const = default;
};
}  // namespace block

// Case order matters: the index is the case number.
using Block = std::variant<block::Paragraph, block::AlignedRow, block::BulletList, block::Heading,
                           block::Rule, block::Feed, block::Cut, block::Image, block::Barcode,
                           block::Qr, block::Date, block::Time>;
using Blocks = std::vector<Block>;

// The one error of parsing. Lines count the comment-stripped text; columns count
// Unicode scalar values; both from 1.
struct ParseError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    bool operator==(const ParseError&) const = default;
};

// "line {}, column {}: {}"
std::string to_string(const ParseError& e);

}  // namespace kelvanto
