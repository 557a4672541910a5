// The preview of a document that names one picture at sixty widths: a black PNG
// of 512 Mi pixels (about half a megabyte) served from 127.0.0.1. Frames are
// built, as a window woken by its downloads builds them, until nothing loads any
// more (or for at most three minutes); the run reports its wall time, the CPU
// time of the whole process (the download workers' decodes included) and how
// many lines ended as pictures.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "preview/preview.hpp"
#include "support/http_test_server.hpp"
#include "support/picture_fixture.hpp"
#include "template/parser.hpp"

namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

void BM_PreviewOfOnePictureAtSixtyWidths(benchmark::State& state) {
    const std::string png = kelvanto::testing::black_png(16384, 32768);
    kelvanto::test::HttpTestServer server(
        [&](const std::string&) { return kelvanto::test::HttpReply::ok(png, "image/png"); });
    std::string tmpl;
    for (int width = 1; width <= 60; ++width)
        tmpl += "@image " + server.url("/wide.png") + " width=" + std::to_string(width) + "\n";
    const auto blocks = kelvanto::parse_template(tmpl);
    if (!blocks) return state.SkipWithError("the template does not parse");
    kelvanto::PosMetadata metadata;
    metadata.page_width_mm = 80.0f;
    double cpu = 0;
    std::size_t pictures = 0;
    for (auto _ : state) {
        kelvanto::PreviewCacheSettings settings;
        settings.settle = 0ms;
        kelvanto::PreviewCache cache(settings);
        const double cpu_before = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::vector<kelvanto::PreviewLine> lines;
        do {
            lines = kelvanto::build_preview_lines(*blocks, metadata, std::nullopt, {}, cache);
            std::this_thread::sleep_for(16ms);  // a frame
        } while (cache.loading() && std::chrono::steady_clock::now() - start < 180s);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu += cpu_seconds() - cpu_before;
        pictures = static_cast<std::size_t>(std::ranges::count_if(
            lines, [](const auto& line) { return std::holds_alternative<kelvanto::preview_line::Image>(line); }));
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["pictures"] = static_cast<double>(pictures);
}
BENCHMARK(BM_PreviewOfOnePictureAtSixtyWidths)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
