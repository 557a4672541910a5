#include "support/alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace {

// Constant-initialised: safe to touch from an allocation made while a thread starts or ends.
thread_local bool counting = false;
thread_local std::uint64_t counted = 0;

void* allocate(std::size_t size) {
    if (counting) counted += size;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form that takes plain malloc memory is replaced, so that each new meets
// the matching delete (the address sanitizer checks the pairs). The aligned forms
// stay the library's own, pairs of their own.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kelvanto::testing {

std::uint64_t bytes_allocated_by(const std::function<void()>& work) {
    const std::uint64_t before = counted;
    const bool outer = counting;
    counting = true;
    work();
    counting = outer;
    return counted - before;
}

}  // namespace kelvanto::testing
