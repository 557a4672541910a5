#pragma once
// The print job: a document and its parameter values become the ESC/POS bytes
// sent to the printer, or one RenderError that the command line prints and the
// Print dialog shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "print/printer.hpp"
#include "render/escpos.hpp"
#include "template/blocks.hpp"
#include "template/document.hpp"
#include "template/params.hpp"

namespace kelvanto {

namespace render_error {
struct Load {  // the .pos file could not be loaded
    PosLoadError error;
    bool operator==(const Load&) const = default;
};
struct Parse {
    ParseError error;
    bool operator==(const Parse&) const = default;
};
struct MissingParameters {  // names in byte order
    std::vector<std::string> names;
    bool operator==(const MissingParameters&) const = default;
};
struct InvalidBoolean {  // checkbox parameters whose value is no boolean word, in byte order
    std::vector<std::string> names;
    bool operator==(const InvalidBoolean&) const = default;
};
struct Encoder {
    EncodeError error;
    bool operator==(const Encoder&) const = default;
};
struct Printer {  // the printer could not be opened or written
    PrintError error;
    bool operator==(const Printer&) const = default;
};
}  // namespace render_error

using RenderError = std::variant<render_error::Load, render_error::Parse, render_error::MissingParameters,
                                 render_error::InvalidBoolean, render_error::Encoder, render_error::Printer>;

// What users see: the load, encoder and printer errors in their debug forms, the
// parse error as "line {}, column {}: {}", "missing parameters: {}" and
// "invalid boolean for {}: use true/false (or 1/0, yes/no)" with names joined by ", ".
std::string to_string(const RenderError& e);

// The block list with every parameter put in place: spans resolved, ${Name} in image
// sources and barcode and QR data substituted; @date patterns stay as written.
Blocks substitute_parameters(const Blocks& blocks, const ParamValues& values);

// The folder against which relative image paths of the document file `file` resolve:
// the text before its last path component, exactly as written ("" for a bare file
// name, so they resolve against the working folder); none when the path has no
// parent ("" or "/"). The command line and the Print dialog both use it.
std::optional<std::filesystem::path> image_folder_for(std::string_view file);

// Options of one job beyond the document and its values.
struct RenderOptions {
    std::optional<std::tm> fixed_time;  // the time @date and @time print; the clock when none
    DownloadSettings download;
};

// Parses the body, checks the values (missing first, then invalid booleans),
// substitutes them and encodes. A text parameter is missing when it has no value or
// an empty one; a checkbox parameter when it has no value. Relative image paths
// resolve against `image_base_dir`.
std::expected<std::vector<std::uint8_t>, RenderError> render_document(
    const PosFile& document, const std::optional<std::filesystem::path>& image_base_dir, const ParamValues& values,
    const RenderOptions& options = {});

}  // namespace kelvanto
