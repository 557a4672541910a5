/*
 * Hands whole pages of a decoder's buffer back to the system as bands are copied out of it, and
 * builds the size error texts from a format name and the declared dimensions.
 */
#include "image/codec_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kelvanto {

void release_pages(void* buffer, std::size_t from, std::size_t to) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    // Only pages wholly inside the buffer: the allocator keeps its own records
    // just before it.
    const std::uintptr_t first = std::max((begin + page - 1) / page * page, (begin + from) / page * page);
    // Rounding down keeps a page the next band still uses: with 4096-byte pages, begin 4100, from
    // 0 and to 9000, only bytes 8192 to 12288 are released.
    const std::uintptr_t end = (begin + to) / page * page;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

std::string dimensions(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

std::string too_short(std::string_view format, std::uint64_t width, std::uint64_t height) {
    return std::string(format) + " data is too short for " + dimensions(width, height);
}

}  // namespace kelvanto
