#include "quorvel/server/log_limit.hpp"
#include "quorvel/server/server.hpp"
#include "server_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;

TEST(LogLimit, LetsAFewLinesThroughEachSecondAndThenSaysHowManyWereLeftOut) {
  struct Step {
    uint64_t now_us;
    bool report_only;     // report() instead of admit()
    bool admitted;        // for admit()
    const char* left_out; // the line written before, nullptr for none
  };
  const Step steps[] = {
      {1'000'000, false, true, nullptr}, // opens the window
      {1'000'001, false, true, nullptr},
      {1'000'002, false, true, nullptr},
      {1'000'003, false, true, nullptr},
      {1'500'000, false, true, nullptr}, // the fifth
      {1'500'001, false, false, nullptr},
      {1'999'999, false, false, nullptr},
      {1'999'999, true, false, nullptr}, // the window still lasts
      {900'000, true, false, nullptr},   // a clock gone back ends nothing
      {2'000'000, true, false, "left out 2 more \"tempo change\" lines"},
      {2'000'001, true, false, nullptr}, // said once
      {2'000'002, false, true, nullptr}, // a new window
      {2'000'003, false, true, nullptr},
      {2'000'004, false, true, nullptr},
      {2'000'005, false, true, nullptr},
      {2'000'006, false, true, nullptr},
      {2'000'007, false, false, nullptr},
      // The next line of the kind, a window later, comes after the count.
      {5'000'000, false, true, "left out 1 more \"tempo change\" lines"},
  };
  LogCapture logs;
  LogLimit limit("tempo change", log::Info);
  size_t lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} at {}", step.report_only ? "report" : "admit", step.now_us));
    if (step.report_only) {
      limit.report(step.now_us);
    } else {
      EXPECT_EQ(limit.admit(step.now_us), step.admitted);
    }
    auto written = logs.find("left out");
    if (step.left_out != nullptr) {
      ++lines;
      ASSERT_EQ(written.size(), lines);
      EXPECT_EQ(written.back().text, step.left_out);
      EXPECT_EQ(written.back().level, log::Info);
    } else {
      EXPECT_EQ(written.size(), lines);
    }
  }
  EXPECT_EQ(limit.left_out(), 0u);
}

proto::Tempo tempo_msg(double bpm) {
  return proto::Tempo{proto::TempoState{bpm, 0.0, 0, 4.0, 0, 0}};
}

// A session that behaves: players come and go and change the tempo now and
// then. Every line is written and none is left out.
TEST(ServerLog, ANormalSessionLogsEveryEvent) {
  LogCapture logs;
  auto server = make_server(pcm_config());
  uint64_t now = 0;
  for (uint16_t port = 1; port <= 16; ++port) {
    now += 200'000;
    server.handle(addr(port), join_msg(fmt::format("p{}", port)), now);
    server.handle(addr(1), tempo_msg(100.0 + port), now + 1);
    server.tick(now + 2);
  }
  for (uint16_t port = 2; port <= 10; ++port) {
    now += 300'000;
    server.handle(addr(port), proto::Leave{}, now);
    server.tick(now);
  }
  EXPECT_EQ(logs.find("joined").size(), 16u);
  EXPECT_EQ(logs.find("tempo change").size(), 16u);
  EXPECT_EQ(logs.find("left from").size(), 9u);
  EXPECT_TRUE(logs.find("left out").empty());
}

// One host's floods: each kind writes its few lines a second and, once the
// second is over, one line with the count of the rest.
TEST(ServerLog, FloodsOfEventsAreCutToAFewLinesASecondAndCounted) {
  LogCapture logs;
  ServerConfig config = pcm_config();
  config.max_clients = 1000;
  auto server = make_server(config);
  server.handle(addr(1), join_msg("anna"), 0);
  for (int i = 0; i < 10'000; ++i) {
    server.handle(addr(1), tempo_msg(60.0 + i * 0.01), 10 + i);
  }
  for (uint16_t port = 2; port < 502; ++port) {
    server.handle(addr(port), join_msg("flood"), 20'000 + port);
  }
  for (uint16_t port = 2; port < 502; ++port) {
    server.handle(addr(port), proto::Leave{}, 30'000 + port);
  }
  // And 300 that join again and then fall silent.
  for (uint16_t port = 2; port < 302; ++port) {
    server.handle(addr(port), join_msg("again"), 40'000 + port);
  }
  server.tick(500'000);
  EXPECT_EQ(logs.find("tempo change").size(), LogLimit::kLines);
  EXPECT_EQ(logs.find("joined").size(), LogLimit::kLines); // anna's among them
  EXPECT_EQ(logs.find("left from").size(), LogLimit::kLines);
  EXPECT_TRUE(logs.find("left out").empty()) << "the window is not over";

  server.tick(1'100'000);
  auto left_out = logs.find("left out");
  std::vector<std::string> texts;
  for (const auto& line : left_out) {
    texts.push_back(line.text);
  }
  std::sort(texts.begin(), texts.end());
  const std::vector<std::string> expected{
      "left out 495 more \"left\" lines",
      "left out 796 more \"joined\" lines",
      "left out 9995 more \"tempo change\" lines",
  };
  EXPECT_EQ(texts, expected);

  // All of them time out in one tick: a few lines and one count.
  server.handle(addr(1), proto::Ping{}, 6'000'000);
  server.tick(6'000'000);
  server.tick(7'000'000);
  EXPECT_EQ(logs.find("timed out").size(), LogLimit::kLines);
  EXPECT_EQ(logs.find("left out 295 more \"timed out\" lines").size(), 1u);
  EXPECT_EQ(server.players().size(), 1u);
}

} // namespace
} // namespace quorvel::server
