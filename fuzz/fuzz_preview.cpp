// The receipt preview's lines. The first input byte chooses the paper (58 or 80 mm,
// or a line width from the second byte, up to and past the renderer's bound) and
// whether parameters have values or show their samples; the rest is the template.
// Relative @image sources resolve against the image fixtures; URLs are refused in
// fuzz builds, so their background fetches end at once.
//
// Invariants: a line width past the bound gives its one message; bitmaps hold
// width x height pixels; the paper holds every line; and a build from a warm
// cache shows exactly what the first build showed.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "check.hpp"
#include "fixed_time.hpp"
#include "preview/preview.hpp"
#include "render/paper.hpp"
#include "template/params.hpp"
#include "template/parser.hpp"

namespace {

using kelvanto::fuzz::check;
using kelvanto::fuzz::fixed_time;

kelvanto::PosMetadata metadata_from(std::uint8_t mode, std::uint8_t width) {
    kelvanto::PosMetadata m;
    m.page_width_mm = (mode & 1) ? 80.0f : 58.0f;
    switch ((mode >> 1) & 3) {
        case 0: break;
        case 1: m.chars_per_line = width; break;                         // 0 to 255 columns
        case 2: m.chars_per_line = kelvanto::MAX_LINE_COLUMNS - 128 + width; break;  // around the bound
        case 3: m.chars_per_line = 4294967295u; break;
    }
    return m;
}

std::string describe(const kelvanto::PreviewLine& line) {
    return std::visit(
        [](const auto& l) -> std::string {
            using L = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<L, kelvanto::preview_line::Text>) return "Text " + l.text;
            else if constexpr (std::is_same_v<L, kelvanto::preview_line::Message>) return "Message " + l.text;
            else if constexpr (std::is_same_v<L, kelvanto::preview_line::Image>)
                return "Image " + std::to_string(l.bitmap.width) + "x" + std::to_string(l.bitmap.height);
            else if constexpr (std::is_same_v<L, kelvanto::preview_line::Feed>) return "Feed " + std::to_string(l.count);
            else return "Rule";
        },
        line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const auto metadata = metadata_from(mode, data[1]);
    const auto blocks = kelvanto::parse_template(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    if (!blocks) return 0;  // the caller shows the parse error instead

    kelvanto::ParamValues values;
    if (mode & 8) {
        for (const auto& p : kelvanto::collect_parameters(*blocks))
            values.emplace(p.name, p.checkbox ? std::string("yes") : std::string("4006381333931"));
    }
    const std::optional<std::filesystem::path> images = std::filesystem::path(KELVANTO_FUZZ_IMAGE_DIR);
    const auto now = fixed_time();

    kelvanto::PreviewCache cache;
    auto lines = kelvanto::build_preview_lines(*blocks, metadata, images, values, cache, now);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (cache.loading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        lines = kelvanto::build_preview_lines(*blocks, metadata, images, values, cache, now);
    }
    check(!cache.loading(), "a refused download ends at once");

    if (const auto error = kelvanto::line_width_error(metadata)) {
        check(lines.size() == 1 && lines[0] == kelvanto::PreviewLine(kelvanto::preview_line::Message{*error, kelvanto::Align::Left}),
              "a line width past the bound gives only its message");
        return 0;
    }

    const auto geometry = kelvanto::preview_geometry(metadata, 1.0f);
    float advances = 0;
    for (const auto& line : lines) {
        if (const auto* img = std::get_if<kelvanto::preview_line::Image>(&line)) {
            check(img->bitmap.pixels.size() == std::size_t{img->bitmap.width} * img->bitmap.height,
                  "a bitmap holds width x height pixels", describe(line));
        }
        const float advance = kelvanto::line_advance(line, geometry);
        check(std::isfinite(advance) && advance >= 0, "every line advances down the paper", describe(line));
        advances += advance;
    }
    check(kelvanto::paper_height(lines, geometry) >= advances, "the paper holds every line");

    const auto warm = kelvanto::build_preview_lines(*blocks, metadata, images, values, cache, now);
    check(warm.size() == lines.size(), "a warm build has the lines of the first");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check(warm[i] == lines[i], "a warm build shows what the first showed", describe(lines[i]) + " / " + describe(warm[i]));
    }
    return 0;
}
