/*
 * Finds, fills and previews the parameters of a parsed template. for_each_parameter_use walks the
 * block list and reports each ${Name} and $[Name] span, plus each ${Name} placeholder in image
 * sources and in barcode and QR data. collect_parameters reduces those reports to a sorted list of
 * unique names with a kind. The substitution functions fill placeholders in directive strings,
 * while resolve_spans and spans_preview_text turn parameter spans into text and checkboxes from a
 * ParamValues map. For placeholders and previews, a missing or blank value counts as unset and
 * yields nothing or a sample chosen from the name.
 */
#include "template/params.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanto {

namespace {

// The value of `name` when present and not blank.
const std::string* usable_value(const ParamValues& values, std::string_view name) {
    const auto it = values.find(name);
    // Blank values give nullptr just like missing ones, so a value of only spaces falls back as if
    // it were unset.
    if (it == values.end() || utf8::is_blank(it->second)) return nullptr;
    return &it->second;
}

bool reads_true(const ParamValues& values, const std::string& name) {
    const auto it = values.find(name);
    // Only a value that parse_bool_value reads as true counts. An absent name, or a word it cannot
    // read such as "maybe", counts as unchecked.
    return it != values.end() && parse_bool_value(it->second) == true;
}

// Copies `text`, replacing each placeholder by what `replacement` gives for its name.
template <typename Replace>
std::string substitute(std::string_view text, Replace replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto dollar = text.find("${", i);
        if (dollar == std::string_view::npos) break;
        const auto close = text.find('}', dollar + 2);
        // An unclosed "${" and everything after it are copied unchanged by the append below.
        if (close == std::string_view::npos) break;  // no placeholder from here on
        out.append(text.substr(i, dollar - i));
        // The name is passed untrimmed and unchecked, so "${ a }" looks up " a ".
        replacement(out, text.substr(dollar + 2, close - dollar - 2));
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

}  // namespace

// This scan matches substitute's, so the names it reports are exactly those that substitution
// would replace.
void for_each_directive_placeholder(std::string_view text, const std::function<void(std::string_view)>& on_name) {
    std::size_t i = 0;
    while (true) {
        const auto dollar = text.find("${", i);
        if (dollar == std::string_view::npos) return;
        const auto close = text.find('}', dollar + 2);
        if (close == std::string_view::npos) return;
        on_name(text.substr(dollar + 2, close - dollar - 2));
        i = close + 1;
    }
}

void for_each_parameter_use(const Blocks& blocks, const ParameterUseSink& on_use) {
    auto spans_of = [&on_use](const Spans& spans) {
        for (const auto& s : spans) {
            if (const auto* t = std::get_if<span::TextParam>(&s)) on_use(t->name, false);
            if (const auto* b = std::get_if<span::BoolParam>(&s)) on_use(b->name, true);
        }
    };
    // Directive strings hold only ${Name} placeholders, so their names are always reported as text
    // parameters.
    auto placeholders_of = [&on_use](std::string_view s) {
        for_each_directive_placeholder(s, [&on_use](std::string_view name) { on_use(name, false); });
    };
    // Block kinds not tested here report no uses.
    for (const auto& b : blocks) {
        if (const auto* p = std::get_if<block::Paragraph>(&b)) {
            spans_of(p->spans);
        } else if (const auto* h = std::get_if<block::Heading>(&b)) {
            spans_of(h->spans);
        } else if (const auto* r = std::get_if<block::AlignedRow>(&b)) {
            for (const auto& seg : r->segments) spans_of(seg.spans);
        } else if (const auto* l = std::get_if<block::BulletList>(&b)) {
            for (const auto& item : l->items) spans_of(item.spans);
        } else if (const auto* img = std::get_if<block::Image>(&b)) {
            placeholders_of(img->source);
        } else if (const auto* bc = std::get_if<block::Barcode>(&b)) {
            placeholders_of(bc->data);
        } else if (const auto* qr = std::get_if<block::Qr>(&b)) {
            placeholders_of(qr->data);
        }
    }
}

std::vector<TemplateParameter> collect_parameters(const Blocks& blocks) {
    // The ordered map both removes duplicates and sorts by byte value, e.g. "Zeta" before "alpha".
    // std::less<> lets find take the string_view without building a string.
    std::map<std::string, bool, std::less<>> names;  // std::string compares by bytes
    for_each_parameter_use(blocks, [&names](std::string_view name, bool checkbox) {
        const auto it = names.find(name);
        if (it == names.end()) {
            names.emplace(std::string(name), checkbox);
        } else {
            it->second = checkbox;  // the later occurrence's kind wins
        }
    });
    std::vector<TemplateParameter> out;
    out.reserve(names.size());
    for (auto& [name, checkbox] : names) out.push_back(TemplateParameter{name, checkbox});
    return out;
}

std::optional<bool> parse_bool_value(std::string_view value) {
    const auto word = ascii_lowercase(utf8::trim(value));
    // Empty or all-white-space text reads as false rather than as unreadable.
    if (word.empty()) return false;
    static constexpr std::string_view yes[] = {"1", "y", "on", "yes", "true"};
    static constexpr std::string_view no[] = {"0", "n", "no", "off", "false"};
    if (std::find(std::begin(yes), std::end(yes), word) != std::end(yes)) return true;
    if (std::find(std::begin(no), std::end(no), word) != std::end(no)) return false;
    // Anything else, e.g. "2" or "nein", gives nullopt, leaving the meaning to the caller.
    return std::nullopt;
}

std::string substitute_text_params(std::string_view text, const ParamValues& values) {
    return substitute(text, [&values](std::string& out, std::string_view name) {
        if (const auto* v = usable_value(values, name)) out += *v;
    });
}

std::string substitute_with_samples(std::string_view text, const ParamValues& values) {
    return substitute(text, [&values](std::string& out, std::string_view name) {
        if (const auto* v = usable_value(values, name)) {
            out += *v;
        } else {
            out += sample_value_for(name);
        }
    });
}

std::string_view sample_value_for(std::string_view name) {
    const auto folded = ascii_lowercase(name);
    auto has = [&folded](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&folded](std::string_view w) { return folded.find(w) != std::string::npos; });
    };
    // The lowercased name is tested in this order and the first match wins. For example,
    // "store_total" contains "total", so it gets the amount sample before the "store" rule is
    // reached.
    if (has({"date"})) return "20260115";
    if (has({"total", "amount", "price"})) return "99.99";
    if (has({"ean", "upc", "barcode"})) return "4006381333931";
    if (has({"url", "link", "qr"})) return "https://example.com/receipt/1234567890";
    if (has({"name", "store"})) return "Sample Store";
    return "1234567890";
}

Spans resolve_spans(const Spans& spans, const ParamValues& values) {
    Spans out;
    out.reserve(spans.size());
    for (const auto& s : spans) {
        if (const auto* t = std::get_if<span::TextParam>(&s)) {
            const auto it = values.find(t->name);
            // Unlike the preview, a blank value is kept as it is and a missing one becomes empty
            // text, never a sample.
            out.emplace_back(span::Text{it == values.end() ? std::string() : it->second});
        } else if (const auto* b = std::get_if<span::BoolParam>(&s)) {
            out.emplace_back(span::Checkbox{reads_true(values, b->name)});
        } else {
            // Plain text and literal checkboxes are copied unchanged.
            out.push_back(s);
        }
    }
    return out;
}

// Renders spans as plain text. Unlike resolve_spans, an unset or blank text parameter shows its
// sample value.
std::string spans_preview_text(const Spans& spans, const ParamValues& values) {
    std::string out;
    for (const auto& s : spans) {
        if (const auto* t = std::get_if<span::Text>(&s)) {
            out += t->text;
        } else if (const auto* p = std::get_if<span::TextParam>(&s)) {
            if (const auto* v = usable_value(values, p->name)) {
                out += *v;
            } else {
                out += sample_value_for(p->name);
            }
        } else if (const auto* b = std::get_if<span::BoolParam>(&s)) {
            out += reads_true(values, b->name) ? "[x]" : "[ ]";
        } else {
            // The remaining span kind is the literal checkbox, written in bracket forms that
            // checkbox_at parses back to the same state.
            out += std::get<span::Checkbox>(s).checked ? "[x]" : "[ ]";
        }
    }
    return out;
}

}  // namespace kelvanto
