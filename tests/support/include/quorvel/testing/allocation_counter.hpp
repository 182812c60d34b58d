#pragma once

#include <cstddef>

namespace quorvel::test {

// Counts the calls to the global allocation and deallocation functions (every
// form of operator new and delete) made on the constructing thread while it
// lives. Needs the target quorvel_test_alloc, which replaces those functions in
// the executable that links it. One counter per thread at a time.
// Thread-safe: no (use it on the thread it counts). Realtime-safe: yes.
class AllocationCounter {
 public:
  // A counter that is not enabled counts nothing.
  explicit AllocationCounter(bool enabled = true);
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t allocations() const;
  size_t frees() const;
  // Allocations plus frees: zero when the code ran without the allocator.
  size_t calls() const { return allocations() + frees(); }
  // Stops counting; the calls counted until now.
  size_t stop();
};

} // namespace quorvel::test
