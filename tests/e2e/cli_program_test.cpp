// The terminal client's exits: command line, device listing, and the ends of a
// session that a scripted UDP peer brings about.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::e2e::cli {
namespace {

TEST(CliProgram, CommandLineExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    const char* needle;
  };
  const Case cases[] = {
      {{}, 2, Stream::Err, "SERVER"},
      {{"--name", "anna"}, 2, Stream::Err, "SERVER"},
      {{"s", "--codec", "PCM"}, 2, Stream::Err, "{opus,pcm}"},
      {{"s", "--jitter", "-1"}, 2, Stream::Err, "--jitter"},
      {{"--help"}, 0, Stream::Out, "Usage: quorvel-client"},
      {{"-V"}, 0, Stream::Out, "quorvel-client 0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    auto p = start_client(c.args);
    EXPECT_EQ(p->wait(10s), c.status);
    EXPECT_TRUE(p->wait_for_eof(Stream::Out, 5s));
    EXPECT_TRUE(p->wait_for_eof(Stream::Err, 5s));
    EXPECT_NE(p->text(c.stream).find(c.needle), std::string::npos)
        << p->text(Stream::Out) << p->text(Stream::Err);
    // Nothing goes to the other stream.
    EXPECT_EQ(p->text(c.stream == Stream::Out ? Stream::Err : Stream::Out), "");
  }
}

TEST(CliProgram, ListsDevicesWithOrWithoutServer) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list-devices"},
        std::vector<std::string>{"--list-devices", "127.0.0.1:9"}}) {
    auto p = start_client(args);
    EXPECT_EQ(p->wait(20s), 0) << p->text(Stream::Out) << p->text(Stream::Err);
    EXPECT_TRUE(p->wait_for_eof(Stream::Out, 5s));
    auto lines = p->lines(Stream::Out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Audio hosts: ")) << lines.front();
    size_t inputs = 0;
    size_t outputs = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      inputs = lines[i] == "Inputs:" ? i : inputs;
      outputs = lines[i] == "Outputs:" ? i : outputs;
    }
    EXPECT_GT(inputs, 0u) << p->text(Stream::Out);
    EXPECT_GT(outputs, inputs) << p->text(Stream::Out);
    for (size_t i = inputs + 1; i < lines.size(); ++i) {
      if (i != outputs) {
        EXPECT_TRUE(lines[i].starts_with("  ") && lines[i].ends_with(")")) << lines[i];
      }
    }
    // Nothing was joined.
    EXPECT_EQ(p->text(Stream::Out).find("joining"), std::string::npos);
  }
}

TEST(CliProgram, UnknownHostFailsAfterTheHostsLine) {
  auto p = start_client({"--list-devices", "--host", "NoSuchHost"});
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_TRUE(p->wait_for_eof(Stream::Err, 5s));
  auto out = p->lines(Stream::Out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.front().starts_with("Audio hosts: ")) << out.front();
  auto error = p->wait_for_line(Stream::Err, "Error: ", 1s);
  ASSERT_TRUE(error.has_value()) << p->text(Stream::Err);
  EXPECT_TRUE(error->starts_with("Error: audio host \"NoSuchHost\" not available; choose one of: "))
      << *error;
}

TEST(CliProgram, SilentServerGivesNoAnswerAfterFiveSeconds) {
  UdpPeer silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto p = start_client({address, "--no-audio", "--no-link", "--duration", "5"});
  EXPECT_EQ(p->wait(20s), 1) << p->text(Stream::Out) << p->text(Stream::Err);
  auto error = p->wait_for_line(Stream::Err, "Error: ", 1s);
  ASSERT_TRUE(error.has_value()) << p->text(Stream::Err);
  EXPECT_EQ(*error,
            "Error: no answer from " + address +
                " after 5 s (is the server running and UDP port open?)");
  // The join was asked for again and again over the five seconds.
  int joins = 0;
  while (silent.receive_kind<proto::Join>(100ms)) {
    ++joins;
  }
  EXPECT_GE(joins, 8);
}

// A scripted server admits the client, then drops it with a refusal.
TEST(CliProgram, DroppedByTheServerEndsWithTheReason) {
  UdpPeer server;
  auto p = start_client({"127.0.0.1:" + std::to_string(server.port()),
                         "--name",
                         "anna",
                         "--no-audio",
                         "--no-link",
                         "--duration",
                         "30"});
  std::optional<UdpPeer::Datagram> join;
  while (!join) {
    auto d = server.receive_bytes(10s);
    ASSERT_TRUE(d.has_value()) << p->text(Stream::Out) << p->text(Stream::Err);
    auto packet = proto::Packet::decode(d->bytes);
    if (packet && packet->is<proto::Join>()) {
      EXPECT_EQ(packet->get_if<proto::Join>()->name, "anna");
      join = std::move(d);
    }
  }
  server.send(join->from_port, proto::Welcome{7, 48000, 120, 1});
  ASSERT_TRUE(p->wait_for_line(Stream::Out, "joined as", 10s)) << p->text(Stream::Out);
  server.send(join->from_port, proto::Refused{"kicked by the host"});

  EXPECT_EQ(p->wait(10s), 1) << p->text(Stream::Out) << p->text(Stream::Err);
  auto error = p->wait_for_line(Stream::Err, "Error: ", 1s);
  ASSERT_TRUE(error.has_value()) << p->text(Stream::Err);
  EXPECT_EQ(*error, "Error: disconnected: kicked by the host");
  EXPECT_EQ(count_lines(*p, Stream::Out, "quorvel_cli: leaving"), 0u);
  // The session was left all the same.
  EXPECT_TRUE(server.receive_kind<proto::Leave>(5s).has_value());
}

} // namespace
} // namespace quorvel::e2e::cli
