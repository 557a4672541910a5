// The template parser with its parameters: any text is parsed twice, and the second
// parse must agree with the first (nothing may carry over from one parse to the next);
// a parsed template must hold the block model's own limits, its collected
// parameters must match its parameter uses, and once every parameter has a value no
// parameter may be left after substitution.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "check.hpp"
#include "render/render.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"

namespace {

using kelvanto::fuzz::check;
namespace block = kelvanto::block;
namespace span = kelvanto::span;

void check_spans(const kelvanto::Spans& spans) {
    for (const auto& s : spans) {
        if (const auto* t = std::get_if<span::Text>(&s)) check(!t->text.empty(), "a text span is never empty");
    }
}

// The limits the block model documents for what the parser makes.
void check_block(const kelvanto::Block& b) {
    std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, block::Paragraph>) {
                check_spans(v.spans);
            } else if constexpr (std::is_same_v<T, block::AlignedRow>) {
                check(v.segments.size() >= 2, "a row has two or more segments");
                for (const auto& seg : v.segments) check_spans(seg.spans);
            } else if constexpr (std::is_same_v<T, block::BulletList>) {
                check(!v.items.empty(), "a list has one or more items");
                for (const auto& item : v.items) check_spans(item.spans);
            } else if constexpr (std::is_same_v<T, block::Heading>) {
                check(v.level == 1 || v.level == 2, "a heading is of level 1 or 2");
                check_spans(v.spans);
            } else if constexpr (std::is_same_v<T, block::Image>) {
                if (const auto* p = std::get_if<kelvanto::image_width::Percent>(&v.width))
                    check(p->value <= 100, "an image width in percent is at most 100");
            } else if constexpr (std::is_same_v<T, block::Qr>) {
                check(v.size >= 1 && v.size <= 16, "a QR module size is 1 to 16");
                check(!v.version || (*v.version >= 1 && *v.version <= 40), "a QR version is 1 to 40");
            }
        },
        b);
}

std::uint64_t line_count(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = kelvanto::parse_template(text);
    const auto again = kelvanto::parse_template(text);
    check(parsed == again, "parsing the same text twice gives the same result");

    if (!parsed) {
        const auto& e = parsed.error();
        check(e.line >= 1 && e.column >= 1, "error positions count from 1", kelvanto::to_string(e));
        // Lines count the comment-stripped text, which has no more lines than the input.
        check(e.line <= line_count(text), "an error line lies within the text", kelvanto::to_string(e));
        return 0;
    }
    const kelvanto::Blocks& blocks = *parsed;
    for (const auto& b : blocks) check_block(b);
    check(!kelvanto::check_parameter_kinds(blocks), "a parsed template uses no name as both kinds");

    // collect_parameters: one entry per name, in byte order, each with the kind of its last use.
    const auto params = kelvanto::collect_parameters(blocks);
    std::map<std::string, bool, std::less<>> last_use;
    kelvanto::for_each_parameter_use(blocks, [&](std::string_view name, bool checkbox) {
        last_use.insert_or_assign(std::string(name), checkbox);
    });
    check(params.size() == last_use.size(), "one collected parameter per used name");
    auto use = last_use.begin();
    for (const auto& p : params) {
        check(use != last_use.end() && p.name == use->first && p.checkbox == use->second,
              "collected parameters are the used names in byte order with their last kind", p.name);
        ++use;
    }

    // Previews with samples (no values) and with the values below.
    kelvanto::ParamValues values;
    for (const auto& p : params) values.emplace(p.name, p.checkbox ? "true" : "x");
    const auto preview = [&](const kelvanto::Spans& spans) {
        (void)kelvanto::spans_preview_text(spans, {});
        (void)kelvanto::spans_preview_text(spans, values);
    };
    for (const auto& b : blocks) {
        if (const auto* p = std::get_if<block::Paragraph>(&b)) {
            preview(p->spans);
        } else if (const auto* h = std::get_if<block::Heading>(&b)) {
            preview(h->spans);
        } else if (const auto* row = std::get_if<block::AlignedRow>(&b)) {
            for (const auto& seg : row->segments) preview(seg.spans);
        } else if (const auto* list = std::get_if<block::BulletList>(&b)) {
            for (const auto& item : list->items) preview(item.spans);
        } else if (const auto* img = std::get_if<block::Image>(&b)) {
            (void)kelvanto::substitute_with_samples(img->source, {});
        } else if (const auto* bc = std::get_if<block::Barcode>(&b)) {
            (void)kelvanto::substitute_with_samples(bc->data, {});
        } else if (const auto* qr = std::get_if<block::Qr>(&b)) {
            (void)kelvanto::substitute_with_samples(qr->data, {});
        }
    }

    // With a value for every parameter, substitution leaves none behind. "x" cannot join
    // the text around it into a new "${" placeholder.
    const auto substituted = kelvanto::substitute_parameters(blocks, values);
    check(substituted.size() == blocks.size(), "substitution keeps the blocks");
    const auto left = kelvanto::collect_parameters(substituted);
    check(left.empty(), "no parameter is left after substitution", left.empty() ? "" : left.front().name);
    return 0;
}
