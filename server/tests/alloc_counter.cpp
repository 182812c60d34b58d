#include "alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Plain globals rather than thread-locals: operator new runs before the
// sanitizers' thread set-up, where thread-local storage is not usable yet. The
// tests that count are single-threaded.
std::atomic<bool> counting{false};
std::atomic<size_t> counted{0};
} // namespace

// Replaces the global allocation functions of the test executable; kept in its
// own file so the compiler does not pair the malloc/free inside them with the
// new/delete expressions of the tests.
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) {
    counted.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace quorvel::server::testing {

AllocationCount::AllocationCount(bool enabled)
    : enabled_(enabled) {
  counted.store(0);
  counting.store(enabled);
}

AllocationCount::~AllocationCount() {
  counting.store(false);
}

size_t AllocationCount::allocations() const {
  return counted.load();
}

} // namespace quorvel::server::testing
