#pragma once

#include "quorvel/common/log.hpp"
#include "quorvel/proto/codec.hpp"
#include "quorvel/server/server.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::server::testing {

// Collects what the server logs (level and message with its fields) for as long
// as it lives, at every level and only into the capture, so the test output
// stays readable.
class LogCapture : public test::LogCapture {
 public:
  LogCapture()
      : test::LogCapture({.targets = {log::Target::Server}, .level = log::Trace, .only = true}) {}
  // Events whose text starts with the message.
  std::vector<test::LogLine> find(std::string_view message) const { return starting_with(message); }
};

// Silences the server's log inside one scope (for loops of thousands of joins).
class QuietLog {
 public:
  QuietLog()
      : old_(log::logger(log::Target::Server).level()) {
    log::logger(log::Target::Server).set_level(spdlog::level::off);
  }
  ~QuietLog() { log::logger(log::Target::Server).set_level(old_); }

 private:
  log::Level old_;
};

inline Endpoint addr(uint16_t port) {
  return Endpoint::v4({127, 0, 0, 1}, port);
}

inline ServerConfig pcm_config(uint16_t frame = 120) {
  ServerConfig c;
  c.frame = frame;
  c.jitter = 1; // a frame pushed before a tick is heard in that tick
  return c;
}

inline Server make_server(const ServerConfig& config, uint64_t now = 0) {
  auto server = Server::create(config, now);
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

inline proto::Join
join_msg(std::string name, uint8_t channels = 1, proto::CodecKind codec = proto::CodecKind::Pcm16) {
  return proto::Join{codec, 120, channels, std::move(name)};
}

using Sent = std::vector<std::pair<Endpoint, proto::Packet>>;

// Every datagram of an outgoing list with its destination, in sending order;
// broadcasts decoded from the bytes the list holds.
inline Sent sent(const Outgoing& out) {
  Sent all;
  for (const Outgoing::Entry& entry : out) {
    if (entry.broadcast == Outgoing::kOwn) {
      all.emplace_back(entry.to, entry.packet);
      continue;
    }
    auto decoded = proto::Packet::decode(out.broadcast_bytes(entry.broadcast));
    EXPECT_TRUE(decoded.has_value()) << "a broadcast that does not decode";
    all.emplace_back(entry.to, decoded.value_or(proto::Packet{}));
  }
  return all;
}

// The packets of an outgoing list of one kind, with their destinations.
template <class T>
std::vector<std::pair<Endpoint, T>> of_kind(const Outgoing& out) {
  std::vector<std::pair<Endpoint, T>> found;
  for (const auto& [to, packet] : sent(out)) {
    if (const T* t = packet.template get_if<T>()) {
      found.emplace_back(to, *t);
    }
  }
  return found;
}

// A PCM frame of `samples` values, all equal to v (interleaved if stereo).
inline proto::Audio pcm_audio(uint32_t seq, const std::vector<float>& frame) {
  return proto::Audio{0, seq, proto::CodecKind::Pcm16, proto::f32_to_pcm16(frame)};
}

inline std::vector<float> constant(size_t n, float v) {
  return std::vector<float>(n, v);
}

// A stereo frame of 120 pairs (l, r).
inline std::vector<float> stereo_pairs(float l, float r, size_t pairs = 120) {
  std::vector<float> f(2 * pairs);
  for (size_t i = 0; i < pairs; ++i) {
    f[2 * i] = l;
    f[2 * i + 1] = r;
  }
  return f;
}

// The samples of a PCM Audio payload.
inline std::vector<float> pcm_samples(const proto::Audio& audio) {
  std::vector<float> out(audio.payload.size() / 2);
  proto::pcm16_to_f32(audio.payload, out);
  return out;
}

} // namespace quorvel::server::testing
