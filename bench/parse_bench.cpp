/*
 * Times parse_template on inputs built before each timing loop, so that only parsing is measured:
 * the 40-line receipt, a generated template of 5000, and two inputs whose size follows the
 * benchmark range, where the fitted complexity exposes any parse cost that grows faster than the
 * input.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "receipt_fixture.hpp"
#include "template/parser.hpp"

namespace {

void BM_ParseReceipt40(benchmark::State& state) {
    const auto& text = kelvanto::bench::receipt_40_lines();
    for (auto _ : state) {
        auto blocks = kelvanto::parse_template(text);
        if (!blocks) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_ParseReceipt40)->Unit(benchmark::kMicrosecond);

void BM_ParseGenerated5000(benchmark::State& state) {
    const auto text = kelvanto::bench::generated_template(5000);
    for (auto _ : state) {
        auto blocks = kelvanto::parse_template(text);
        if (!blocks) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_ParseGenerated5000)->Unit(benchmark::kMillisecond);

// One line of n markers and near-markers: the reported complexity should stay O(N).
void BM_ParseMarkerLine(benchmark::State& state) {
    std::string text;
    // Each repetition adds 13 characters, a whole marker followed by a cut-off one, so range 3750
    // gives a single line of 48,750 characters.
    for (std::int64_t i = 0; i < state.range(0); ++i) text += "x :left: :lef";
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::parse_template(text));
    state.SetComplexityN(state.range(0));
}
// Multiplier 4 from 3750 runs the sizes 3750, 15000, 60000 and 240000.
BENCHMARK(BM_ParseMarkerLine)->RangeMultiplier(4)->Range(3750, 240000)->Complexity()->Unit(benchmark::kMillisecond);

// n list items indented up to 600 levels deep: the reported complexity should stay O(N).
void BM_ParseNestedList(benchmark::State& state) {
    std::string text;
    // The indent is i % 600 spaces, so depth climbs to 599 and then falls back to 0.
    for (std::int64_t i = 0; i < state.range(0); ++i) text += std::string(static_cast<std::size_t>(i % 600), ' ') + "- item\n";
    for (auto _ : state) benchmark::DoNotOptimize(kelvanto::parse_template(text));
    state.SetComplexityN(state.range(0));
}
// Runs the sizes 6250, 25000 and 100000.
BENCHMARK(BM_ParseNestedList)->RangeMultiplier(4)->Range(6250, 100000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
