/*
 * Tests the one-line status summary: the client count, the tempo to one decimal, then one part per
 * player with its name and id, channel layout, uplink buffer as held over its depth, and its lost
 * and late counts. Players are ordered by their whole part compared as bytes, and control
 * characters in names are escaped.
 */
#include "quorvel/server/server.hpp"
#include "server_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

using namespace quorvel::server::testing;

// The payload's content never shows in the line: only how many frames are pushed and popped
// counts.
proto::EncodedFrame frame() {
  return {proto::CodecKind::Pcm16, {0, 0}};
}

TEST(ServerStatusLine, ShowsEachPlayersUplinkBufferInByteOrder) {
  ServerConfig config = pcm_config();
  config.jitter = 3;
  auto server = make_server(config);
  // bob joins first and gets id 1 while anna gets id 2, yet anna is listed first: the order comes
  // from the text, not the id.
  server.handle(addr(1), join_msg("bob", 2), 0);
  server.handle(addr(2), join_msg("anna", 1), 0);

  for (uint32_t seq = 0; seq < 3; ++seq) {
    server.player(addr(2))->jitter.push(seq, frame());
  }
  // bob: three frames played, one period missing (running empty deepens the
  // buffer), its frame late, then three new frames buffered.
  auto& bob = server.player(addr(1))->jitter;
  for (uint32_t seq = 0; seq < 3; ++seq) {
    bob.push(seq, frame());
  }
  // Three pops play frames 0 to 2; the fourth finds the buffer empty, which gives lost=1 and
  // raises the depth from 3 to 4. Frame 3 then arrives after its turn, which gives late=1.
  bob.pop();
  bob.pop();
  bob.pop();
  bob.pop();
  bob.push(3, frame());
  for (uint32_t seq = 4; seq < 7; ++seq) {
    bob.push(seq, frame());
  }
  EXPECT_EQ(server.status_line(),
            "2 client(s), 120.0 bpm | anna#2 (mono) buf=3/3 lost=0 late=0 | "
            "bob#1 (stereo) buf=3/4 lost=1 late=1");
}

// As bytes, 'Z' (0x5A) sorts before 'a', and "bob#10" before "bob#2" because '1' is below '2'.
TEST(ServerStatusLine, SortsWholeTextsAsBytes) {
  QuietLog quiet;
  auto server = make_server(pcm_config());
  // Ids 1 to 10, keeping bob#2, bob#10, Zed#3 and anna#4.
  const char* names[] = {"x", "bob", "Zed", "anna", "x", "x", "x", "x", "x", "bob"};
  for (uint16_t i = 0; i < 10; ++i) {
    server.handle(addr(100 + i), join_msg(names[i]), 0);
  }
  // Indices 0 and 4 to 8 are ids 1 and 5 to 9, all the "x" players.
  for (uint16_t i : {0, 4, 5, 6, 7, 8}) {
    server.handle(addr(100 + i), proto::Leave{}, 0);
  }
  EXPECT_EQ(server.status_line(),
            "4 client(s), 120.0 bpm | Zed#3 (mono) buf=0/1 lost=0 late=0 | "
            "anna#4 (mono) buf=0/1 lost=0 late=0 | bob#10 (mono) buf=0/1 lost=0 late=0 | "
            "bob#2 (mono) buf=0/1 lost=0 late=0");
}

TEST(ServerStatusLine, WritesNamesWithTheirControlsEscaped) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // Printable non-ASCII passes through. A newline, the escape and bell bytes and U+202E are
  // written as escapes, so a name cannot start a new log line or drive the terminal. A backslash
  // is doubled so an escape in the output is never ambiguous.
  const Case cases[] = {
      {"Zoë ✓", "Zoë ✓"},
      {"bob\n2026 INFO quorvel_server: fake", "bob\\n2026 INFO quorvel_server: fake"},
      {"a\x1b]0;owned\x07\x1b[2J", "a\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
      {"C:\\n", "C:\\\\n"},
      {"abc\u202Egpj", "abc\\u{202e}gpj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    QuietLog quiet;
    auto server = make_server(pcm_config());
    server.handle(addr(1), join_msg(c.name), 0);
    EXPECT_EQ(server.status_line(),
              fmt::format("1 client(s), 120.0 bpm | {}#1 (mono) buf=0/1 lost=0 late=0", c.shown));
  }
}

TEST(ServerStatusLine, RoundsTheTempoToOneDecimalHalfToEven) {
  struct Case {
    double bpm;
    const char* line;
  };
  const Case cases[] = {
      {120.0, "0 client(s), 120.0 bpm | "},
      {93.25, "0 client(s), 93.2 bpm | "},
      {93.35, "0 client(s), 93.3 bpm | "}, // 93.35 is stored just below the half
      {999.0, "0 client(s), 999.0 bpm | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpm);
    // A default config with only the tempo set: no players, so the line ends right after the first
    // separator.
    ServerConfig config;
    config.tempo = c.bpm;
    EXPECT_EQ(make_server(config).status_line(), c.line);
  }
}

} // namespace
} // namespace quorvel::server
