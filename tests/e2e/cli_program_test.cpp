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
      {{"s", "--bitrate", "0"},
       2,
       Stream::Err,
       "--bitrate: Opus refuses a bitrate of 0 for a mono"},
      {{"s", "--bitrate", "-2", "--stereo"},
       2,
       Stream::Err,
       "--bitrate: Opus refuses a bitrate of -2 for a stereo"},
      // Told at once, not after the join's 5 s: the server would drop the Join.
      {{"s", "-n", "Zo\xeb"}, 2, Stream::Err, "--name: 'Zo\\xeb' is not valid UTF-8"},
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
  auto p = start_scripted_client(server, "30");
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

namespace quorvel::e2e::cli {
namespace {

// Names and a refusal reason from a hostile server: retitling and clearing
// sequences, a forged line. Neither stream of the client carries a control
// byte, and nothing starts a line of its own.
TEST(CliProgram, RemoteTextReachesTheTerminalEscaped) {
  UdpPeer server;
  auto p = start_scripted_client(server, "30");
  auto join = admit(server, *p);
  ASSERT_TRUE(join);
  const std::string name = "eve\x1b]0;owned\a\x1b[2J\nforged line\xe2\x80\xae";
  server.send(join->from_port, proto::Roster{{{7, "anna"}, {8, name}}});
  size_t out = 0;
  auto in_session = next_line(*p, Stream::Out, "in the session: ", out, 10s);
  ASSERT_TRUE(in_session) << p->text(Stream::Out);
  const std::string shown = "eve\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\nforged line\\u{202e}";
  EXPECT_TRUE(in_session->ends_with("in the session: anna, " + shown)) << *in_session;

  size_t err = 0;
  ASSERT_TRUE(next_line(*p, Stream::Err, "Type `help`", err, 10s)) << p->text(Stream::Err);
  p->write_stdin("who\nvol eve 0.5\n");
  EXPECT_EQ(next_line(*p, Stream::Err, "  eve", err, 5s),
            "  " + shown + ": volume 1.00, pan centre");
  EXPECT_EQ(next_line(*p, Stream::Err, "eve", err, 5s), shown + ": volume 0.50, pan centre");

  server.send(join->from_port, proto::Refused{"bye\x1b[2J\nError: forged"});
  EXPECT_EQ(p->wait(10s), 1) << p->text(Stream::Out) << p->text(Stream::Err);
  ASSERT_TRUE(p->wait_for_eof(Stream::Out, 5s));
  ASSERT_TRUE(p->wait_for_eof(Stream::Err, 5s));
  EXPECT_TRUE(p->wait_for_line(Stream::Out, "server dropped us: bye\\u{1b}[2J\\nError: forged", 1s))
      << p->text(Stream::Out);
  EXPECT_EQ(p->lines(Stream::Err).back(), "Error: disconnected: bye\\u{1b}[2J\\nError: forged");

  for (Stream stream : {Stream::Out, Stream::Err}) {
    for (const std::string& line : p->lines(stream)) {
      EXPECT_EQ(line.find_first_of("\x1b\a\r"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("forged") || line.starts_with("Error: forged")) << line;
    }
  }
  for (const std::string& line : p->lines(Stream::Out)) {
    // Every line on standard output is a log line of its own.
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == 'T') << line;
  }
}

// Standard output goes to a reader that stops after 10 bytes: the client's
// writes fail from then on, and it still leaves in order.
TEST(CliProgram, ClosedStandardOutputStillLeavesInOrder) {
  UdpPeer server;
  const std::string script =
      "\"$0\" \"$@\" | head -c 10 > /dev/null; echo \"client status ${PIPESTATUS[0]}\" >&2";
  auto p = Process::spawn("/bin/bash",
                          {"-c",
                           script,
                           QUORVEL_CLIENT_BIN,
                           "127.0.0.1:" + std::to_string(server.port()),
                           "--no-audio",
                           "--no-link",
                           "--duration",
                           "2"},
                          kEnv);
  ASSERT_TRUE(admit(server, *p));
  // The shell's own status is its echo's; the client's is in the echo.
  ASSERT_TRUE(p->wait(20s).has_value()) << p->text(Stream::Err);
  EXPECT_TRUE(p->wait_for_line(Stream::Err, "client status 0", 1s)) << p->text(Stream::Err);
  EXPECT_TRUE(server.receive_kind<proto::Leave>(5s).has_value());
}

} // namespace
} // namespace quorvel::e2e::cli
