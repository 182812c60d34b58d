// The programs started with a closed standard stream (`<&-`, `>&-`, `2>&-`, as
// some service managers and scripts start them): the session socket must not
// take over the free descriptor, so no log line or console text reaches the
// network and no console read takes the engine's datagrams.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorvel::e2e::cli {
namespace {

const char* stream_name(int fd) {
  return fd == 0 ? "stdin closed" : fd == 1 ? "stdout closed" : "stderr closed";
}

std::unique_ptr<Process>
spawn_closed(const std::string& program, const std::vector<std::string>& args, int closed_fd) {
  return Process::spawn(program, args, test::SpawnOptions{.env = kEnv, .closed = {closed_fd}});
}

// A scripted server that admits the client, answers its Pings and keeps every
// datagram that is not one of the protocol's.
struct ScriptedServer {
  UdpPeer peer;
  std::optional<uint16_t> client_port;
  std::vector<std::string> garbage;
  bool left = false;

  // Serves until `done` holds or the time is up.
  template <class Done>
  void serve(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto d = peer.receive_bytes(50ms);
      if (!d) {
        continue;
      }
      auto packet = proto::Packet::decode(d->bytes);
      if (!packet) {
        garbage.emplace_back(d->bytes.begin(), d->bytes.end());
        continue;
      }
      if (packet->is<proto::Join>() && !client_port) {
        client_port = d->from_port;
        peer.send(d->from_port, proto::Welcome{7, 48000, 120, 1});
      } else if (const auto* ping = packet->get_if<proto::Ping>()) {
        peer.send(d->from_port, proto::Pong{ping->sent_us, 1000});
      } else if (packet->is<proto::Leave>()) {
        left = true;
      }
    }
  }
};

std::string tempo_line(int i) {
  return "session tempo tempo=" + std::to_string(100 + i) + ".00";
}

// With any one standard stream closed the client joins, takes every datagram
// of the server, sends nothing but protocol datagrams and leaves in order.
TEST(CliClosedStreams, ClientKeepsTheSessionSocketOffTheStandardStreams) {
  constexpr int kTempos = 10;
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(stream_name(fd));
    ScriptedServer server;
    auto p = spawn_closed(QUORVEL_CLIENT_BIN,
                          {"127.0.0.1:" + std::to_string(server.peer.port()),
                           "--name",
                           "anna",
                           "--no-audio",
                           "--no-link",
                           "--duration",
                           "3"},
                          fd);
    // Until the command thread reads its input (its greeting is out) or, with
    // standard error closed, the session has begun.
    const Stream shown = fd == 2 ? Stream::Out : Stream::Err;
    const char* started = fd == 2 ? "joined as" : "Type `help` for mix commands";
    server.serve(20s, [&] { return p->wait_for_line(shown, started, 0ms).has_value(); });
    ASSERT_TRUE(server.client_port) << "no Join";
    ASSERT_TRUE(p->wait_for_line(shown, started, 0ms)) << p->text(shown);

    // A console reading the session socket would take some of these.
    for (int i = 1; i <= kTempos; ++i) {
      server.peer.send(*server.client_port,
                       proto::Tempo{proto::TempoState{100.0 + i, 0.0, 0, 4.0, uint32_t(i), 0}});
    }
    server.peer.send(*server.client_port, proto::Roster{{{7, "anna"}, {8, "bob"}}});
    server.serve(20s, [&] { return server.left; });
    EXPECT_TRUE(server.left) << "no Leave";
    EXPECT_EQ(p->wait(10s), 0) << p->text(Stream::Out) << p->text(Stream::Err);
    for (const auto& g : server.garbage) {
      ADD_FAILURE() << "a datagram that is not one of the protocol's: " << g;
    }

    if (fd != 1) {
      for (int i = 1; i <= kTempos; ++i) {
        EXPECT_EQ(count_lines(*p, Stream::Out, tempo_line(i)), 1u) << tempo_line(i);
      }
      EXPECT_EQ(count_lines(*p, Stream::Out, "in the session: anna, bob"), 1u)
          << p->text(Stream::Out);
      EXPECT_EQ(count_lines(*p, Stream::Out, "quorvel_cli: leaving"), 1u) << p->text(Stream::Out);
    }
    EXPECT_EQ(p->text(Stream::Err).find("Error: "), std::string::npos) << p->text(Stream::Err);
  }
}

// A port that was free a moment ago on 127.0.0.1.
uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The server with any one standard stream closed still answers a Ping, with
// nothing but protocol datagrams, and stops in order. Its port is chosen here,
// since with standard output closed its "listening" line cannot be read; a
// port taken meanwhile by someone else is tried again with another.
TEST(CliClosedStreams, ServerAnswersPingsWithAStreamClosed) {
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(stream_name(fd));
    UdpPeer peer;
    std::unique_ptr<Process> server;
    std::optional<proto::Pong> pong;
    std::vector<std::string> garbage;
    for (int attempt = 0; attempt < 3 && !pong; ++attempt) {
      const uint16_t port = free_udp_port();
      server =
          spawn_closed(QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:" + std::to_string(port)}, fd);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!pong && !server->wait(0ms) && std::chrono::steady_clock::now() < deadline) {
        peer.send(port, proto::Ping{42});
        if (auto d = peer.receive_bytes(100ms)) {
          auto packet = proto::Packet::decode(d->bytes);
          if (!packet) {
            garbage.emplace_back(d->bytes.begin(), d->bytes.end());
          } else if (const auto* got = packet->get_if<proto::Pong>()) {
            pong = *got;
          }
        }
      }
    }
    ASSERT_TRUE(pong) << server->text(Stream::Out) << server->text(Stream::Err);
    EXPECT_EQ(pong->sent_us, 42u);
    // Pongs still on their way are all the server sends to a mere pinger.
    while (auto d = peer.receive_bytes(200ms)) {
      if (!proto::Packet::decode(d->bytes)) {
        garbage.emplace_back(d->bytes.begin(), d->bytes.end());
      }
    }
    for (const auto& g : garbage) {
      ADD_FAILURE() << "a datagram that is not one of the protocol's: " << g;
    }
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10s), 0) << server->text(Stream::Out) << server->text(Stream::Err);
  }
}

} // namespace
} // namespace quorvel::e2e::cli
