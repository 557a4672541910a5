#include <benchmark/benchmark.h>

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

}  // namespace
