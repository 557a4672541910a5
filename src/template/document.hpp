#pragma once
// The .pos document: its types, reading it from a file or from bytes, the load
// error users see, and the exact bytes of its two written forms (pretty for files,
// compact for document links).
//
// The file is UTF-8 JSON, an object {"version", "metadata", "body"} or an array of
// those three values in that order; metadata likewise as an object or an array of
// its four members. Text members hold UTF-8.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace kelvanto {

struct PosMetadata {
    std::optional<std::string> title;
    float page_width_mm = 0.0f;  // paper width; no range is checked
    std::optional<std::uint32_t> chars_per_line;
    std::optional<std::string> codepage;  // carried and written back, never used for printing
    bool operator==(const PosMetadata&) const = default;
};

struct PosFile {
    std::uint32_t version = 1;  // 1 is the only version that loads
    PosMetadata metadata;
    std::string body;  // the template source

    // Reads a document from bytes in memory. Skips no byte-order mark and does not
    // check the version. Nothing partial is returned on failure.
    static std::expected<PosFile, JsonError> deserialize(std::string_view bytes);

    bool operator==(const PosFile&) const = default;
};

namespace pos_load_error {
struct Io {  // the file could not be read
    IoError error;
    bool operator==(const Io&) const = default;
};
struct Json {  // the bytes are not a document
    JsonError error;
    bool operator==(const Json&) const = default;
};
struct UnsupportedVersion {  // a document whose version is not 1
    std::uint32_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
};
}  // namespace pos_load_error

// Case order matters: the index is the case number.
using PosLoadError =
    std::variant<pos_load_error::Io, pos_load_error::Json, pos_load_error::UnsupportedVersion>;

// The largest document file read (16 MiB, the bound of a link's document too): a
// receipt is kilobytes.
inline constexpr std::size_t POS_FILE_BYTE_LIMIT = 16u * 1024u * 1024u;

// Reads the whole file, drops a leading UTF-8 byte-order mark, reads the document and
// checks that its version is 1. A JSON fault is reported before a wrong version. Only
// a regular file of at most POS_FILE_BYTE_LIMIT bytes is read: anything else (a
// FIFO, a device) and a larger file are refused with an I/O error naming the path,
// before anything is read.
std::expected<PosFile, PosLoadError> load_pos_file(const std::filesystem::path& path);

// The form users see: Io(Os { code: 2, kind: NotFound, message: "..." }),
// Json(Error("...", line: 1, column: 1)) or UnsupportedVersion(2).
std::string debug_string(const PosLoadError& e);

// The form the designer saves: two-space indentation, metadata members that are none
// left out, version always 1, no final line feed. Cannot fail.
std::string to_pretty_json(const PosFile& doc);

// The form document links carry: the same members with no white space between tokens,
// holding the document's own version. Cannot fail.
std::string to_compact_json(const PosFile& doc);

}  // namespace kelvanto
