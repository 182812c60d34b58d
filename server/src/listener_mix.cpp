#include "quorvel/server/listener_mix.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvel::server {
namespace {

// Eight floats through the compilers' vector extension: one AVX register, or
// two SSE registers on the x86-64 baseline. Loads and stores go through memcpy
// as the data need not be aligned; no function takes or returns one, so the
// baseline build keeps its ABI.
using Float8 = float __attribute__((vector_size(32)));

// One source that covers the whole output, with its left and right factors.
struct Contribution {
  const float* samples;
  float left;
  float right;
};

// Sources added per pass over the output: the output is loaded and stored once
// per pass, not once per source, while the per-sample order of the sums stays
// that of the source list.
constexpr size_t kChunk = 16;

// out[j] += c.samples[j] * (j even ? c.left : c.right) for every contribution in
// order, over `floats` (an even count) samples.
[[gnu::always_inline]] inline void
add_chunk_body(float* __restrict out, size_t floats, const Contribution* chunk, size_t count) {
  std::array<Float8, kChunk> factors;
  for (size_t k = 0; k < count; ++k) {
    const float l = chunk[k].left;
    const float r = chunk[k].right;
    factors[k] = Float8{l, r, l, r, l, r, l, r};
  }
  size_t i = 0;
  for (; i + 32 <= floats; i += 32) {
    Float8 a0, a1, a2, a3;
    std::memcpy(&a0, out + i, sizeof a0);
    std::memcpy(&a1, out + i + 8, sizeof a1);
    std::memcpy(&a2, out + i + 16, sizeof a2);
    std::memcpy(&a3, out + i + 24, sizeof a3);
    for (size_t k = 0; k < count; ++k) {
      const float* __restrict src = chunk[k].samples + i;
      Float8 s0, s1, s2, s3;
      std::memcpy(&s0, src, sizeof s0);
      std::memcpy(&s1, src + 8, sizeof s1);
      std::memcpy(&s2, src + 16, sizeof s2);
      std::memcpy(&s3, src + 24, sizeof s3);
      a0 += s0 * factors[k];
      a1 += s1 * factors[k];
      a2 += s2 * factors[k];
      a3 += s3 * factors[k];
    }
    std::memcpy(out + i, &a0, sizeof a0);
    std::memcpy(out + i + 8, &a1, sizeof a1);
    std::memcpy(out + i + 16, &a2, sizeof a2);
    std::memcpy(out + i + 24, &a3, sizeof a3);
  }
  for (; i + 8 <= floats; i += 8) {
    Float8 a;
    std::memcpy(&a, out + i, sizeof a);
    for (size_t k = 0; k < count; ++k) {
      Float8 s;
      std::memcpy(&s, chunk[k].samples + i, sizeof s);
      a += s * factors[k];
    }
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < floats; i += 2) {
    float l = out[i];
    float r = out[i + 1];
    for (size_t k = 0; k < count; ++k) {
      l += chunk[k].samples[i] * chunk[k].left;
      r += chunk[k].samples[i + 1] * chunk[k].right;
    }
    out[i] = l;
    out[i + 1] = r;
  }
}

void add_chunk_baseline(float* out, size_t floats, const Contribution* chunk, size_t count) {
  add_chunk_body(out, floats, chunk, count);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loops with AVX2, chosen at run time. Dispatched by hand rather than
// through an ifunc, whose resolver would run before the sanitizers start. No
// FMA: a fused multiply-add would round differently from the reference mix.
[[gnu::target("avx2")]] void
add_chunk_avx2(float* out, size_t floats, const Contribution* chunk, size_t count) {
  add_chunk_body(out, floats, chunk, count);
}

void add_chunk(float* out, size_t floats, const Contribution* chunk, size_t count) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    add_chunk_avx2(out, floats, chunk, count);
  } else {
    add_chunk_baseline(out, floats, chunk, count);
  }
}
#else
void add_chunk(float* out, size_t floats, const Contribution* chunk, size_t count) {
  add_chunk_baseline(out, floats, chunk, count);
}
#endif

} // namespace

void mix_for_listener(const proto::MixSettings& settings,
                      uint16_t listener,
                      std::span<const proto::MixSource> sources,
                      std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  const size_t out_pairs = out.size() / 2;
  std::array<Contribution, kChunk> chunk;
  size_t pending = 0;
  auto flush = [&] {
    add_chunk(out.data(), 2 * out_pairs, chunk.data(), pending);
    pending = 0;
  };

  // Without a row every source is heard at unity and centre; skip the lookups.
  const bool has_row = settings.has_row(listener);
  for (const proto::MixSource& source : sources) {
    if (source.id == listener) {
      continue;
    }
    const auto [gain, pan] = has_row ? settings.get(listener, source.id) : std::pair{1.0f, 0.0f};
    const float left = pan > 0.0f ? gain * (1.0f - pan) : gain;
    const float right = pan < 0.0f ? gain * (1.0f + pan) : gain;
    if (left == 0.0f && right == 0.0f) {
      continue;
    }
    // A source's frame is never the output buffer, so the two do not overlap.
    if (source.samples.size() / 2 >= out_pairs) {
      chunk[pending++] = {source.samples.data(), left, right};
      if (pending == kChunk) {
        flush();
      }
      continue;
    }
    // A short source adds to its first pairs only; what came before it is
    // added first, so every sample keeps the order of the list.
    if (pending > 0) {
      flush();
    }
    const Contribution shorter{source.samples.data(), left, right};
    add_chunk(out.data(), source.samples.size() / 2 * 2, &shorter, 1);
  }
  if (pending > 0) {
    flush();
  }
  for (float& x : out) {
    x = proto::soft_clip(x);
  }
}

} // namespace quorvel::server
