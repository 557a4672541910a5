// The settings reader on any bytes. A text it reads gives a record in normal form, and
// the text that saving writes for that record reads back as the same record.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "check.hpp"
#include "ui/config.hpp"

namespace {

using kelvanto::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = kelvanto::parse_config(text);
    if (!config) return 0;

    const std::string written = kelvanto::config_to_pretty_json(*config);
    check(config->version == 1, "a read record has version 1", written);
    check(std::isfinite(config->default_page_width_mm) && config->default_page_width_mm >= 40.0f &&
              config->default_page_width_mm <= 120.0f,
          "a read width lies from 40 to 120", written);
    check(config->trusted_origins.empty(), "trusted origins are dropped", written);
    if (config->last_printer_key) {
        const std::string& key = *config->last_printer_key;
        check(!key.empty() && kelvanto::utf8::trim(key).size() == key.size(),
              "a read key is neither blank nor padded", written);
    }
    kelvanto::AppConfig again = *config;
    again.normalize();
    check(again == *config, "a read record is already normal", written);

    const auto back = kelvanto::parse_config(written);
    check(back.has_value(), "the written text reads", written);
    check(*back == *config, "the written text reads back as the same record", written);
    return 0;
}
