// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block and keeps no
// counters or PC tables of its own, whereas libFuzzer reads coverage from inline 8-bit
// counters registered with a PC table. Each block is named by a hash of the address the
// hook returns to; the counter of an edge is at (previous block >> 1) xor (this block), so
// that reaching a block from a new place also counts as new coverage.
//
// This file is compiled without instrumentation: the hook must not call itself.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_begin, const std::uintptr_t* pcs_end);
}

namespace {

constexpr std::size_t kEdgeSlots = std::size_t{1} << 16;

alignas(4096) std::uint8_t edge_counters[kEdgeSlots];

// One (pc, flags) pair per counter, as libFuzzer expects from a PC table. The slots
// have no single address, so each gets its number as a stand-in; flags 0: no function entry.
struct PcTableEntry {
    std::uintptr_t pc;
    std::uintptr_t flags;
};
PcTableEntry edge_pcs[kEdgeSlots];

thread_local std::uintptr_t previous_block = 0;

inline std::uintptr_t block_id(std::uintptr_t return_address) {
    // A 64-bit finaliser: nearby addresses land in unrelated slots.
    std::uint64_t h = return_address;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::uintptr_t>(h);
}

__attribute__((constructor)) void register_edge_counters() {
    for (std::size_t i = 0; i < kEdgeSlots; ++i) edge_pcs[i] = PcTableEntry{i + 1, 0};
    __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + kEdgeSlots);
    const auto* first = reinterpret_cast<const std::uintptr_t*>(edge_pcs);
    __sanitizer_cov_pcs_init(first, first + 2 * kEdgeSlots);
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
    const std::uintptr_t here = block_id(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    std::uint8_t& counter = edge_counters[(here ^ previous_block) & (kEdgeSlots - 1)];
    if (counter != 0xff) ++counter;  // saturate: a wrap to 0 would hide a hot edge
    previous_block = here >> 1;
}

// g++ reports floating-point comparisons too; libFuzzer has no use for them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
