// A console mix command whose first SetMix is lost on the way still reaches
// the server: the client sends the latest setting again.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::e2e::cli {
namespace {

TEST(CliLostMix, ConsoleMixChangeIsSentAgain) {
  UdpPeer server;
  auto p = start_scripted_client(server, "60");
  auto join = admit(server, *p);
  ASSERT_TRUE(join);
  const uint16_t client = join->from_port;
  const proto::Roster roster{{{7, "anna"}, {8, "bob"}}};
  server.send(client, roster);
  size_t out = 0;
  size_t err = 0;
  ASSERT_TRUE(next_line(*p, Stream::Out, "in the session: anna, bob", out, 10s))
      << p->text(Stream::Out);
  ASSERT_TRUE(next_line(*p, Stream::Err, "Type `help`", err, 10s)) << p->text(Stream::Err);

  // What the server gets over a window, while it keeps showing the client
  // that it is still there.
  auto mixes_within = [&](std::chrono::milliseconds window) {
    std::vector<proto::SetMix> mixes;
    const auto deadline = std::chrono::steady_clock::now() + window;
    auto next_roster = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_roster) {
        server.send(client, roster);
        next_roster += 300ms;
      }
      if (auto packet = server.receive(50ms)) {
        if (const auto* mix = packet->get_if<proto::SetMix>()) {
          mixes.push_back(*mix);
        }
      }
    }
    return mixes;
  };

  p->write_stdin("mute bob\n");
  EXPECT_EQ(next_line(*p, Stream::Err, "bob:", err, 5s), "bob: volume 1.00 (muted), pan centre");
  auto mixes = mixes_within(1500ms);
  ASSERT_FALSE(mixes.empty());
  mixes.erase(mixes.begin()); // the one lost on the way
  EXPECT_EQ(mixes, (std::vector<proto::SetMix>(2, proto::SetMix{8, 0.0f, 0.0f})));

  // Two commands in a row: each goes out once, the last setting twice more.
  p->write_stdin("unmute bob\nvol bob 0.5\n");
  EXPECT_EQ(next_line(*p, Stream::Err, "bob:", err, 5s), "bob: volume 1.00, pan centre");
  EXPECT_EQ(next_line(*p, Stream::Err, "bob:", err, 5s), "bob: volume 0.50, pan centre");
  mixes = mixes_within(1500ms);
  const proto::SetMix half{8, 0.5f, 0.0f};
  const std::vector<proto::SetMix> expected{{8, 1.0f, 0.0f}, half, half, half};
  EXPECT_EQ(mixes, expected);

  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0) << p->text(Stream::Out) << p->text(Stream::Err);
}

} // namespace
} // namespace quorvel::e2e::cli
