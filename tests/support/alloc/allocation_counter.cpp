// Replaces the global allocation functions of the executable with counting
// ones. Kept in a library of its own, linked only by the test programs that
// count, and in a file of its own, so the compiler does not pair the malloc and
// free in here with the new and delete expressions of the tests.
#include "quorvel/testing/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {

// Trivially initialised, so they are usable before any constructor has run.
constinit thread_local bool counting = false;
constinit thread_local size_t allocations = 0;
constinit thread_local size_t frees = 0;

void* allocate(size_t size) noexcept {
  if (counting) {
    ++allocations;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(size_t size, std::align_val_t align) noexcept {
  if (counting) {
    ++allocations;
  }
  const auto a = static_cast<size_t>(align);
  const size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void release(void* p) noexcept {
  if (counting && p != nullptr) {
    ++frees;
  }
  std::free(p);
}

void* checked(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

} // namespace

void* operator new(size_t size) {
  return checked(allocate(size));
}
void* operator new[](size_t size) {
  return checked(allocate(size));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(size_t size, std::align_val_t align) {
  return checked(allocate_aligned(size, align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return checked(allocate_aligned(size, align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
// Every allocation function above takes its memory from malloc, so free is the
// matching release; GCC cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
#pragma GCC diagnostic pop

namespace quorvel::test {

AllocationCounter::AllocationCounter(bool enabled) {
  ::allocations = 0;
  ::frees = 0;
  counting = enabled;
}

AllocationCounter::~AllocationCounter() {
  counting = false;
}

size_t AllocationCounter::allocations() const {
  return ::allocations;
}

size_t AllocationCounter::frees() const {
  return ::frees;
}

size_t AllocationCounter::stop() {
  counting = false;
  return calls();
}

} // namespace quorvel::test
