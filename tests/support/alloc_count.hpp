#pragma once
// How much a piece of work copies: the bytes it asks the heap for through new
// (every std::string and std::vector allocates so), counted on the calling
// thread. A test that a bound stops work early, or that work grows no faster
// than its input, checks this count: it is the same on a busy machine as on an
// idle one, where a comparison of times is not.
//
// The count comes from a replacement of the global operator new and delete, so
// only the test programs that link this file get it (tests/CMakeLists.txt).

#include <cstdint>
#include <functional>

namespace kelvanto::testing {

// The bytes allocated with new on this thread while `work` ran.
std::uint64_t bytes_allocated_by(const std::function<void()>& work);

}  // namespace kelvanto::testing
