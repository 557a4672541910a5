#pragma once
// The per-user settings record and its file, config.json. Nothing is cached: every
// reader loads a fresh copy, every writer stores a whole record.
//
// The file is UTF-8 JSON: an object whose keys "version", "default_page_width_mm",
// "last_printer_key" and "trusted_origins" may come in any order or be missing
// (other keys are skipped, a known key given twice spoils the file), or an array of
// at most those four values in that order. The record is always put in normal form
// after reading and before writing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto {

struct AppConfig {
    std::uint32_t version = 1;             // always 1 once normal
    float default_page_width_mm = 80.0f;   // given to new documents; 40 to 120 once normal
    // The key of the printer that printed last from the Print dialog, or "manual:"
    // followed by the port or queue typed there; once normal never blank and without
    // white space around it.
    std::optional<std::string> last_printer_key;
    std::vector<std::string> trusted_origins;  // read and dropped; never written

    // Version 1; trusted_origins emptied; a width that is not finite or below 40
    // becomes 40 (infinity too), above 120 becomes 120; the key trimmed of Unicode
    // white space, and absent when nothing is left.
    void normalize();

    bool operator==(const AppConfig&) const = default;
};

// $XDG_CONFIG_HOME/kelvanto/config.json, the variable's value used as it is (an
// empty one gives a path relative to the working folder); without it
// $HOME/.config/kelvanto/config.json; without either ./kelvanto/config.json. Read
// from the environment on every call.
std::filesystem::path config_path();

// The record in the file at config_path, normalised. A file that is missing,
// unreadable, not UTF-8 or not a valid record gives the default record, silently.
AppConfig load_config();

// Stores a normalised copy of `config` at config_path, creating the folders on the
// way. The file is replaced whole: a failure halfway leaves the previous file as it
// was. Errors as "{description} (os error {number})".
std::expected<void, std::string> save_config(const AppConfig& config);

// The record a settings text holds, normalised; none when the text is not valid
// UTF-8 or not a valid record (which load_config turns into the defaults).
std::optional<AppConfig> parse_config(std::string_view text);

// The text save_config writes: a normalised copy of `config`, one key per line
// indented by two spaces ("version", "default_page_width_mm", "last_printer_key",
// the last as null when absent), no line feed after the closing brace.
std::string config_to_pretty_json(const AppConfig& config);

}  // namespace kelvanto
