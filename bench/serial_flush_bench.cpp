// How long a serial flush waits, on a pseudo-terminal whose output queue is
// counted as rfcomm (Bluetooth) counts it: one packet's size while anything is
// queued, 0 once it is empty. A port whose queue empties after 3.5 s is waited
// for; one whose queue never empties is given up after the stall. Each run
// takes seconds, so each is run once.

#include <benchmark/benchmark.h>

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "print/serial.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct PseudoTerminal {
    int main_fd = -1;
    int sub_fd = -1;
    std::string path;
    PseudoTerminal() {
        char name[256] = {};
        if (::openpty(&main_fd, &sub_fd, name, nullptr, nullptr) == 0) path = name;
    }
    ~PseudoTerminal() {
        if (main_fd >= 0) ::close(main_fd);
        if (sub_fd >= 0) ::close(sub_fd);
    }
};

// Flushes a port whose queue reads 1011 until `empties_after` has passed since
// the flush began (never, when absent); fails the run unless the outcome is `drains`.
void flush_bluetooth_queue(benchmark::State& state, std::optional<std::chrono::milliseconds> empties_after, bool drains) {
    for (auto _ : state) {
        PseudoTerminal pty;
        clock_type::time_point start;
        const kelvanto::OutputQueue queue = [&](int) -> std::expected<std::size_t, int> {
            return empties_after && clock_type::now() - start >= *empties_after ? 0 : 1011;
        };
        auto port = kelvanto::open_serial_port(pty.path, {.queued = queue});
        if (!port) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        start = clock_type::now();
        const auto flushed = port->flush();
        if (flushed.has_value() != drains) state.SkipWithError(drains ? "the flush failed" : "the flush did not fail");
    }
}

void BM_FlushOfABluetoothQueueEmptyingAfter3500ms(benchmark::State& state) {
    flush_bluetooth_queue(state, std::chrono::milliseconds(3500), true);
}
BENCHMARK(BM_FlushOfABluetoothQueueEmptyingAfter3500ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FlushOfABluetoothQueueNeverEmptying(benchmark::State& state) {
    flush_bluetooth_queue(state, std::nullopt, false);
}
BENCHMARK(BM_FlushOfABluetoothQueueNeverEmptying)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
