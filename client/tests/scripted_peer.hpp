#pragma once

// Helpers of the session and engine tests: a scripted server on 127.0.0.1 and a
// capture of the engine's log events.

#include "quorvel/client/udp_socket.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/proto/packet.hpp"
#include "quorvel/testing/eventually.hpp"
#include "quorvel/testing/log_capture.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::client::test_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::eventually;

// A UDP "server" on 127.0.0.1 that a test scripts datagram by datagram.
class ScriptedPeer {
 public:
  struct Received {
    proto::Packet packet;
    SocketAddress from;
    Clock::time_point at;
  };

  ScriptedPeer() {
    auto socket = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(socket) << socket.error().render();
    socket_ = std::move(*socket);
    EXPECT_TRUE(socket_.set_read_timeout(20ms));
    address_ = *socket_.local_address();
  }

  const SocketAddress& address() const { return address_; }
  // The client's address, known once it has sent something.
  const std::optional<SocketAddress>& client() const { return client_; }

  // The next datagram that decodes, or none after the time-out.
  std::optional<Received> receive(std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = Clock::now() + timeout;
    std::vector<uint8_t> buffer(proto::RECEIVE_BUFFER_BYTES);
    while (Clock::now() < deadline) {
      auto got = socket_.receive_from(buffer);
      if (!got) {
        continue;
      }
      const auto at = Clock::now();
      auto packet = proto::Packet::decode(std::span<const uint8_t>(buffer.data(), got->first));
      if (!packet) {
        continue;
      }
      client_ = got->second;
      return Received{std::move(*packet), got->second, at};
    }
    return std::nullopt;
  }

  // The next packet of kind T, skipping every other kind.
  template <class T>
  std::optional<T> receive_kind(std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto got = receive(std::max(left, 1ms));
      if (got) {
        if (auto* t = got->packet.get_if<T>()) {
          return *t;
        }
      }
    }
    return std::nullopt;
  }

  // Every packet of kind T that arrives within the window.
  template <class T>
  std::vector<Received> collect(std::chrono::milliseconds window) {
    std::vector<Received> out;
    const auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto got = receive(std::max(left, 1ms));
      if (got && got->packet.is<T>()) {
        out.push_back(std::move(*got));
      }
    }
    return out;
  }

  void send(const proto::Packet& packet) {
    ASSERT_TRUE(client_) << "the client has not sent anything yet";
    send_bytes(packet.encode());
  }
  void send_bytes(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(client_);
    ASSERT_TRUE(socket_.send_to(bytes, *client_));
  }

  // Waits for the Join and answers with the datagrams given.
  std::optional<proto::Join> answer_join(const std::vector<proto::Packet>& answers) {
    auto join = receive_kind<proto::Join>(3000ms);
    if (join) {
      for (const auto& p : answers) {
        send(p);
      }
    }
    return join;
  }

 private:
  UdpSocket socket_;
  SocketAddress address_;
  std::optional<SocketAddress> client_;
};

// Every event written to the engine and session loggers, kept for the tests.
struct LogCapture {
  // The capture, attached to the loggers on first use.
  static test::LogCapture& get() {
    // Never destroyed: detached session threads may still log at exit.
    static auto* capture =
        new test::LogCapture({.targets = {log::Target::Engine, log::Target::Session}});
    return *capture;
  }
};

// Attaches the log capture before any test starts a thread.
class LogCaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogCapture::get(); }
};

inline proto::Welcome welcome(uint16_t id = 7, uint16_t frame = 120, uint8_t channels = 1) {
  return proto::Welcome{id, 48000, frame, channels};
}

} // namespace quorvel::client::test_support
