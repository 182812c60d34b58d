/*
 * Tests AllocationCounter. It counts each form of operator new and delete, counts a free of memory
 * allocated before it, counts nothing when disabled or after stop, and ignores calls made on
 * another thread.
 */
#include "quorvel/testing/allocation_counter.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <thread>

namespace quorvel::test {
namespace {

// A 64-byte alignment is above the usual default new alignment, so new Wide goes through the
// aligned overloads.
struct alignas(64) Wide {
  char bytes[64];
};

// Keeps the compiler from leaving out a new and delete pair it can see through.
template <class T>
T* escape(T* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

TEST(AllocationCounter, CountsEveryFormOfNewAndDelete) {
  struct Case {
    const char* what;
    void (*run)();
    size_t allocations;
    size_t frees;
  };
  // An array counts as one allocation and one free, whatever its length.
  const Case cases[] = {
      {"nothing", [] {}, 0, 0},
      {"new and delete", [] { delete escape(new int(1)); }, 1, 1},
      {"two of each",
       [] {
         delete escape(new int(1));
         delete escape(new double(2));
       },
       2,
       2},
      {"array", [] { delete[] escape(new int[8]); }, 1, 1},
      {"aligned", [] { delete escape(new Wide); }, 1, 1},
      {"aligned array", [] { delete[] escape(new Wide[2]); }, 1, 1},
      {"nothrow", [] { ::operator delete(escape(::operator new(8, std::nothrow))); }, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before asserting: a failed assertion allocates.
    AllocationCounter count;
    c.run();
    const size_t allocations = count.allocations();
    const size_t frees = count.frees();
    // stop() returns the total of calls, which must equal allocations plus frees.
    const size_t calls = count.stop();
    EXPECT_EQ(allocations, c.allocations);
    EXPECT_EQ(frees, c.frees);
    EXPECT_EQ(calls, c.allocations + c.frees);
  }
}

TEST(AllocationCounter, CountsAFreeOfMemoryAllocatedBeforeIt) {
  auto p = std::make_unique<int>(1);
  escape(p.get());
  AllocationCounter count;
  // The free counts even though its allocation happened before the counter existed.
  p.reset();
  const size_t allocations = count.allocations();
  const size_t frees = count.stop();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(frees, 1u);
}

TEST(AllocationCounter, CountsNothingWhenDisabledOrStopped) {
  size_t uncounted = 0;
  {
    AllocationCounter disabled(false);
    delete escape(new int(1));
    uncounted = disabled.calls();
  }
  EXPECT_EQ(uncounted, 0u);

  AllocationCounter count;
  delete escape(new int(1));
  const size_t counted = count.stop();
  // This pair comes after stop, so calls() stays at 2.
  delete escape(new int(2));
  EXPECT_EQ(counted, 2u);
  EXPECT_EQ(count.calls(), 2u);
}

TEST(AllocationCounter, CountsOnlyItsOwnThread) {
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!go.load()) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 100; ++i) {
      delete escape(new int(i));
    }
    done = true;
  });
  // The counter exists before go is set, so all 100 pairs on the other thread happen while it
  // counts.
  AllocationCounter count;
  go = true;
  while (!done.load()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(count.stop(), 0u);
  other.join();
}

} // namespace
} // namespace quorvel::test
