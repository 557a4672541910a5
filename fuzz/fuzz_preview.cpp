// The receipt preview's lines. The first input byte chooses the paper (58 or 80 mm,
// or a line width from the second byte, up to and past the renderer's bound) and
// whether parameters have values or show their samples; the rest is the template.
// Relative @image sources resolve against the image fixtures, read and decoded on
// the preview's workers (a fuzz build decodes small pictures only); URLs are
// refused in fuzz builds, so their background fetches end at once. Each wakes the
// build.
//
// Invariants: a line width past the bound gives its one message; bitmaps hold
// width x height pixels; the paper holds every line; a build from a warm cache
// shows exactly what the first build showed; the cache stays within its budget;
// a message that the job needs more than its paper ends the lines; and a native
// barcode whose data the printer output refuses shows that refusal.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/utf8.hpp"
#include "check.hpp"
#include "fixed_time.hpp"
#include "preview/preview.hpp"
#include "render/escpos.hpp"
#include "render/native_barcode.hpp"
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

// What the cache's wake sets, and a wait for it.
struct Woken {
    std::mutex lock;
    std::condition_variable changed;
    bool woken = false;

    void wake() {
        const std::lock_guard guard(lock);
        woken = true;
        changed.notify_all();
    }
    // False when `deadline` passed without a wake.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock);
        if (!changed.wait_until(guard, deadline, [this] { return woken; })) return false;
        woken = false;
        return true;
    }
};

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

// The paper's message stands at most once, and last: nothing after it prints.
void check_paper_limit(const std::vector<kelvanto::PreviewLine>& lines) {
    const kelvanto::PreviewLine said =
        kelvanto::preview_line::Message{kelvanto::paper_limit_text(), kelvanto::Align::Left};
    const auto at = std::find(lines.begin(), lines.end(), said);
    check(at == lines.end() || at + 1 == lines.end(), "the paper's message ends the preview");
}

// Each native barcode alone: where no sample stands in for a parameter, the
// preview shows the printer output's refusal, or draws what it accepts (UPC-E
// aside, which the raster generator refuses).
void check_native_barcodes(const kelvanto::Blocks& blocks, const kelvanto::PosMetadata& metadata,
                           const kelvanto::ParamValues& values, kelvanto::PreviewCache& cache) {
    for (const auto& b : blocks) {
        const auto* bc = std::get_if<kelvanto::block::Barcode>(&b);
        if (!bc || bc->raster) continue;
        bool sample = false;
        kelvanto::for_each_directive_placeholder(bc->data, [&](std::string_view name) {
            const auto it = values.find(std::string(name));
            sample = sample || it == values.end() || kelvanto::utf8::is_blank(it->second);
        });
        if (sample) continue;
        const auto lines = kelvanto::build_preview_lines({b}, metadata, std::nullopt, values, cache, fixed_time());
        check(lines.size() == 1, "a barcode is one line");
        const std::string data = kelvanto::substitute_text_params(bc->data, values);
        const auto printed = kelvanto::native_barcode(bc->symbology, data, kelvanto::printable_dots(metadata));
        const auto* message = std::get_if<kelvanto::preview_line::Message>(&lines[0]);
        if (!printed) {
            check(message && message->text == "barcode: " + printed.error(), "the preview shows the printer's refusal",
                  describe(lines[0]) + " / " + printed.error());
        } else if (message) {
            check(message->text.ends_with("supports alphanumeric data; URLs and punctuation often fail)"),
                  "what the printer takes is drawn", describe(lines[0]));
        }
    }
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

    kelvanto::PreviewCacheSettings settings;
    settings.settle = std::chrono::milliseconds(0);  // nothing is typed here
    // As a window does: idle until the cache wakes it, then build again.
    const auto woken = std::make_shared<Woken>();
    kelvanto::PreviewCache cache(settings);
    cache.set_wake([woken] { woken->wake(); });
    auto lines = kelvanto::build_preview_lines(*blocks, metadata, images, values, cache, now);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cache.loading() && woken->wait_until(deadline)) {
        lines = kelvanto::build_preview_lines(*blocks, metadata, images, values, cache, now);
    }
    check(!cache.loading(), "the pictures are read, and a refused download ends, within the wait");

    if (const auto error = kelvanto::line_width_error(metadata)) {
        check(lines.size() == 1 && lines[0] == kelvanto::PreviewLine(kelvanto::preview_line::Message{*error, kelvanto::Align::Left}),
              "a line width past the bound gives only its message");
        return 0;
    }

    check(cache.bytes() <= settings.byte_budget, "the cache stays within its budget");
    check_paper_limit(lines);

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
    // Last: a build of one block forgets the downloads the others asked for.
    check_native_barcodes(*blocks, metadata, values, cache);
    return 0;
}
