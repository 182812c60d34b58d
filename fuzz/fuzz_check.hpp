#pragma once

#include <cstdio>
#include <cstdlib>

namespace quorvel::fuzz {

// A broken property: libFuzzer sees the abort as a crash and keeps the input.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

} // namespace quorvel::fuzz
