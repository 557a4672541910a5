#pragma once
// What a piece of work hands to libwebp's incremental decoder: the size of the
// data at each call of WebPIUpdate (each call hands all the data so far).
// libwebp parses a lossless header again from its start at every call that
// ends inside it, so these sizes count that work as work, the same on a busy
// machine as on an idle one.
//
// The count comes from a WebPIUpdate of the test program's own that stands in
// front of libwebp's and passes every call on to it, so only the test programs
// that link this file get it (tests/CMakeLists.txt).

#include <cstdint>
#include <functional>
#include <vector>

namespace kelvanto::testing {

// The data sizes of the calls that `work` made, in order, on any thread.
std::vector<std::uint64_t> webp_updates_of(const std::function<void()>& work);

}  // namespace kelvanto::testing
