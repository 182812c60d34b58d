#pragma once

#include "quorvel/proto/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::fuzz {

// The jitter-buffer harness's input: a start target and maximum (one byte
// each), the first sequence number (u32, little-endian), then one op byte per
// step, some followed by an operand. Op bits 0-1: 0 pop, 1 push the next
// number, 2 push relative to the last (an i8 follows), 3 push any number (a
// u32 follows). Bit 2: the codec (set: Pcm16). Bits 3-7: the payload's extra
// length in steps of 64 bytes. Missing bytes read as zero.
class JitterScript {
 public:
  // Up to 1 984 bytes, beyond the largest frame any peer sends.
  static constexpr size_t kExtraStep = 64;
  static constexpr unsigned kMaxTarget = 8;
  static constexpr unsigned kMaxMax = 80;

  enum Op : uint8_t { Pop = 0, PushNext = 1, PushRelative = 2, PushAt = 3 };

  struct Step {
    bool push = false;
    uint32_t seq = 0;
    proto::CodecKind codec = proto::CodecKind::Opus;
    size_t extra_bytes = 0;
  };

  explicit JitterScript(std::span<const uint8_t> data)
      : data_(data) {
    target_ = byte() % (kMaxTarget + 1);
    max_ = byte() % (kMaxMax + 1);
    seq_ = u32();
  }

  unsigned target() const { return target_; }
  unsigned max() const { return max_; }

  // The next step, or nothing at the end of the input.
  std::optional<Step> next() {
    if (pos_ >= data_.size()) {
      return std::nullopt;
    }
    const uint8_t op = byte();
    Step step;
    step.codec = (op & 4) ? proto::CodecKind::Pcm16 : proto::CodecKind::Opus;
    step.extra_bytes = static_cast<size_t>(op >> 3) * kExtraStep;
    switch (op & 3) {
    case Pop:
      return step;
    case PushNext:
      ++seq_;
      break;
    case PushRelative:
      seq_ += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte())));
      break;
    default:
      seq_ = u32();
      break;
    }
    step.push = true;
    step.seq = seq_;
    return step;
  }

  // The bytes of a script, for writing seeds.
  static std::vector<uint8_t> header(unsigned target, unsigned max, uint32_t first_seq) {
    std::vector<uint8_t> out{static_cast<uint8_t>(target), static_cast<uint8_t>(max)};
    append_u32(out, first_seq);
    return out;
  }
  static void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }

 private:
  uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(byte()) << (8 * i);
    }
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  unsigned target_ = 0;
  unsigned max_ = 0;
  uint32_t seq_ = 0;
};

} // namespace quorvel::fuzz
