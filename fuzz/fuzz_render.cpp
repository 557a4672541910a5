// The print job. An input that reads as a .pos document is printed as that document;
// any other input is the template body of a 80 mm document. The job runs at a fixed
// time, with every parameter filled (checkboxes "true", text parameters one fixed
// text), so a template that parses may fail only in the encoder.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "fixed_time.hpp"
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
