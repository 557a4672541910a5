/*
 * Reads and writes the .pos document as JSON through the shared JsonReader and json_quote helpers.
 * Reading runs one record reader per level: the top record hands its metadata member to
 * read_metadata, and load_pos_file wraps deserialize with the file read, byte-order-mark removal
 * and the version check. Writing goes through metadata_members, so the pretty and compact forms
 * hold the same metadata keys in the same order.
 */
#include "template/document.hpp"

#include <utility>
#include <vector>

#include "base/file_io.hpp"

namespace kelvanto {
namespace {

bool read_metadata(JsonReader& reader, PosMetadata& m) {
    // Each array index is the member number passed to the callback below. The flag is true only on
    // page_width_mm, the one member read without read_optional.
    static constexpr JsonMember members[] = {
        {"title", false}, {"page_width_mm", true}, {"chars_per_line", false}, {"codepage", false}};
    return reader.read_record("PosMetadata", members, JsonArrayForm::AllMembers, [&](std::size_t member) {
        switch (member) {
            case 0: return reader.read_optional(m.title, &JsonReader::read_string);
            case 1: return reader.read_f32(m.page_width_mm);
            case 2: return reader.read_optional(m.chars_per_line, &JsonReader::read_u32);
            // default takes member 3, codepage.
            default: return reader.read_optional(m.codepage, &JsonReader::read_string);
        }
    });
}

// The metadata members that are written, in order, as (key, JSON value text).
std::vector<std::pair<std::string_view, std::string>> metadata_members(const PosMetadata& m) {
    // Keeps the order of the read table, so a written document reads back. page_width_mm is always
    // added, so a written metadata object never has zero members.
    std::vector<std::pair<std::string_view, std::string>> members;
    if (m.title) members.emplace_back("title", json_quote(*m.title));
    members.emplace_back("page_width_mm", format_page_width(m.page_width_mm));
    if (m.chars_per_line) members.emplace_back("chars_per_line", std::to_string(*m.chars_per_line));
    if (m.codepage) members.emplace_back("codepage", json_quote(*m.codepage));
    return members;
}

}  // namespace

std::expected<PosFile, JsonError> PosFile::deserialize(std::string_view bytes) {
    static constexpr JsonMember members[] = {{"version", true}, {"metadata", true}, {"body", true}};
    PosFile doc;
    JsonReader reader(bytes);
    const bool ok = reader.read_record("PosFile", members, JsonArrayForm::AllMembers,
                                       [&](std::size_t member) {
                                           switch (member) {
                                               case 0: return reader.read_u32(doc.version);
                                               case 1: return read_metadata(reader, doc.metadata);
                                               default: return reader.read_string(doc.body);
                                           }
                                       }) &&
                    reader.finish();
    // && short-circuits, so finish runs only after the whole record has been read; either failure
    // leaves its message in reader.error().
    if (!ok) return std::unexpected(reader.error());
    return doc;
}

std::expected<PosFile, PosLoadError> load_pos_file(const std::filesystem::path& path) {
    auto data = read_whole_file(path, POS_FILE_BYTE_LIMIT);
    if (!data) return std::unexpected(pos_load_error::Io{data.error()});
    std::string_view bytes = *data;
    // Only this path drops the byte-order mark; deserialize given the same bytes fails.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    auto doc = PosFile::deserialize(bytes);
    if (!doc) return std::unexpected(pos_load_error::Json{std::move(doc.error())});
    // Reached only after deserialize succeeds, so a bad version is seen only in well-formed JSON.
    if (doc->version != 1) return std::unexpected(pos_load_error::UnsupportedVersion{doc->version});
    return std::move(*doc);
}

std::string debug_string(const PosLoadError& e) {
    if (const auto* io = std::get_if<pos_load_error::Io>(&e)) return "Io(" + debug_string(io->error) + ")";
    if (const auto* json = std::get_if<pos_load_error::Json>(&e)) return "Json(" + debug_string(json->error) + ")";
    return "UnsupportedVersion(" + std::to_string(std::get<pos_load_error::UnsupportedVersion>(e).version) + ")";
}

std::string to_pretty_json(const PosFile& doc) {
    // version is written as the literal 1, whatever doc.version holds; to_compact_json writes the
    // field.
    std::string out = "{\n  \"version\": 1,\n  \"metadata\": {\n";
    const auto members = metadata_members(doc.metadata);
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += "    " + json_quote(members[i].first) + ": " + members[i].second;
        // With 3 members the first two end with ",\n" and the last with "\n".
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "  },\n  \"body\": " + json_quote(doc.body) + "\n}";
    return out;
}

std::string to_compact_json(const PosFile& doc) {
    std::string out = "{\"version\":" + std::to_string(doc.version) + ",\"metadata\":{";
    const auto members = metadata_members(doc.metadata);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += json_quote(members[i].first) + ':' + members[i].second;
    }
    out += "},\"body\":" + json_quote(doc.body) + '}';
    return out;
}

}  // namespace kelvanto
