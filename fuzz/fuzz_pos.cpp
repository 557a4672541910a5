// The .pos reader: any bytes go to PosFile::deserialize. A document it reads must read
// back equal from both written forms: the compact one as it is, the pretty one with
// version 1, which that form always writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "template/document.hpp"

namespace {

using kelvanto::fuzz::check;

void check_reads_back(const kelvanto::PosFile& expected, const std::string& written, std::string_view form) {
    const auto back = kelvanto::PosFile::deserialize(written);
    check(back.has_value(), form, back ? written : kelvanto::to_string(back.error()) + "\n" + written);
    check(*back == expected, form, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto doc = kelvanto::PosFile::deserialize(bytes);
    if (!doc) {
        const auto& e = doc.error();
        check(e.line >= 1, "JSON error lines count from 1", kelvanto::to_string(e));
        (void)kelvanto::debug_string(e);
        return 0;
    }
    check_reads_back(*doc, kelvanto::to_compact_json(*doc), "the compact form reads back equal");
    kelvanto::PosFile as_saved = *doc;
    as_saved.version = 1;
    check_reads_back(as_saved, kelvanto::to_pretty_json(*doc), "the pretty form reads back equal with version 1");
    return 0;
}
