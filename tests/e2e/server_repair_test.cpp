// A client behind a path that loses datagrams still comes to hold the session
// state: the server sends every player the current Tempo and Roster again
// every two seconds.
#include "quorvel/proto/packet.hpp"
#include "support/process.hpp"
#include "support/running_server.hpp"
#include "support/udp_peer.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands between one client and the server on loopback, forwarding both ways
// and dropping the datagrams from the server that `drop` picks.
class DroppingRelay {
 public:
  using Rule = std::function<bool(const proto::Packet&)>;

  DroppingRelay(uint16_t server_port, Rule drop)
      : server_port_(server_port)
      , drop_(std::move(drop))
      , upstream_([this] {
        while (!stop_) {
          if (auto d = client_side_.receive_bytes(20ms)) {
            client_port_ = d->from_port;
            server_side_.send_bytes(server_port_, d->bytes);
          }
        }
      })
      , downstream_([this] {
        while (!stop_) {
          auto d = server_side_.receive_bytes(20ms);
          if (!d || client_port_ == 0) {
            continue;
          }
          auto packet = proto::Packet::decode(d->bytes);
          if (packet && drop_(*packet)) {
            std::lock_guard lock(mutex_);
            dropped_.push_back({*packet, Clock::now()});
            continue;
          }
          client_side_.send_bytes(client_port_, d->bytes);
        }
      }) {}
  ~DroppingRelay() {
    stop_ = true;
    upstream_.join();
    downstream_.join();
  }

  // Where the client sends.
  uint16_t port() const { return client_side_.port(); }

  struct Dropped {
    proto::Packet packet;
    Clock::time_point at;
  };
  std::vector<Dropped> dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  UdpPeer client_side_;
  UdpPeer server_side_; // the player's address as the server sees it
  const uint16_t server_port_;
  const Rule drop_;
  std::atomic<uint16_t> client_port_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Dropped> dropped_;
  std::thread upstream_;
  std::thread downstream_;
};

// The terminal client loses the first Roster the server sends it and, later,
// the Tempo of a change: it holds the current roster and tempo all the same,
// about 2 s later.
TEST(ServerRepair, AClientThatLostARosterAndATempoHoldsTheCurrentStateWithinTwoSeconds) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  bool roster_dropped = false;
  bool tempo_dropped = false;
  // Only the downstream thread calls the rule.
  DroppingRelay relay(server.port(), [&](const proto::Packet& packet) {
    if (packet.is<proto::Roster>() && !roster_dropped) {
      return roster_dropped = true;
    }
    const auto* tempo = packet.get_if<proto::Tempo>();
    if (tempo != nullptr && tempo->state.version >= 2 && !tempo_dropped) {
      return tempo_dropped = true;
    }
    return false;
  });

  auto client = Process::spawn(QUORVEL_CLIENT_BIN,
                               {"127.0.0.1:" + std::to_string(relay.port()),
                                "--name",
                                "anna",
                                "--no-audio",
                                "--no-link",
                                "--duration",
                                "30"},
                               {"NO_COLOR=1", "SPDLOG_LEVEL=info"});
  ASSERT_TRUE(client->wait_for_line(Stream::Out, "joined as", 10s)) << client->text(Stream::Out);

  // The roster that followed the Welcome was lost; the repair brings it.
  auto in_session = client->wait_for_line(Stream::Out, "in the session: anna", 5s);
  ASSERT_TRUE(in_session) << client->text(Stream::Out);
  auto dropped = relay.dropped();
  ASSERT_EQ(dropped.size(), 1u);
  const auto roster_after = Clock::now() - dropped[0].at;
  EXPECT_LT(roster_after, 3500ms);

  // Another player changes the tempo; the change is lost on anna's path.
  UdpPeer bob;
  bob.send(server.port(), proto::Join{proto::CodecKind::Pcm16, 120, 1, "bob"});
  auto welcome = bob.receive_kind<proto::Welcome>(3s);
  ASSERT_TRUE(welcome);
  bob.send(server.port(), proto::Tempo{proto::TempoState{133.0, 0.0, 0, 4.0, 0, 0}});
  ASSERT_TRUE(server.process().wait_for_line(Stream::Out, "tempo change", 2s));
  auto tempo_line = client->wait_for_line(
      Stream::Out, "session tempo tempo=133.00 by=" + std::to_string(welcome->id), 5s);
  ASSERT_TRUE(tempo_line) << client->text(Stream::Out);
  dropped = relay.dropped();
  ASSERT_EQ(dropped.size(), 2u);
  ASSERT_TRUE(dropped[1].packet.is<proto::Tempo>());
  const auto tempo_after = Clock::now() - dropped[1].at;
  EXPECT_LT(tempo_after, 3500ms);
  // The repairs are the same state again: the client took each new state once.
  EXPECT_TRUE(client->wait_for_line(Stream::Out, "in the session: anna, bob", 3s));
  size_t tempo_lines = 0;
  for (const auto& line : client->lines(Stream::Out)) {
    tempo_lines += line.find("session tempo") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(tempo_lines, 2u) << client->text(Stream::Out); // 120 at the join, then 133
  std::printf("the lost roster was held again %lld ms after it was dropped, the lost tempo "
              "after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(roster_after).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(tempo_after).count()));

  client->signal(SIGINT);
  EXPECT_EQ(client->wait(10s), 0) << client->text(Stream::Err);
}

} // namespace
} // namespace quorvel::e2e
