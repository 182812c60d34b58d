#pragma once

#include <cstddef>

namespace quorvel::server::testing {

// Counts the process's allocations through the global operator new for
// as long as it lives (when enabled).
class AllocationCount {
 public:
  explicit AllocationCount(bool enabled = true);
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  size_t allocations() const;

 private:
  bool enabled_;
};

} // namespace quorvel::server::testing
