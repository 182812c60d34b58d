#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace quorvel::proto {

// The largest payload any peer encodes: PCM of a 480-sample stereo frame (2 bytes
// x 480 x 2). The format allows at most 1 300 PCM or 1 275 Opus bytes, but older
// servers sent such PCM mixes when their Opus encoder was refused.
inline constexpr size_t MAX_FRAME_PAYLOAD = 1920;

// The bytes of one encoded frame in fixed storage, so that frames move between
// threads and through the jitter buffer without the allocator. Bytes beyond the
// capacity are not kept; `overflowed` tells such a payload apart.
// Thread-safe: no. Realtime-safe: yes (never allocates).
class FramePayload {
 public:
  static constexpr size_t kCapacity = MAX_FRAME_PAYLOAD;

  FramePayload() = default;
  FramePayload(std::span<const uint8_t> bytes) { assign(bytes); } // NOLINT: implicit by design
  FramePayload(const std::vector<uint8_t>& bytes)                 // NOLINT: implicit by design
      : FramePayload(std::span<const uint8_t>(bytes)) {}
  FramePayload(std::initializer_list<uint8_t> bytes)
      : FramePayload(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}

  // Copies only the bytes held.
  FramePayload(const FramePayload& other) { *this = other; }
  FramePayload& operator=(const FramePayload& other) {
    if (this != &other) {
      size_ = other.size_;
      overflowed_ = other.overflowed_;
      std::copy_n(other.bytes_.data(), size_, bytes_.data());
    }
    return *this;
  }

  void assign(std::span<const uint8_t> bytes) {
    overflowed_ = bytes.size() > kCapacity;
    size_ = std::min(bytes.size(), kCapacity);
    std::copy_n(bytes.data(), size_, bytes_.data());
  }
  void push_back(uint8_t byte) {
    if (size_ == kCapacity) {
      overflowed_ = true;
      return;
    }
    bytes_[size_++] = byte;
  }
  // New bytes are zero.
  void resize(size_t n) {
    overflowed_ = overflowed_ || n > kCapacity;
    const size_t kept = std::min(n, kCapacity);
    if (kept > size_) {
      std::fill(bytes_.data() + size_, bytes_.data() + kept, uint8_t{0});
    }
    size_ = kept;
  }
  void clear() {
    size_ = 0;
    overflowed_ = false;
  }

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + size_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  // More bytes were given than the capacity holds.
  bool overflowed() const { return overflowed_; }

  friend bool operator==(const FramePayload& a, const FramePayload& b) {
    return a.overflowed_ == b.overflowed_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  size_t size_ = 0;
  bool overflowed_ = false;
  std::array<uint8_t, kCapacity> bytes_;
};

} // namespace quorvel::proto
