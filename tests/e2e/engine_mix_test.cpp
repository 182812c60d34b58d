// Two client engines in this process playing through the real server on
// loopback, without audio devices and without Link.

#include "quorvel/client/engine.hpp"
#include "quorvel/testing/eventually.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::e2e {
namespace {

using namespace std::chrono_literals;
using client::Engine;
using client::JoinConfig;

using test::eventually;

class EngineMix : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Process::spawn(QUORVEL_SERVER_BIN, {"--bind", "127.0.0.1:0"});
    ASSERT_TRUE(server_);
    auto line = server_->wait_for_line(Stream::Out, "listening on udp://", 5s);
    ASSERT_TRUE(line) << server_->text(Stream::Out) << server_->text(Stream::Err);
    auto port = listening_port(*line);
    ASSERT_TRUE(port) << *line;
    address_ = "127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    if (server_) {
      server_->signal(SIGINT);
      EXPECT_EQ(server_->wait(5s), 0);
    }
  }

  JoinConfig config(const std::string& name) const {
    JoinConfig c;
    c.server = address_;
    c.name = name;
    c.no_audio = true;
    c.no_link = true;
    return c;
  }

  std::unique_ptr<Process> server_;
  std::string address_;
};

TEST_F(EngineMix, ToneReachesTheOtherPlayerUntilMuted) {
  JoinConfig ear_config = config("ear");
  ear_config.listen_only = true;
  auto ear = Engine::start(ear_config, {});
  ASSERT_TRUE(ear) << ear.error().render();
  JoinConfig tone_config = config("tone");
  tone_config.tone = 440.0f;
  auto tone = Engine::start(tone_config, {});
  ASSERT_TRUE(tone) << tone.error().render();
  const uint16_t tone_id = tone->status().own_id;
  EXPECT_NE(tone_id, ear->status().own_id);

  // The server mixes the tone for the listener: its buffer fills and the
  // drain measures the sine (0.2 peak, about 0.14 RMS).
  // Each reading is the level of one played period, which a frame lost on a
  // busy machine leaves silent: wait for a reading of the sine.
  EXPECT_TRUE(eventually([&] { return ear->status().played > 0; }, 5000ms));
  std::pair<float, float> levels;
  EXPECT_TRUE(eventually(
      [&] {
        levels = ear->status().levels;
        return levels.first > 0.1f && levels.first < 0.16f;
      },
      5000ms))
      << "level " << levels.first;
  EXPECT_EQ(levels.first, levels.second) << "a mono mix";
  EXPECT_TRUE(eventually([&] { return ear->status().peers.size() == 2; }, 1000ms));
  EXPECT_LT(tone->status().levels.first, 0.001f) << "nobody plays to the tone's player";

  ear->set_peer_mix(tone_id, 0.0f, 0.0f);
  EXPECT_TRUE(eventually([&] { return ear->status().levels.first < 0.0001f; }, 1000ms))
      << "level " << ear->status().levels.first;
  EXPECT_TRUE(ear->is_running());
  EXPECT_TRUE(tone->is_running());

  tone->leave();
  EXPECT_TRUE(eventually([&] { return ear->status().peers.size() == 1; }, 2000ms))
      << "the server saw the tone's player leave";
  ear->leave();
}

// A full session of the longest names: the roster is some 4 kB, and every
// player's engine holds all of it.
TEST_F(EngineMix, EveryPlayerSeesAFullRosterOfLongNames) {
  constexpr size_t kPlayers = 16;
  std::vector<std::string> names;
  std::vector<Engine> engines;
  for (size_t i = 0; i < kPlayers; ++i) {
    names.push_back(std::string(1, static_cast<char>('a' + i)) + std::string(254, 'x'));
    auto engine = Engine::start(config(names.back()), {});
    ASSERT_TRUE(engine) << i << ": " << engine.error().render();
    engines.push_back(std::move(*engine));
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen.clear();
          for (const auto& entry : engines[i].status().peers) {
            seen.push_back(entry.name);
          }
          std::sort(seen.begin(), seen.end());
          return seen == names;
        },
        5000ms))
        << seen.size() << " names seen";
  }
  for (auto& engine : engines) {
    EXPECT_TRUE(engine.is_running());
    engine.leave();
  }
}

} // namespace
} // namespace quorvel::e2e
