// The jitter buffer under any sequence of pushes (in order, reordered,
// repeated, late, far jumps ahead and behind, across the wrap; both codecs and
// payloads of many lengths) and pops: it never holds more than its target and
// headroom, its target stays within its bounds and moves one frame at a time,
// every pop gives one of its three results and is counted as played, lost or
// (only before anything played) neither, and only pushed frames come out,
// whole, each at most once.
#include "fuzz_check.hpp"
#include "jitter_script.hpp"
#include "quorvel/proto/jitter_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using quorvel::fuzz::JitterScript;
using quorvel::fuzz::require;
using quorvel::proto::CodecKind;
using quorvel::proto::EncodedFrame;
using quorvel::proto::JitterBuffer;
using quorvel::proto::PopResult;

constexpr size_t kIdBytes = 4;

// Byte i of a frame's payload is byte (i mod 4) of its push number, so any
// mix-up of payloads shows.
uint8_t payload_byte(uint32_t id, size_t i) {
  return static_cast<uint8_t>(id >> (8 * (i % kIdBytes)));
}

EncodedFrame make_frame(uint32_t id, CodecKind codec, size_t length) {
  EncodedFrame frame;
  frame.codec = codec;
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = payload_byte(id, i);
  }
  frame.payload = std::move(bytes);
  return frame;
}

struct Pushed {
  CodecKind codec;
  size_t length;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JitterScript script(std::span<const uint8_t>(data, size));
  JitterBuffer buffer(script.target(), script.max());
  std::unordered_map<uint32_t, Pushed> outstanding; // pushed, not come out yet
  uint32_t pushes = 0;
  uint64_t frames_out = 0;
  uint64_t lost = 0;
  uint64_t late = 0;
  unsigned target = buffer.target();

  while (auto step = script.next()) {
    if (step->push) {
      const uint32_t id = pushes++;
      const Pushed pushed{step->codec, kIdBytes + step->extra_bytes};
      buffer.push(step->seq, make_frame(id, pushed.codec, pushed.length));
      outstanding.emplace(id, pushed);
      require(buffer.played() == frames_out && buffer.lost() == lost,
              "a push neither plays nor loses a period");
    } else {
      PopResult result = buffer.pop();
      switch (result.kind) {
      case PopResult::Frame:
        require(buffer.played() == frames_out + 1 && buffer.lost() == lost,
                "a frame counts as played");
        break;
      case PopResult::Missing:
        require(buffer.played() == frames_out && buffer.lost() == lost + 1,
                "a concealed period counts as lost");
        break;
      case PopResult::NotReady:
        require(
            buffer.played() == frames_out &&
                (buffer.lost() == lost + 1 || (buffer.lost() == lost && frames_out + lost == 0)),
            "silence counts as lost once anything played");
        break;
      default:
        require(false, "every pop gives one of the three results");
      }
      if (result.kind == PopResult::Frame) {
        const auto& payload = result.frame.payload;
        require(payload.size() >= kIdBytes, "a frame comes out whole");
        const uint32_t id =
            static_cast<uint32_t>(payload[0]) | static_cast<uint32_t>(payload[1]) << 8 |
            static_cast<uint32_t>(payload[2]) << 16 | static_cast<uint32_t>(payload[3]) << 24;
        const auto found = outstanding.find(id);
        require(found != outstanding.end(), "only pushed frames come out, each once");
        require(found->second.codec == result.frame.codec && found->second.length == payload.size(),
                "a frame comes out with its codec and length");
        for (size_t i = 0; i < payload.size(); ++i) {
          require(payload[i] == payload_byte(id, i), "a frame comes out with its own payload");
        }
        outstanding.erase(found);
        ++frames_out;
      }
    }

    require(buffer.min_target() <= buffer.target() && buffer.target() <= buffer.max_target(),
            "the target stays within its bounds");
    require(buffer.target() + 1 >= target && buffer.target() <= target + 1,
            "the target moves one frame at a time");
    target = buffer.target();
    require(buffer.buffered() <= size_t{buffer.target()} + buffer.headroom(),
            "the buffer holds at most its target and headroom");
    require(buffer.played() == frames_out, "played counts the frames that came out");
    require(buffer.lost() >= lost && buffer.late() >= late, "the loss counters never go back");
    lost = buffer.lost();
    late = buffer.late();
  }
  return 0;
}
