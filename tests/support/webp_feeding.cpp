/*
 * Stands in front of libwebp's WebPIUpdate. The symbol here is found first; it records each call's
 * data size in a shared list under a mutex, then passes the call on to the next definition.
 * webp_updates_of notes the list's length, runs the work, and returns only the entries added
 * since.
 */
#include "support/webp_feeding.hpp"

#include <dlfcn.h>

#include <mutex>

#include <webp/decode.h>

namespace kelvanto::testing {

namespace {

std::mutex lock;
std::vector<std::uint64_t> updates;

void record(std::uint64_t size) {
    const std::lock_guard guard(lock);
    updates.push_back(size);
}

}  // namespace

std::vector<std::uint64_t> webp_updates_of(const std::function<void()>& work) {
    std::size_t before = 0;
    {
        const std::lock_guard guard(lock);
        before = updates.size();
    }
    work();
    const std::lock_guard guard(lock);
    // Only entries from index `before` on are returned, so sizes recorded by earlier work are left
    // out.
    return {updates.begin() + static_cast<std::ptrdiff_t>(before), updates.end()};
}

}  // namespace kelvanto::testing

extern "C" VP8StatusCode WebPIUpdate(WebPIDecoder* decoder, const uint8_t* data, size_t data_size) {
    using Update = VP8StatusCode (*)(WebPIDecoder*, const uint8_t*, size_t);
    // Being static, the next definition is looked up once, on the first call.
    static const auto libwebps = reinterpret_cast<Update>(dlsym(RTLD_NEXT, "WebPIUpdate"));
    kelvanto::testing::record(data_size);
    return libwebps(decoder, data, data_size);
}
