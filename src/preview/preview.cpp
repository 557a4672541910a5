#include "preview/preview.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <expected>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/channel.hpp"
#include "base/utf8.hpp"
#include "preview/fetch_pool.hpp"
#include "render/align_row.hpp"
#include "render/datetime.hpp"
#include "render/escpos.hpp"
#include "render/native_barcode.hpp"
#include "render/paper.hpp"
#include "render/picture_job.hpp"
#include "render/text_wrap.hpp"

namespace kelvanto {

namespace {

// A picture or symbol as the preview shows it, or the text shown in its place.
using Outcome = FetchOutcome;

// Keys are built from parts that each carry their length, so no text inside a
// part (a path, barcode data) can make two different keys equal.
class Key {
public:
    explicit Key(std::string_view kind) { part(kind); }
    Key& part(std::string_view text) {
        key_ += std::to_string(text.size());
        key_ += ':';
        key_ += text;
        return *this;
    }
    Key& part(std::uint64_t number) { return part(std::to_string(number)); }
    const std::string& str() const { return key_; }

private:
    std::string key_;
};

std::string raster_error_text(const RasterError& e) {
    return std::visit([](const auto& err) { return err.text; }, e);
}

// The data a barcode is tried with once more when its own, holding a parameter,
// does not encode: one that each symbology draws (UPC-E none, it is never drawn).
std::string_view barcode_retry_sample(Symbology s) {
    switch (s) {
        case Symbology::Ean13: return "4006381333931";
        case Symbology::Ean8: return "96385074";
        case Symbology::UpcA: return "036000291452";
        case Symbology::Itf: return "123456";
        case Symbology::Codabar: return "A40156A";
        case Symbology::Code128:
        case Symbology::Code39:
        case Symbology::Code93:
        case Symbology::UpcE:
        case Symbology::Code11: return "TEST12345";
    }
    return "TEST12345";
}

// The data a native barcode is tried with instead: one that each symbology takes
// natively and that fits 80 mm paper (UPC-E none: the preview never draws it).
std::string_view native_barcode_retry_sample(Symbology s) {
    switch (s) {
        case Symbology::Code128: return "{B1234";
        case Symbology::Code39: return "TEST";
        case Symbology::Ean13:
        case Symbology::Ean8:
        case Symbology::UpcA:
        case Symbology::UpcE:
        case Symbology::Itf:
        case Symbology::Codabar:
        case Symbology::Code93:
        case Symbology::Code11: break;
    }
    return barcode_retry_sample(s);
}

// Whether a sample stands in for a parameter of `text`: one without a value, or
// with a blank one. Only then may the preview draw a sample in place of data
// that cannot be drawn; a value of the user's is shown failing as it would print.
bool uses_sample(std::string_view text, const ParamValues& values) {
    bool sample = false;
    for_each_directive_placeholder(text, [&](std::string_view name) {
        const auto it = values.find(std::string(name));
        if (it == values.end() || utf8::is_blank(it->second)) sample = true;
    });
    return sample;
}

using Clock = std::chrono::steady_clock;

// How the loader begins a failure of `source`: a download's "download ", a file's "image ".
std::string loader_prefix(std::string_view source) { return is_image_url(source) ? "download " : "image "; }

std::size_t outcome_bytes(const Outcome& outcome) {
    return outcome ? outcome->pixels.size() : outcome.error().size();
}

}  // namespace

struct PreviewCache::State {
    explicit State(const PreviewCacheSettings& s) : settings(s), pool(s.download, s.workers) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // ---- pictures and symbols, least recently used last
    struct Entry {
        std::string key;
        Outcome outcome;
        std::size_t bytes = 0;
    };

    // The kept outcome for `key`, now the most recently used; valid until the next store.
    const Outcome* find(const std::string& key) {
        const auto it = index.find(key);
        if (it == index.end()) return nullptr;
        entries.splice(entries.begin(), entries, it->second);
        return &it->second->outcome;
    }

    // Room for `size` more bytes within the budget, the least recently used
    // entries evicted for it; false (nothing evicted) when it cannot be made.
    bool make_room(std::size_t size) {
        const std::size_t pinned = used - entry_total;  // the pictures read: what eviction cannot free
        if (size > settings.byte_budget || pinned + size > settings.byte_budget) return false;
        while (used + size > settings.byte_budget) {
            used -= entries.back().bytes;
            entry_total -= entries.back().bytes;
            index.erase(entries.back().key);
            entries.pop_back();
        }
        return true;
    }

    // Keeps a copy of `outcome` under `key` when it fits the budget, evicting the
    // least recently used entries to make room; returns `outcome`.
    const Outcome& store(const std::string& key, const Outcome& outcome) {
        const std::size_t size = sizeof(Entry) + 2 * key.size() + outcome_bytes(outcome);  // the index holds the key too
        if (index.contains(key) || !make_room(size)) return outcome;
        entries.push_front(Entry{key, outcome, size});
        index.emplace(key, entries.begin());
        used += size;
        entry_total += size;
        return outcome;
    }

    // ---- pictures read in the background, local and downloaded: the probe of
    // a source's size by its identity, then each picture by its identity and the
    // size it is shown at
    struct Fetching {
        std::string source;             // trimmed, as fetched
        std::string identity;           // of the picture (picture_identity)
        bool probe = false;
        FetchHandle fetch;              // until its result is collected
        std::optional<Outcome> result;  // once a build has collected it; empty for a probe
        std::size_t bytes = 0;          // of a picture result, counted in `used`
        bool asked = false;             // by the build under way
    };

    // Before a build: the fetches that have ended give their results, and the
    // sizes of their sources. Only here, so that every line of one picture
    // shows the same within a build.
    void begin_build() {
        resized.clear();
        for (auto it = fetching.begin(); it != fetching.end();) {
            Fetching& f = it->second;
            if (!f.probe) resized.insert(f.identity);  // shown (or on its way) at this size by the last build
            std::optional<Fetched> taken = (f.result || !f.fetch) ? std::nullopt : pool.take(f.fetch);
            if (!taken) {
                ++it;
                continue;
            }
            if (taken->source) source_sizes[f.identity] = *taken->source;
            // What was read is not what was counted: forgotten, so that this build
            // counts the picture as it now is and asks for it again.
            if (taken->changed) {
                it = fetching.erase(it);
                continue;
            }
            Outcome outcome = std::move(taken->picture);
            f.fetch.reset();
            // A picture is kept when it fits; a failure, and the failure that
            // takes the place of a picture too large, goes with the record.
            const std::size_t size = sizeof(Fetching) + it->first.size() + outcome_bytes(outcome);
            if (outcome && make_room(size)) {
                f.bytes = size;
                used += size;
            } else if (outcome) {
                outcome = std::unexpected(loader_prefix(f.source) + f.source + ": the picture is too large to preview");
            }
            f.result = std::move(outcome);
            ++it;
        }
    }

    // The outcome of the fetch under `key`, or none while it waits or runs. The
    // first call queues the fetch. A download's probe waits until its source has
    // been asked for `settle` long (an address being typed is not fetched); so
    // does a new size of a picture that the last build showed at another size (a
    // width being typed, the paper's width being dragged): only the size asked
    // for last is decoded. Anything else starts at once.
    const Outcome* fetch(const std::string& key, FetchRequest request) {
        auto [it, added] = fetching.try_emplace(key);
        Fetching& f = it->second;
        f.asked = true;
        if (added) {
            f.source = request.source;
            f.identity = request.identity;
            f.probe = request.probe;
            const bool waits = request.probe ? is_image_url(request.source) : resized.contains(request.identity);
            request.not_before = waits ? Clock::now() + settings.settle : Clock::now();
            auto queued = pool.queue(std::move(request));
            if (queued) f.fetch = std::move(*queued);
            else f.result = std::unexpected(std::move(queued.error()));
        }
        return f.result ? &*f.result : nullptr;
    }

    // After a build: what it did not ask for is forgotten: a fetch still waiting
    // leaves the queue, the result of one under way is dropped when it ends.
    void end_build() {
        std::vector<FetchHandle> dropped;
        for (auto it = fetching.begin(); it != fetching.end();) {
            if (it->second.asked) {
                it->second.asked = false;
                ++it;
                continue;
            }
            used -= it->second.bytes;
            if (it->second.fetch) dropped.push_back(std::move(it->second.fetch));
            it = fetching.erase(it);
        }
        pool.drop(dropped);
        std::erase_if(source_sizes, [&](const auto& entry) { return !sizes_asked.contains(entry.first); });
        sizes_asked.clear();
    }

    bool loading() const {
        return std::ranges::any_of(fetching, [](const auto& entry) { return !entry.second.result.has_value(); });
    }

    void set_wake(std::function<void()> wake) { pool.set_wake(std::move(wake)); }
    bool wakes_host() const { return pool.wakes_host(); }

    PreviewCacheSettings settings;
    std::list<Entry> entries;
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    std::size_t used = 0;         // entries and pictures read in the background
    std::size_t entry_total = 0;  // entries alone: what eviction can free
    std::map<std::string, Fetching> fetching;
    // The sizes of the pictures the last build asked for, by identity, learnt
    // from their probes and decodes; and the identities the build under way asks for.
    std::map<std::string, PixelSize> source_sizes;
    std::set<std::string> sizes_asked;
    // The pictures the last build asked for at some size.
    std::set<std::string> resized;
    FetchPool pool;
};

namespace {

PreviewCache::State& state_of(const std::unique_ptr<PreviewCache::State>& state) {
    if (!state) {
        std::fputs("kelvanto: a moved-from PreviewCache was used; it has no settings (no connect rule)\n", stderr);
        std::abort();
    }
    return *state;
}

}  // namespace

PreviewCache::PreviewCache() : PreviewCache(PreviewCacheSettings{}) {}
PreviewCache::PreviewCache(const PreviewCacheSettings& settings) : state_(std::make_unique<State>(settings)) {}
PreviewCache::~PreviewCache() = default;
PreviewCache::PreviewCache(PreviewCache&&) noexcept = default;
PreviewCache& PreviewCache::operator=(PreviewCache&&) noexcept = default;

void PreviewCache::set_wake(std::function<void()> wake) { state_of(state_).set_wake(std::move(wake)); }
bool PreviewCache::wakes_host() const { return state_ && state_->wakes_host(); }
bool PreviewCache::loading() const { return state_ && state_->loading(); }
std::size_t PreviewCache::bytes() const { return state_ ? state_->used : 0; }

namespace {

class LineBuilder {
public:
    LineBuilder(const PosMetadata& metadata, const std::optional<std::filesystem::path>& base_folder,
                const ParamValues& values, PreviewCache::State& cache, const std::tm* local_time)
        : columns_(line_columns(metadata)),
          dots_(printable_dots(metadata)),
          base_folder_(base_folder),
          values_(values),
          cache_(cache),
          local_time_(local_time),
          job_(&cache.source_sizes, cache.settings.decode_pixel_limit) {}

    void block(const Block& b) {
        if (past_paper_) return;  // nothing after it prints
        std::visit([this](const auto& blk) { add(blk); }, b);
    }

    std::vector<PreviewLine> take() { return std::move(lines_); }

private:
    // The item that takes the job past its paper says so in its place, and the
    // preview ends there as the print would: nothing after it is laid out.
    void paper_crossed() {
        past_paper_ = true;
        lines_.emplace_back(preview_line::Message{paper_limit_text(), Align::Left});
    }

    bool text_line(std::string line, Align align, PreviewTextStyle style) {
        if (!paper_.text_line(style == PreviewTextStyle::Double)) {
            paper_crossed();
            return false;
        }
        lines_.emplace_back(preview_line::Text{std::move(line), align, style});
        return true;
    }

    void text(std::string_view t, std::size_t width, Align align, PreviewTextStyle style = PreviewTextStyle::Normal) {
        for_each_wrapped_line(t, width, [&](std::string_view line) { return text_line(std::string(line), align, style); });
    }

    void picture(Outcome outcome, Align align) {
        if (outcome) {
            lines_.emplace_back(preview_line::Image{std::move(*outcome), align});
        } else {
            lines_.emplace_back(preview_line::Message{std::move(outcome.error()), align});
        }
    }

    void add(const block::Paragraph& p) { text(spans_preview_text(p.spans, values_), columns_, p.align); }

    void add(const block::AlignedRow& r) {
        std::vector<RowText> parts;
        parts.reserve(r.segments.size());
        for (const auto& seg : r.segments) parts.push_back(RowText{seg.align, spans_preview_text(seg.spans, values_)});
        for (const auto& line : compose_aligned_row(collect_row_segments(parts), columns_)) {
            if (past_paper_) return;
            text(line.text, columns_, line.align);
        }
    }

    void add(const block::BulletList& l) {
        for (const auto& item : l.items) {
            if (past_paper_) return;
            for_each_list_item_line(spans_preview_text(item.spans, values_), columns_, item.level,
                                    [&](std::string_view prefix, std::string_view line) {
                                        std::string full(prefix);
                                        full.append(line);
                                        return text_line(std::move(full), l.align, PreviewTextStyle::Normal);
                                    });
        }
    }

    void add(const block::Heading& h) {
        const auto style = h.level == 1 ? PreviewTextStyle::Double : PreviewTextStyle::Bold;
        text(spans_preview_text(h.spans, values_), heading_columns(h.level, columns_), h.align, style);
    }

    void add(const block::Rule&) {
        if (!paper_.text_line(false)) return paper_crossed();
        lines_.emplace_back(preview_line::Rule{});
    }
    void add(const block::Feed& f) {
        if (!paper_.feed(f.lines)) return paper_crossed();
        lines_.emplace_back(preview_line::Feed{f.lines});
    }
    void add(const block::Cut&) {
        if (!paper_.cut()) return paper_crossed();
        lines_.emplace_back(preview_line::Text{"--- cut ---", Align::Center, PreviewTextStyle::Normal});
    }

    void add(const block::Date& d) {
        const std::optional<std::string_view> pattern =
            d.pattern ? std::optional<std::string_view>(*d.pattern) : std::nullopt;
        text(local_time_ ? format_date(pattern, *local_time_) : format_date(pattern), columns_, d.align);
    }

    void add(const block::Time& t) {
        text(local_time_ ? format_time(t.twelve_hour, *local_time_) : format_time(t.twelve_hour), columns_, t.align);
    }

    void add(const block::Image& img) {
        const std::string source = substitute_with_samples(img.source, values_);
        Outcome outcome = image(source, img.width);
        // Shown at its printed size: its rows are the paper's. One that is still
        // loading or failed takes none here (a failed one does not print).
        if (outcome && !paper_.raster(outcome->height)) return paper_crossed();
        picture(std::move(outcome), img.align);
    }

    // A picture is known by what is read (picture_identity) and kept at the size
    // it is shown, never its full size. Pictures are read in the background,
    // local ones as downloads: its line shows PREVIEW_IMAGE_LOADING until the
    // picture is ready. The build counts its pictures as a print job does
    // (PictureJob): a size of one is decoded once, and a picture past the job's
    // bound shows the print's refusal in its place. A size not known yet is
    // learnt by a probe of the picture's header first (shown as loading), so
    // that its decode is counted before it is queued.
    Outcome image(const std::string& source, const ImageWidth& width) {
        const GreySizing sizing = paper_sizing(dots_, width);
        const bool url = is_image_url(source);
        const std::string trimmed(utf8::trim(source));
        // The first sources of the document are fetched; past the limit nothing
        // is, and printing refuses the job.
        if (url && !urls_.contains(trimmed)) {
            if (urls_.size() == DOCUMENT_DOWNLOAD_LIMIT) return std::unexpected(download_limit_text(trimmed));
            urls_.insert(trimmed);
        }
        const std::string identity = job_picture_identity(source, base_folder_);
        cache_.sizes_asked.insert(identity);
        FetchRequest request{.source = trimmed,
                             .width = width,
                             .dots = dots_,
                             .not_before = {},
                             .probe = true,
                             .base_folder = url ? std::nullopt : base_folder_,
                             .identity = identity,
                             .counted = std::nullopt};
        if (!job_.source_size(identity)) {
            const Outcome* probed = cache_.fetch(Key("probe").part(identity).str(), request);
            if (!probed) return std::unexpected(std::string(PREVIEW_IMAGE_LOADING));
            if (!*probed) return *probed;
        }
        const auto size = job_.source_size(identity);
        if (!size) return std::unexpected((url ? "decode " : "image ") + trimmed + ": the picture's size could not be read");
        const PixelSize target = sizing(size->width, size->height);
        if (!job_.count(identity, *size, target)) return std::unexpected(job_pixel_refusal(source, job_.limit()));
        request.probe = false;
        request.counted = *size;
        const Outcome* outcome = cache_.fetch(picture_key(identity, target), std::move(request));
        if (!outcome) return std::unexpected(std::string(PREVIEW_IMAGE_LOADING));
        return *outcome;  // remembered with the fetch, and forgotten with it
    }

    static std::string picture_key(const std::string& identity, PixelSize target) {
        return Key("picture").part(identity).part(target.width).part(target.height).str();
    }

    void add(const block::Barcode& bc) {
        const std::uint32_t rows = std::max<std::uint32_t>(bc.height, 20);
        const bool may_retry = uses_sample(bc.data, values_);
        // Native data go to the printer exactly as substituted; raster data are trimmed by the generator.
        std::string data = substitute_with_samples(bc.data, values_);
        if (!bc.raster) return native_barcode(bc, std::move(data), rows, may_retry);
        data = std::string(utf8::trim(data));
        Key key("barcode");
        key.part(static_cast<std::uint64_t>(bc.symbology)).part(rows).part(dots_).part(may_retry).part(data);
        const auto* hit = cache_.find(key.str());
        Outcome outcome = hit ? *hit : cache_.store(key.str(), raster_barcode(bc.symbology, data, rows, may_retry));
        if (outcome && !paper_.raster(bc.height)) return paper_crossed();
        picture(std::move(outcome), bc.align);
    }

    Outcome raster_barcode(Symbology symbology, std::string_view data, std::uint32_t rows, bool may_retry) const {
        // Every row of the bars is the same: one row is drawn, fitted and repeated.
        auto bars = render_barcode_bitmap(symbology, data, 1);
        if (!bars && may_retry) {
            if (auto sample = render_barcode_bitmap(symbology, barcode_retry_sample(symbology), 1)) bars = std::move(sample);
        }
        if (!bars) return bars_failed(symbology, bars.error());
        return repeat_rows(stretch_to_paper(std::move(*bars), dots_), rows);
    }

    // What the printer draws: refused as the printer output refuses it (the
    // encoder's text), else the symbol the printer reads from the data, as wide
    // as the printer draws it (its module width).
    void native_barcode(const block::Barcode& bc, std::string data, std::uint32_t rows, bool may_retry) {
        auto checked = kelvanto::native_barcode(bc.symbology, data, dots_);
        if (!checked && may_retry) {
            const auto sample = native_barcode_retry_sample(bc.symbology);
            if (auto with_sample = kelvanto::native_barcode(bc.symbology, sample, dots_)) {
                data = sample;
                checked = *with_sample;
            }
        }
        if (!checked) {
            lines_.emplace_back(preview_line::Message{"barcode: " + checked.error(), bc.align});
            return;
        }
        // The printer prints it even where the preview cannot draw it (UPC-E).
        if (!paper_.native_barcode(bc.height, bc.show_text)) return paper_crossed();
        Key key("native barcode");
        key.part(static_cast<std::uint64_t>(bc.symbology)).part(rows).part(checked->module_dots).part(data);
        if (const auto* hit = cache_.find(key.str())) return picture(*hit, bc.align);
        auto bars = render_native_barcode_bitmap(bc.symbology, data, 1);
        Outcome outcome = bars ? Outcome(repeat_rows(resize_nearest(*bars, bars->width * checked->module_dots, 1), rows))
                               : bars_failed(bc.symbology, bars.error());
        picture(cache_.store(key.str(), std::move(outcome)), bc.align);
    }

    static Outcome bars_failed(Symbology symbology, const RasterError& error) {
        return std::unexpected("barcode: " + raster_error_text(error) + " (" +
                               std::string(symbology_display_name(symbology)) +
                               " supports alphanumeric data; URLs and punctuation often fail)");
    }

    void add(const block::Qr& qr) {
        const std::string data = substitute_with_samples(qr.data, values_);
        // Drawn at two pixels a module at least, so that a small code can be seen.
        const auto scale = std::max<std::uint8_t>(qr.size, 2);
        if (!qr.raster) {
            const auto checked = native_qr(data, qr.ecc, qr.size, dots_);
            if (!checked) {
                lines_.emplace_back(preview_line::Message{"qr: " + checked.error(), qr.align});
                return;
            }
            if (!paper_.native_qr(checked->dots)) return paper_crossed();
        }
        Outcome outcome = qr_symbol(data, qr.version, qr.ecc, scale);
        if (qr.raster && outcome) {
            // The rows of the printer's symbol: at its own module size, fitted to the paper.
            std::uint32_t rows = outcome->height;
            if (scale != qr.size) {
                const Outcome printed = qr_symbol(data, qr.version, qr.ecc, qr.size);
                rows = printed ? printed->height : 0;
            }
            if (!paper_.raster(rows)) return paper_crossed();
        }
        picture(std::move(outcome), qr.align);
    }

    // A QR code at `scale` pixels a module, fitted to the paper.
    Outcome qr_symbol(const std::string& data, std::optional<std::uint8_t> version, QrEcc ecc, std::uint8_t scale) {
        Key key("qr");
        key.part(version ? *version + 1u : 0u).part(static_cast<std::uint64_t>(ecc)).part(scale).part(dots_);
        key.part(data);
        if (const auto* hit = cache_.find(key.str())) return *hit;
        auto bitmap = render_qr_bitmap(data, version, ecc, scale);
        Outcome outcome = bitmap ? Outcome(fit_to_paper(*bitmap, dots_, image_width::Natural{}))
                                 : std::unexpected("qr: " + raster_error_text(bitmap.error()));
        return cache_.store(key.str(), std::move(outcome));
    }

    std::size_t columns_;
    std::uint16_t dots_;
    const std::optional<std::filesystem::path>& base_folder_;
    const ParamValues& values_;
    PreviewCache::State& cache_;
    const std::tm* local_time_;
    std::vector<PreviewLine> lines_;
    PaperCount paper_;
    bool past_paper_ = false;
    std::set<std::string> urls_;  // the download sources fetched, at most DOCUMENT_DOWNLOAD_LIMIT
    PictureJob job_;              // the pictures of this build, counted as a print job counts them
};

std::vector<PreviewLine> build_lines(const Blocks& blocks, const PosMetadata& metadata,
                                     const std::optional<std::filesystem::path>& image_base_folder,
                                     const ParamValues& values, PreviewCache::State& cache, const std::tm* local_time) {
    // Checked before anything is laid out: wrapping or drawing at such a width
    // could take longer than anyone waits for a frame.
    cache.begin_build();
    std::vector<PreviewLine> lines;
    if (auto error = line_width_error(metadata)) {
        lines.emplace_back(preview_line::Message{std::move(*error), Align::Left});
    } else {
        LineBuilder builder(metadata, image_base_folder, values, cache, local_time);
        for (const auto& b : blocks) builder.block(b);
        lines = builder.take();
    }
    cache.end_build();
    return lines;
}

}  // namespace

std::vector<PreviewLine> build_preview_lines(const Blocks& blocks, const PosMetadata& metadata,
                                             const std::optional<std::filesystem::path>& image_base_folder,
                                             const ParamValues& values, PreviewCache& cache) {
    return build_lines(blocks, metadata, image_base_folder, values, state_of(cache.state_), nullptr);
}

std::vector<PreviewLine> build_preview_lines(const Blocks& blocks, const PosMetadata& metadata,
                                             const std::optional<std::filesystem::path>& image_base_folder,
                                             const ParamValues& values, PreviewCache& cache,
                                             const std::tm& local_time) {
    return build_lines(blocks, metadata, image_base_folder, values, state_of(cache.state_), &local_time);
}

// ---------------------------------------------------------------- geometry

PreviewGeometry preview_geometry(const PosMetadata& metadata, float zoom) {
    PreviewGeometry g;
    g.columns = line_columns(metadata);
    g.dots = printable_dots(metadata);
    g.scale = std::clamp(zoom, 0.25f, 4.0f) * PREVIEW_SCALE;
    g.paper_width = static_cast<float>(g.dots) * g.scale;
    g.cell_width = g.paper_width / static_cast<float>(g.columns);
    g.line_height = 30.0f * g.scale;
    g.margin = 4.0f * g.scale;
    g.text_size = g.cell_width * 5.0f / 3.0f;
    g.message_text_size = 12.0f * g.scale;
    // A rule keeps the text grid: it takes a whole line, as on paper.
    g.rule_advance = g.line_height;
    const float size = g.message_text_size;
    g.message_font = MessageFont{.advance = [size](char32_t) { return 0.6f * size; }, .row_height = 1.2f * size};
    return g;
}

std::vector<std::string> message_rows(std::string_view text, const PreviewGeometry& g) {
    const std::size_t shown_end = utf8::byte_offset_of_char(text, PREVIEW_MESSAGE_MAX_CHARACTERS);
    std::string shown(text.substr(0, shown_end));
    if (shown_end < text.size()) shown += "\xE2\x80\xA6";
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < shown.size()) {
        float width = 0;
        std::size_t end = start;
        std::size_t after_space = std::string::npos;  // where the row may break: after its last space
        while (end < shown.size() && shown[end] != '\n') {
            const utf8::Decoded d = utf8::decode_at(shown, end);
            const float advance = g.message_font.advance ? g.message_font.advance(d.ch) : 0.0f;
            if (end > start && width + advance > g.paper_width) break;
            width += advance;
            end += d.length;
            if (d.ch == ' ') after_space = end;
        }
        const bool wrapped = end < shown.size() && shown[end] != '\n';
        if (wrapped && after_space != std::string::npos) end = after_space;
        std::size_t row_end = end;
        if (wrapped) {
            while (row_end > start && shown[row_end - 1] == ' ') --row_end;
        }
        rows.emplace_back(shown, start, row_end - start);
        if (!wrapped) {
            start = end + 1;  // past the line feed, or the end
        } else {
            start = end;
            while (start < shown.size() && shown[start] == ' ') ++start;
        }
    }
    return rows;
}

float line_advance(const PreviewLine& line, const PreviewGeometry& g) {
    if (const auto* t = std::get_if<preview_line::Text>(&line)) {
        return t->style == PreviewTextStyle::Double ? 2.0f * g.line_height : g.line_height;
    }
    if (std::holds_alternative<preview_line::Rule>(line)) return g.rule_advance;
    if (const auto* img = std::get_if<preview_line::Image>(&line)) return static_cast<float>(img->bitmap.height) * g.scale;
    if (const auto* f = std::get_if<preview_line::Feed>(&line)) return static_cast<float>(f->count) * g.line_height;
    const auto& message = std::get<preview_line::Message>(line);
    const float rows = static_cast<float>(message_rows(message.text, g).size());
    return std::max(g.line_height, rows * g.message_font.row_height);
}

float paper_height(const std::vector<PreviewLine>& lines, const PreviewGeometry& g) {
    float height = 2.0f * g.margin;
    for (const auto& line : lines) height += line_advance(line, g);
    return std::max(100.0f, height);
}

// ---------------------------------------------------------------- textures

std::vector<std::uint32_t> texture_pixels(const GreyBitmap& bitmap) {
    std::vector<std::uint32_t> out(bitmap.pixels.size());
    // The bytes in memory are R, G, B, A whatever the machine's byte order.
    constexpr bool little = std::endian::native == std::endian::little;
    constexpr std::uint32_t grey_lanes = little ? 0x00010101u : 0x01010100u;
    constexpr std::uint32_t opaque = little ? 0xFF000000u : 0x000000FFu;
    std::ranges::transform(bitmap.pixels, out.begin(), [](std::uint8_t g) { return g * grey_lanes | opaque; });
    return out;
}

std::uint64_t bitmap_content_key(const GreyBitmap& bitmap) {
    // One multiply-rotate round per 8 bytes, then a full avalanche: fast enough
    // to run on every picture every frame, and a changed pixel changes the key.
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15u;
    constexpr std::uint64_t k2 = 0xC2B2AE3D27D4EB4Fu;
    auto round = [](std::uint64_t h, std::uint64_t word) { return std::rotl(h ^ (word * k1), 31) * k2; };
    std::uint64_t h = round(k2, (std::uint64_t{bitmap.width} << 32) | bitmap.height);
    const std::uint8_t* p = bitmap.pixels.data();
    const std::size_t n = bitmap.pixels.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = round(h, word);
    }
    std::uint64_t tail = 0;
    if (n > i) std::memcpy(&tail, p + i, n - i);
    h = round(h, tail ^ (std::uint64_t{n} << 3));
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

}  // namespace kelvanto
