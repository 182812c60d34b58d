// The terminal client with its standard output going into a pipe that nobody
// reads.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quorvel::e2e::cli {
namespace {

// The client's receive thread logs every roster it gets and the refusal that
// ends the session; its main thread logs when it leaves. With the pipe full
// the refusal still ends the session at once, the end of --duration still ends
// it on time, and the client leaves the session in both.
TEST(CliStalledLog, TheSessionGoesOnAndEndsOnTimeWhileStandardOutputIsStalled) {
  struct Case {
    const char* what;
    const char* duration;
    bool refused;
    std::chrono::milliseconds within;
    int status;
  };
  const Case cases[] = {
      {"refused by the server", "30", true, 5s, 1},
      {"end of --duration", "2", false, 6s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpPeer server;
    auto p = start_scripted_client(server, c.duration);
    auto join = admit(server, *p);
    ASSERT_TRUE(join);
    const uint16_t client_port = join->from_port;
    ASSERT_TRUE(p->wait_for_line(Stream::Out, "joined as", 10s)) << p->text(Stream::Out);

    p->stall(Stream::Out);
    for (int i = 0; i < 200; ++i) {
      server.send(client_port, proto::Roster{{{7, "anna"}, {8, "bob " + std::to_string(i)}}});
    }
    if (c.refused) {
      server.send(client_port, proto::Refused{"bye"});
    }
    EXPECT_EQ(p->wait(c.within), c.status) << p->text(Stream::Err);
    EXPECT_TRUE(server.receive_kind<proto::Leave>(5s).has_value());
    if (c.refused) {
      EXPECT_TRUE(p->wait_for_line(Stream::Err, "Error: disconnected: bye", 1s))
          << p->text(Stream::Err);
    }
    p->resume(Stream::Out);
  }
}

} // namespace
} // namespace quorvel::e2e::cli
