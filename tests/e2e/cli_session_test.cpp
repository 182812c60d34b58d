// The terminal client against a real quorvel-server on loopback.

#include "cli_support.hpp"
#include "support/udp_peer.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>

namespace quorvel::e2e::cli {
namespace {

// The level of one side in a status line's "mix L {} R {}": its dB value, or
// none for "silent".
struct Side {
  bool found = false;
  std::optional<int> db;
};

Side side_level(const std::string& status, const std::string& side) {
  // "| mix L {left} R {right} |", each value "silent" or "{n} dB".
  auto mix = status.find("| mix L ");
  if (mix == std::string::npos) {
    return {};
  }
  auto at = side == "L" ? mix + 8 : status.find(" R ", mix);
  if (at == std::string::npos) {
    return {};
  }
  std::string rest = status.substr(side == "L" ? at : at + 3);
  if (rest.starts_with("silent")) {
    return {true, std::nullopt};
  }
  try {
    return {true, std::stoi(rest)};
  } catch (const std::exception&) {
    return {};
  }
}

// The next status line from line `from` on that `wanted` accepts, waiting
// while the program runs. A status line shows the level of one played period:
// a frame lost on a busy machine reads "silent" at that instant, so a line that
// does not show the mix asked for yet is passed over for the next.
template <class Wanted>
std::optional<std::string>
status_where(Process& p, size_t& from, const char* what, Wanted&& wanted) {
  std::string passed;
  while (auto line = next_line(p, Stream::Out, "quorvel_cli: ping ", from, 12s)) {
    if (wanted(*line)) {
      return line;
    }
    passed += *line + "\n";
  }
  ADD_FAILURE() << "no status line with " << what << "; passed over:\n"
                << passed << "whole output:\n"
                << p.text(Stream::Out) << p.text(Stream::Err);
  return std::nullopt;
}

bool near_db(const Side& side, int db) {
  return side.db && std::abs(*side.db - db) <= 1;
}

// A stereo PCM listener hears a tone player; the commands typed on its standard
// input change the mix the server makes for it, as its status lines show.
TEST(CliSession, TypedCommandsChangeTheServersMix) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  auto tone = start_client(
      {server.address(), "--name", "tone", "--no-audio", "--no-link", "--tone", "440"});
  ASSERT_TRUE(tone->wait_for_line(Stream::Out, "joined as", 10s))
      << tone->text(Stream::Out) << tone->text(Stream::Err);
  auto listener = start_client({server.address(),
                                "--name",
                                "listener",
                                "--stereo",
                                "--codec",
                                "pcm",
                                "--no-audio",
                                "--no-link",
                                // Four status lines are needed, one per mix; two more
                                // are spare for a reading that caught a lost frame.
                                "--duration",
                                "32"});
  size_t out = 0;
  size_t err = 0;
  ASSERT_TRUE(next_line(*listener, Stream::Err, "Type `help` for mix commands", err, 10s));

  // Centred: both sides hear the tone.
  auto centred = status_where(*listener, out, "both sides heard", [](const std::string& s) {
    return side_level(s, "L").db && side_level(s, "R").db &&
           s.find("| 2 in session |") != std::string::npos;
  });
  ASSERT_TRUE(centred);
  const int level = *side_level(*centred, "L").db;

  listener->write_stdin("who\n");
  EXPECT_EQ(next_line(*listener, Stream::Err, "players:", err, 5s), "players:");
  EXPECT_EQ(next_line(*listener, Stream::Err, "tone", err, 5s), "  tone: volume 1.00, pan centre");
  EXPECT_EQ(next_line(*listener, Stream::Err, "listener", err, 5s), "  listener (you)");

  // A linear balance keeps the near side.
  listener->write_stdin("pan TONE -1\n");
  EXPECT_EQ(next_line(*listener, Stream::Err, "tone:", err, 5s),
            "tone: volume 1.00, pan 100% left");
  EXPECT_TRUE(status_where(*listener, out, "the left side only", [&](const std::string& s) {
    const Side right = side_level(s, "R");
    return near_db(side_level(s, "L"), level) && right.found && !right.db;
  }));

  listener->write_stdin("mute tone\n");
  EXPECT_EQ(next_line(*listener, Stream::Err, "tone:", err, 5s),
            "tone: volume 1.00 (muted), pan 100% left");
  EXPECT_TRUE(status_where(*listener, out, "silence", [](const std::string& s) {
    return s.find("| mix L silent R silent |") != std::string::npos;
  }));

  // A volume set while muted takes effect on unmute.
  listener->write_stdin("vol tone 0.5\n\nunmute tone\r\n");
  EXPECT_EQ(next_line(*listener, Stream::Err, "tone:", err, 5s),
            "tone: volume 0.50 (muted), pan 100% left");
  EXPECT_EQ(next_line(*listener, Stream::Err, "tone:", err, 5s),
            "tone: volume 0.50, pan 100% left");
  EXPECT_TRUE(status_where(*listener, out, "the left side 6 dB down", [&](const std::string& s) {
    return near_db(side_level(s, "L"), level - 6);
  }));

  // --duration ends the run in order.
  EXPECT_EQ(listener->wait(15s), 0) << listener->text(Stream::Out) << listener->text(Stream::Err);
  EXPECT_EQ(count_lines(*listener, Stream::Out, "quorvel_cli: leaving"), 1u);
  EXPECT_EQ(listener->text(Stream::Err).find("Error: "), std::string::npos);

  tone->signal(SIGINT);
  EXPECT_EQ(tone->wait(10s), 0);
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

TEST(CliSession, DurationZeroLeavesAfterOnePass) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  auto client = start_client({server.address(), "--no-audio", "--no-link", "--duration", "0"});
  EXPECT_EQ(client->wait(15s), 0) << client->text(Stream::Out) << client->text(Stream::Err);
  EXPECT_EQ(count_lines(*client, Stream::Out, "quorvel_cli: leaving"), 1u)
      << client->text(Stream::Out);
  EXPECT_EQ(count_lines(*client, Stream::Out, "quorvel_cli: ping "), 0u);
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

// End of standard input does not end the run; Ctrl-C does, once, in order.
TEST(CliSession, InterruptLeavesInOrderAfterInputEnded) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  auto client = start_client({server.address(), "--no-audio", "--no-link"});
  client->close_stdin();
  size_t out = 0;
  auto status = next_line(*client, Stream::Out, "quorvel_cli: ping ", out, 12s);
  ASSERT_TRUE(status.has_value()) << client->text(Stream::Out) << client->text(Stream::Err);
  EXPECT_NE(status->find("| Link peers off"), std::string::npos) << *status;
  EXPECT_NE(status->find("| 1 in session |"), std::string::npos) << *status;

  client->signal(SIGINT);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait(10s), 0) << client->text(Stream::Out) << client->text(Stream::Err);
  EXPECT_EQ(count_lines(*client, Stream::Out, "quorvel_cli: leaving"), 1u);
  EXPECT_EQ(count_lines(*client, Stream::Out, "left the session"), 1u);
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

TEST(CliSession, FullServerRefusesTheClient) {
  auto server = start_server({"--max-clients", "1"});
  ASSERT_NE(server.port, 0);
  UdpPeer occupant;
  occupant.send(server.port, proto::Join{proto::CodecKind::Opus, 120, 1, "first"});
  ASSERT_TRUE(occupant.receive_kind<proto::Welcome>(5s).has_value());

  auto client = start_client({server.address(), "--no-audio", "--no-link", "--duration", "5"});
  EXPECT_EQ(client->wait(15s), 1) << client->text(Stream::Out) << client->text(Stream::Err);
  auto error = client->wait_for_line(Stream::Err, "Error: ", 1s);
  ASSERT_TRUE(error.has_value()) << client->text(Stream::Err);
  EXPECT_EQ(*error, "Error: server refused to let us in: session is full");
  EXPECT_EQ(count_lines(*client, Stream::Out, "leaving"), 0u);
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

// The server dies without a word: the client notices the silence, leaves and
// reports it.
TEST(CliSession, KilledServerEndsTheRunWithAnError) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  auto client = start_client({server.address(), "--no-audio", "--no-link"});
  ASSERT_TRUE(client->wait_for_line(Stream::Out, "joined as", 10s))
      << client->text(Stream::Out) << client->text(Stream::Err);
  server.process->signal(SIGKILL);
  EXPECT_EQ(server.process->wait(5s), 128 + SIGKILL);

  EXPECT_EQ(client->wait(20s), 1) << client->text(Stream::Out) << client->text(Stream::Err);
  ASSERT_TRUE(client->wait_for_eof(Stream::Err, 5s));
  EXPECT_EQ(client->lines(Stream::Err).back(),
            "Error: disconnected: the server stopped answering (nothing received for 5 s)")
      << client->text(Stream::Err);
  EXPECT_EQ(count_lines(*client, Stream::Out, "left the session"), 1u) << client->text(Stream::Out);
}

// A player whose name would retitle and clear terminals and forge a line: the
// other player's whole output shows it escaped, on the lines it belongs to.
TEST(CliSession, HostileNameReachesOtherPlayersEscaped) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  UdpPeer eve;
  const std::string name = "eve\x1b]0;owned\a\x1b[2J\nforged line";
  const std::string shown = "eve\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\nforged line";
  eve.send(server.port, proto::Join{proto::CodecKind::Opus, 120, 1, name});
  ASSERT_TRUE(eve.receive_kind<proto::Welcome>(5s).has_value());

  auto ann = start_client({server.address(), "--name", "ann", "--no-audio", "--no-link"});
  size_t out = 0;
  size_t err = 0;
  auto in_session = next_line(*ann, Stream::Out, "in the session: ", out, 10s);
  ASSERT_TRUE(in_session) << ann->text(Stream::Out) << ann->text(Stream::Err);
  EXPECT_TRUE(in_session->ends_with("in the session: " + shown + ", ann")) << *in_session;
  ASSERT_TRUE(next_line(*ann, Stream::Err, "Type `help`", err, 10s)) << ann->text(Stream::Err);
  ann->write_stdin("who\nmute EVE\n");
  EXPECT_EQ(next_line(*ann, Stream::Err, "  eve", err, 5s),
            "  " + shown + ": volume 1.00, pan centre");
  EXPECT_EQ(next_line(*ann, Stream::Err, "eve", err, 5s),
            shown + ": volume 1.00 (muted), pan centre");

  ann->signal(SIGINT);
  EXPECT_EQ(ann->wait(10s), 0) << ann->text(Stream::Out) << ann->text(Stream::Err);
  ASSERT_TRUE(ann->wait_for_eof(Stream::Out, 5s));
  ASSERT_TRUE(ann->wait_for_eof(Stream::Err, 5s));
  for (Stream stream : {Stream::Out, Stream::Err}) {
    for (const std::string& line : ann->lines(stream)) {
      EXPECT_EQ(line.find_first_of("\x1b\a\r"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("forged")) << line;
    }
  }
  for (const std::string& line : ann->lines(Stream::Out)) {
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[10] == 'T') << line;
  }
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

TEST(CliSession, HugeJitterDepthIsCappedWithAWarning) {
  auto server = start_server();
  ASSERT_NE(server.port, 0);
  auto client = start_client(
      {server.address(), "--no-audio", "--no-link", "--jitter", "1000000", "--duration", "7"});
  EXPECT_EQ(client->wait(20s), 0) << client->text(Stream::Out) << client->text(Stream::Err);
  EXPECT_EQ(
      count_lines(
          *client,
          Stream::Out,
          "WARN quorvel_cli: jitter buffer start depth capped at 64 frames requested=1000000"),
      1u)
      << client->text(Stream::Out);
  size_t out = 0;
  auto status = next_line(*client, Stream::Out, "quorvel_cli: ping ", out, 1s);
  ASSERT_TRUE(status) << client->text(Stream::Out);
  EXPECT_NE(status->find("/64 (160.0 ms)"), std::string::npos) << *status;
  server.process->signal(SIGINT);
  EXPECT_EQ(server.process->wait(10s), 0);
}

} // namespace
} // namespace quorvel::e2e::cli
