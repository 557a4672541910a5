/*
 * Reads and writes the settings file at config_path. load_config reads it with a size cap and
 * hands the text to parse_config, which checks UTF-8, reads the members through JsonReader and
 * normalises the result. save_config creates the folders and replaces the file with the text
 * config_to_pretty_json builds.
 */
#include "ui/config.hpp"

#include <cmath>
#include <cstdlib>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace kelvanto {

void AppConfig::normalize() {
    version = 1;
    trusted_origins.clear();
    // The isfinite test also catches NaN, for which both comparisons would be false: NaN and 30
    // give 40, 150 gives 120, 80 stays.
    if (!std::isfinite(default_page_width_mm) || default_page_width_mm < 40.0f) {
        default_page_width_mm = 40.0f;
    } else if (default_page_width_mm > 120.0f) {
        default_page_width_mm = 120.0f;
    }
    if (last_printer_key) {
        const std::string_view trimmed = utf8::trim(*last_printer_key);
        if (trimmed.empty()) {
            last_printer_key.reset();
        } else if (trimmed.size() != last_printer_key->size()) {
            // The copy is built from the view before the assignment replaces the string the view
            // points into; a key that needs no trimming is left untouched.
            last_printer_key = std::string(trimmed);
        }
    }
}

std::filesystem::path config_path() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = ".";
    }
    return base / "kelvanto" / "config.json";
}

std::optional<AppConfig> parse_config(std::string_view text) {
    if (utf8::find_invalid(text)) return std::nullopt;
    static constexpr JsonMember members[] = {{"version", false},
                                             {"default_page_width_mm", false},
                                             {"last_printer_key", false},
                                             {"trusted_origins", false}};
    AppConfig config;
    JsonReader reader(text);
    const bool ok = reader.read_record("AppConfig", members, JsonArrayForm::LeadingMembers,
                                       [&](std::size_t member) {
                                           // The case numbers are the indices in members, so the
                                           // two must stay in the same order.
                                           switch (member) {
                                               case 0: return reader.read_u32(config.version);
                                               case 1: return reader.read_f32(config.default_page_width_mm);
                                               case 2:
                                                   return reader.read_optional(config.last_printer_key,
                                                                               &JsonReader::read_string);
                                               default: return reader.read_string_list(config.trusted_origins);
                                           }
                                       }) &&
                    reader.finish();
    // finish runs only when read_record has succeeded, since && stops at the first false.
    if (!ok) return std::nullopt;
    config.normalize();
    return config;
}

AppConfig load_config() {
    // The record is a few lines; anything far longer (or an endless device in its
    // place) is no settings file and gives the defaults without being read whole.
    constexpr std::size_t max_settings_bytes = 1 << 20;
    // No error is reported: any failure to read or to parse gives the defaults.
    const auto text = read_whole_file(config_path(), max_settings_bytes);
    if (!text) return AppConfig{};
    return parse_config(*text).value_or(AppConfig{});
}

std::string config_to_pretty_json(const AppConfig& config) {
    // Normalising a copy leaves the caller's record as it was; trusted_origins is never written.
    AppConfig normal = config;
    normal.normalize();
    return "{\n  \"version\": " + std::to_string(normal.version) +
           ",\n  \"default_page_width_mm\": " + format_page_width(normal.default_page_width_mm) +
           ",\n  \"last_printer_key\": " + (normal.last_printer_key ? json_quote(*normal.last_printer_key) : "null") +
           "\n}";
}

std::expected<void, std::string> save_config(const AppConfig& config) {
    const std::filesystem::path path = config_path();
    // The file is written only after its folder exists, and both steps report errors as text
    // through to_string.
    if (auto made = make_folders(path.parent_path()); !made) return std::unexpected(to_string(made.error()));
    if (auto written = replace_file(path, config_to_pretty_json(config)); !written)
        return std::unexpected(to_string(written.error()));
    return {};
}

}  // namespace kelvanto
