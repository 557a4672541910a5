// The print job. An input that reads as a .pos document is printed as that document;
// any other input is the template body of a 80 mm document. The job runs at a fixed
// time, with every parameter filled (checkboxes "true", text parameters one fixed
// text), so a template that parses may fail only in the encoder.
//
// A job that prints never carries a native barcode whose data the printer would
// end early and read as commands (a byte outside printable ASCII, a control
// character outside Code 128's code set A), one wider than the paper, nor more
// @feed lines than the job's paper holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "fixed_time.hpp"
#include "render/native_barcode.hpp"
#include "render/paper.hpp"
#include "render/render.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"

namespace {

using kelvanto::fuzz::check;
using kelvanto::fuzz::fixed_time;

// Digits, so that numeric barcodes have something to draw: a valid EAN-13.
constexpr std::string_view kTextValue = "4006381333931";

kelvanto::PosFile document_from(std::string_view bytes) {
    if (!bytes.empty() && (bytes.front() == '{' || bytes.front() == '[')) {
        if (auto doc = kelvanto::PosFile::deserialize(bytes)) return *doc;
    }
    kelvanto::PosFile doc;
    doc.metadata.page_width_mm = 80.0f;
    doc.body = std::string(bytes);
    return doc;
}

// Whether every control character of native Code 128 data stands in code set A,
// judged only by the code-set selections ("{{" is a brace, not a selection).
bool controls_only_in_code_set_a(std::string_view data) {
    char set = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '{' && i + 1 < data.size()) {
            const char code = data[i + 1];
            if (code == 'A' || code == 'B' || code == 'C') set = code;
            if (code == 'S') {
                // One character from the other of A and B: a control character only when that is A.
                if (i + 2 < data.size() && static_cast<unsigned char>(data[i + 2]) < 0x20 && set != 'B') return false;
                const bool brace = i + 3 < data.size() && data[i + 2] == '{' && data[i + 3] == '{';
                i += brace ? 3 : 2;
            } else {
                i += 1;
            }
            continue;
        }
        if (static_cast<unsigned char>(data[i]) < 0x20 && set != 'A') return false;
    }
    return true;
}

// Whether the bytes hold GS k m n followed by exactly `data` (any type byte m).
bool contains_barcode_command(const std::vector<std::uint8_t>& bytes, std::string_view data) {
    const std::size_t n = data.size();
    for (std::size_t i = 0; i + 4 + n <= bytes.size(); ++i) {
        if (bytes[i] == 0x1D && bytes[i + 1] == 0x6B && bytes[i + 3] == n &&
            std::equal(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i + 4),
                       [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; })) {
            return true;
        }
    }
    return false;
}

void check_printed_blocks(const kelvanto::Blocks& blocks, const kelvanto::PosMetadata& metadata,
                          const std::vector<std::uint8_t>& bytes) {
    std::size_t feed_lines = 0;
    for (const auto& b : blocks) {
        if (const auto* f = std::get_if<kelvanto::block::Feed>(&b)) feed_lines += f->lines;
        const auto* bc = std::get_if<kelvanto::block::Barcode>(&b);
        if (!bc || bc->raster) continue;
        for (const char c : bc->data) {
            check(static_cast<unsigned char>(c) < 0x80, "native barcode data is ASCII", bc->data);
            if (bc->symbology != kelvanto::Symbology::Code128)
                check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "native barcode data is printable", bc->data);
        }
        if (bc->symbology == kelvanto::Symbology::Code128) {
            check(bc->data.size() >= 2 && bc->data[0] == '{' && bc->data[1] >= 'A' && bc->data[1] <= 'C',
                  "native Code 128 data starts with its code set", bc->data);
            check(controls_only_in_code_set_a(bc->data), "control characters are data only in code set A", bc->data);
        }
        const auto native = kelvanto::native_barcode(bc->symbology, bc->data, kelvanto::printable_dots(metadata));
        check(native.has_value() && native->dots > 0 && native->dots <= kelvanto::printable_dots(metadata),
              "a native barcode fits the paper", bc->data);
        check(contains_barcode_command(bytes, bc->data), "a native barcode goes out framed by its length", bc->data);
    }
    check(feed_lines * kelvanto::PAPER_LINE_DOTS <= kelvanto::JOB_PAPER_LIMIT_DOTS, "a job feeds at most its paper");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = document_from(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto blocks = kelvanto::parse_template(doc.body);
    kelvanto::ParamValues values;
    if (blocks) {
        for (const auto& p : kelvanto::collect_parameters(*blocks))
            values.emplace(p.name, p.checkbox ? std::string("true") : std::string(kTextValue));
    }

    const kelvanto::RenderOptions options{fixed_time(), {}};
    const auto bytes = kelvanto::render_document(doc, std::string(KELVANTO_FUZZ_IMAGE_DIR), values, options);
    if (bytes) {
        check(blocks.has_value(), "a job renders only when its template parses");
        check(bytes->size() >= 2 && (*bytes)[0] == 0x1B && (*bytes)[1] == 0x40, "a job starts by initialising the printer");
        check_printed_blocks(kelvanto::substitute_parameters(*blocks, values), doc.metadata, *bytes);
        return 0;
    }
    const auto text = kelvanto::to_string(bytes.error());
    if (!blocks) {
        check(std::holds_alternative<kelvanto::render_error::Parse>(bytes.error()), "a template error fails the job",
              text);
        return 0;
    }
    check(std::holds_alternative<kelvanto::render_error::Encoder>(bytes.error()),
          "with every parameter filled only the encoder may fail", text);
    return 0;
}
