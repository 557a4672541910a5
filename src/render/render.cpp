/*
 * Turns a document into printer bytes: render_document parses the template body, checks that every
 * parameter has a usable value, substitutes the values into the blocks and hands them to the
 * ESC/POS encoder. Substituter is the visitor that rewrites each kind of block, and to_string
 * turns a failure from any of these stages into one line of text. image_folder_for splits the
 * folder part off a slash-separated file name.
 */
#include "render/render.hpp"

#include "template/parser.hpp"

namespace kelvanto {

namespace {

// Gives "a, b, c"; an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

struct Substituter {
    const ParamValues& values;

    // Text blocks keep their alignment and level and have their spans resolved against the values;
    // the blocks that carry data, below, are copied whole with only their text field substituted.
    Block operator()(const block::Paragraph& p) const { return block::Paragraph{p.align, resolve_spans(p.spans, values)}; }
    Block operator()(const block::Heading& h) const {
        return block::Heading{h.level, h.align, resolve_spans(h.spans, values)};
    }
    Block operator()(const block::AlignedRow& r) const {
        block::AlignedRow out;
        out.segments.reserve(r.segments.size());
        for (const auto& seg : r.segments) out.segments.push_back(RowSegment{seg.align, resolve_spans(seg.spans, values)});
        return out;
    }
    Block operator()(const block::BulletList& l) const {
        block::BulletList out{l.align, {}};
        out.items.reserve(l.items.size());
        for (const auto& item : l.items) out.items.push_back(ListItem{resolve_spans(item.spans, values), item.level});
        return out;
    }
    Block operator()(const block::Image& img) const {
        auto out = img;
        out.source = substitute_text_params(img.source, values);
        return out;
    }
    Block operator()(const block::Barcode& bc) const {
        auto out = bc;
        out.data = substitute_text_params(bc.data, values);
        return out;
    }
    Block operator()(const block::Qr& qr) const {
        auto out = qr;
        out.data = substitute_text_params(qr.data, values);
        return out;
    }
    // Any kind of block without its own overload lands here, so a new kind is copied without
    // substitution until it is given one.
    template <typename Other>
    Block operator()(const Other& other) const {
        return other;  // Rule, Feed, Cut, Date and Time are copied unchanged
    }
};

}  // namespace

std::string to_string(const RenderError& e) {
    struct Visitor {
        std::string operator()(const render_error::Load& l) const { return debug_string(l.error); }
        // Parse errors have their own to_string; the other stages use debug_string.
        std::string operator()(const render_error::Parse& p) const { return to_string(p.error); }
        std::string operator()(const render_error::MissingParameters& m) const {
            return "missing parameters: " + join_names(m.names);
        }
        std::string operator()(const render_error::InvalidBoolean& b) const {
            return "invalid boolean for " + join_names(b.names) + ": use true/false (or 1/0, yes/no)";
        }
        std::string operator()(const render_error::Encoder& enc) const { return debug_string(enc.error); }
        std::string operator()(const render_error::Printer& p) const { return debug_string(p.error); }
    };
    return std::visit(Visitor{}, e);
}

std::optional<std::filesystem::path> image_folder_for(std::string_view file) {
    // Trailing separators do not make a component of their own.
    std::string_view p = file;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::nullopt;  // "" or the root alone
    // Examples: "a.pos" gives an empty path, "receipts/a.pos" gives "receipts", "/a.pos" gives
    // "/", and "dir//a.pos/" gives "dir", because repeated separators before the name are trimmed
    // too.
    const auto slash = p.rfind('/');
    // A bare name has no folder part: it gets an empty path, not nothing, since nothing is kept
    // for "" and "/".
    if (slash == std::string_view::npos) return std::filesystem::path();
    std::string_view parent = p.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::filesystem::path("/");
    return std::filesystem::path(std::string(parent));
}

Blocks substitute_parameters(const Blocks& blocks, const ParamValues& values) {
    Blocks out;
    out.reserve(blocks.size());
    const Substituter substituter{values};
    for (const auto& b : blocks) out.push_back(std::visit(substituter, b));
    return out;
}

std::expected<std::vector<std::uint8_t>, RenderError> render_document(
    const PosFile& document, const std::optional<std::filesystem::path>& image_base_dir, const ParamValues& values,
    const RenderOptions& options) {
    auto blocks = parse_template(document.body);
    if (!blocks) return std::unexpected(render_error::Parse{std::move(blocks.error())});

    const auto parameters = collect_parameters(*blocks);
    std::vector<std::string> missing;
    for (const auto& p : parameters) {
        const auto it = values.find(p.name);
        // A checkbox may be present with an empty value; parse_bool_value judges that value below
        // instead.
        if (it == values.end() || (!p.checkbox && it->second.empty())) missing.push_back(p.name);
    }
    // Missing names are reported before invalid booleans, all of them at once, in the order
    // collect_parameters returns them.
    if (!missing.empty()) return std::unexpected(render_error::MissingParameters{std::move(missing)});

    std::vector<std::string> invalid;
    for (const auto& p : parameters) {
        if (!p.checkbox) continue;
        // find cannot miss here: the missing check above has already returned for any absent
        // parameter.
        if (!parse_bool_value(values.find(p.name)->second).has_value()) invalid.push_back(p.name);
    }
    if (!invalid.empty()) return std::unexpected(render_error::InvalidBoolean{std::move(invalid)});

    EscPosEncoder encoder;
    encoder.metadata = document.metadata;
    encoder.image_base_dir = image_base_dir;
    encoder.fixed_time = options.fixed_time;
    encoder.download = options.download;
    // The encoder gets the document's own metadata and the caller's options; the blocks it
    // receives are substituted copies, and the parsed ones are left untouched.
    auto bytes = encode_escpos(encoder, substitute_parameters(*blocks, values));
    if (!bytes) return std::unexpected(render_error::Encoder{std::move(bytes.error())});
    return std::move(*bytes);
}

}  // namespace kelvanto
