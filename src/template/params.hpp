#pragma once
// Template parameters: which parameters a parsed template uses, how checkbox
// values read as booleans, and the values put in place for printing and for the
// on-screen preview. Pure functions; none of them fails.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/blocks.hpp"

namespace kelvanto {

// Parameter name -> the text entered for it. Checkbox parameters hold a boolean word.
using ParamValues = std::map<std::string, std::string, std::less<>>;

struct TemplateParameter {
    std::string name;
    bool checkbox = false;  // false for ${Name}, true for $[Name]
    bool operator==(const TemplateParameter&) const = default;
};

// Calls `on_use(name, checkbox)` for every parameter use of the blocks, in order:
// ${Name} and $[Name] spans of paragraphs, headings, row parts and list items, and
// "${...}" placeholders in image sources and barcode and QR data (text parameters).
// @date patterns are not parameter uses.
using ParameterUseSink = std::function<void(std::string_view name, bool checkbox)>;
void for_each_parameter_use(const Blocks& blocks, const ParameterUseSink& on_use);

// One entry per distinct name, sorted by the name's bytes (upper case before lower
// case). Spans give their kinds; "${...}" placeholders in image sources and in
// barcode and QR data are text parameters. A later occurrence's kind wins.
std::vector<TemplateParameter> collect_parameters(const Blocks& blocks);

// "1", "y", "on", "yes", "true" -> true; "0", "n", "no", "off", "false" and the
// empty text -> false; ASCII case and surrounding white space ignored; else none.
std::optional<bool> parse_bool_value(std::string_view value);

// Calls `on_name` for each "${name}" placeholder of a directive string: "${" up to
// the first following "}". The name is not validated. A "${" with no "}" after it
// is no placeholder.
void for_each_directive_placeholder(std::string_view text, const std::function<void(std::string_view)>& on_name);

// Replaces each placeholder by its value when that value is not blank (the value
// itself is inserted untrimmed), else by nothing. Other text is copied unchanged.
std::string substitute_text_params(std::string_view text, const ParamValues& values);

// Text parameters become Text spans holding their value (empty when missing);
// checkbox parameters become Checkbox spans, marked only when the value reads true.
Spans resolve_spans(const Spans& spans, const ParamValues& values);

// As substitute_text_params, but a missing or blank value shows a sample chosen
// from the name (dates, amounts, barcodes, links, names, anything else).
std::string substitute_with_samples(std::string_view text, const ParamValues& values);

// The preview text of a span list: text as written, parameters by value or sample,
// checkboxes as "[x]" or "[ ]".
std::string spans_preview_text(const Spans& spans, const ParamValues& values);

// The sample shown for a text parameter without a value.
std::string_view sample_value_for(std::string_view name);

}  // namespace kelvanto
