#pragma once

#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/udp_peer.hpp"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Helpers shared by the terminal client's program tests.
namespace quorvel::e2e::cli {

using namespace std::chrono_literals;

// The client ends with std::_Exit, which skips ThreadSanitizer's exit status;
// halting at the first report makes a race fail the test all the same.
inline const std::vector<std::string> kEnv{
    "NO_COLOR=1", "SPDLOG_LEVEL=info", "TSAN_OPTIONS=halt_on_error=1"};

// A quorvel-server on 127.0.0.1 with a port the system chose.
struct ServerUnderTest {
  std::unique_ptr<Process> process;
  uint16_t port = 0;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

inline ServerUnderTest start_server(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--bind", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  ServerUnderTest server{Process::spawn(QUORVEL_SERVER_BIN, args, kEnv)};
  auto line = server.process->wait_for_line(Stream::Out, "listening on udp://", 10s);
  EXPECT_TRUE(line.has_value()) << server.process->text(Stream::Out)
                                << server.process->text(Stream::Err);
  if (line) {
    server.port = listening_port(*line).value_or(0);
  }
  return server;
}

// A quorvel-client with the given arguments, without Link and audio devices
// unless the arguments ask otherwise.
inline std::unique_ptr<Process> start_client(std::vector<std::string> args) {
  return Process::spawn(QUORVEL_CLIENT_BIN, args, kEnv);
}

// A quorvel-client named anna, without audio devices and Link, joining a
// scripted server and ending after `duration` seconds.
inline std::unique_ptr<Process> start_scripted_client(const UdpPeer& server,
                                                      const std::string& duration) {
  return start_client({"127.0.0.1:" + std::to_string(server.port()),
                       "--name",
                       "anna",
                       "--no-audio",
                       "--no-link",
                       "--duration",
                       duration});
}

// Waits for the client's Join on the scripted server and admits it as player 7.
inline std::optional<UdpPeer::Datagram> admit(UdpPeer& server, Process& p) {
  while (true) {
    auto d = server.receive_bytes(10s);
    if (!d) {
      ADD_FAILURE() << "no Join\n" << p.text(Stream::Out) << p.text(Stream::Err);
      return std::nullopt;
    }
    auto packet = proto::Packet::decode(d->bytes);
    if (packet && packet->is<proto::Join>()) {
      server.send(d->from_port, proto::Welcome{7, 48000, 120, 1});
      return d;
    }
  }
}

// Waits for the next line containing `needle` at or after line `from` and
// moves `from` past it.
inline std::optional<std::string> next_line(Process& p,
                                            Stream stream,
                                            const std::string& needle,
                                            size_t& from,
                                            std::chrono::milliseconds timeout) {
  auto line = p.wait_for_line(stream, needle, timeout, from);
  if (line) {
    auto all = p.lines(stream);
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] == *line) {
        from = i + 1;
        break;
      }
    }
  }
  return line;
}

inline size_t count_lines(const Process& p, Stream stream, const std::string& needle) {
  size_t n = 0;
  for (const auto& line : p.lines(stream)) {
    n += line.find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

} // namespace quorvel::e2e::cli
