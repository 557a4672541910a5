#pragma once
// How much a piece of work reads: the bytes this process takes in through read()
// and its kind, as the kernel counts them ("rchar" in /proc/self/io), all threads
// together. A test that an endless or oversized input is not read whole checks
// this count, which a busy machine does not change, where a time bound would be
// checking the machine.

#include <cstdint>
#include <functional>
#include <optional>

namespace kelvanto::testing {

// The bytes read while `work` ran; nothing where the kernel keeps no count.
std::optional<std::uint64_t> bytes_read_by(const std::function<void()>& work);

}  // namespace kelvanto::testing
