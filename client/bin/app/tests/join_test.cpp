/*
 * Tests the join helpers. friendly_error turns engine error texts into what is shown to the
 * player. join_config turns Settings and the raw test-tone variable into a client::JoinConfig or
 * an error text. jitter_to_use caps the jitter depth. apply_saved_levels and apply_level_changes
 * send gain and pan per peer through a SetPeerMix and update Rows and Settings::levels. Configs
 * are compared whole against defaults_for, so any unexpected field difference fails a test.
 */
#include "quorvel/app/join.hpp"
#include "quorvel/common/text.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <tuple>

namespace quorvel::app {
namespace {

// The matches ignore case, as the upper-case inputs show. The "48 kHz" piece keeps the engine's
// text and appends the hint, while the others replace it. A text with no piece in it, including
// the empty one, is shown unchanged, and "48khz" without the space doesn't match.
TEST(FriendlyError, MapsEngineTextsByTheFirstPieceFound) {
  const std::string hint =
      "\n\nOpen your audio interface's settings (or Windows Sound settings) and set it to "
      "48,000 Hz.";
  const std::string no_answer = "The server didn't answer. Check the address, and that the "
                                "server is running with UDP port 22150 open.";
  const std::string not_found = "Couldn't find that server. Check the address.";
  const std::string device_48k = "device Scarlett 2i2 has no 48 kHz mode with 2+ channels; set it "
                                 "to 48 kHz in your audio settings";
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"no answer from 192.0.2.1:22150 after 5 s (is the server running and UDP port open?)",
       no_answer},
      {"NO ANSWER from the server", no_answer},
      {"can't find the server nowhere.invalid", not_found},
      {"joining: can't find the server nowhere.invalid: Name or service not known", not_found},
      {"CAN'T FIND THE SERVER X", not_found},
      {device_48k, device_48k + hint},
      {"opening input USB: Device HAS NO 48 KHZ mode",
       "opening input USB: Device HAS NO 48 KHZ mode" + hint},
      // The order of the pieces decides when several match.
      {"no answer; also 48 kHz; can't find the server", no_answer},
      {"48 kHz and can't find the server", "48 kHz and can't find the server" + hint},
      {"session is full", "session is full"},
      {"", ""},
      {"48khz without the space", "48khz without the space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(friendly_error(c.text), c.shown);
  }
}

// What default Settings with this server map to.
client::JoinConfig defaults_for(std::string server) {
  client::JoinConfig config;
  config.server = std::move(server);
  config.stereo = true;
  return config;
}

TEST(JoinConfig, RefusesABlankServer) {
  // The last server has only a no-break space and an em space, so "blank" means more than ASCII
  // whitespace.
  for (const char* server : {"", "   ", "\t\n", "\u00a0\u2003"}) {
    SCOPED_TRACE(server);
    Settings s;
    s.server = server;
    // nullptr stands for the test-tone variable not being set.
    auto config = join_config(s, nullptr);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), "Enter the server address first.");
  }
}

// Besides trimming the server and the name, two settings map inverted: pcm true gives opus false,
// and link false gives no_link true.
TEST(JoinConfig, MapsTheSettings) {
  Settings s;
  s.server = "  jam.example.org:22151 \t";
  s.name = " Ana ";
  s.stereo = false;
  s.host = "ALSA";
  s.input = "USB In";
  s.output = "USB Out";
  s.input_channel = 5;
  s.buffer = 128;
  s.pcm = true;
  s.jitter = 7;
  s.link = false;
  s.listen_only = true;
  auto config = join_config(s, nullptr);
  ASSERT_TRUE(config);
  client::JoinConfig want;
  want.server = "jam.example.org:22151";
  want.name = "Ana";
  want.opus = false;
  want.stereo = false;
  want.jitter = 7;
  want.host = "ALSA";
  want.input = "USB In";
  want.output = "USB Out";
  want.input_channel = 5;
  want.buffer = 128;
  want.listen_only = true;
  want.no_link = true;
  EXPECT_EQ(*config, want);

  Settings defaults;
  defaults.server = "a";
  auto plain = join_config(defaults, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, defaults_for("a"));
}

// A name of blanks, including an ideographic space, and channel 0 give the same config as the
// defaults, so both fields are left at JoinConfig's defaults.
TEST(JoinConfig, NameAndChannelFallBacks) {
  Settings s;
  s.server = "a";
  s.name = " \u3000 ";
  s.input_channel = 0;
  auto config = join_config(s, nullptr);
  ASSERT_TRUE(config);
  // The fall-backs are the engine's own defaults: name "player", channel 1.
  EXPECT_EQ(*config, defaults_for("a"));
}

TEST(JoinConfig, RefusesANameThatIsNotUtf8) {
  // The server would drop such a Join without an answer.
  struct Case {
    const char* name;
    bool joins;
  };
  const Case cases[] = {
      {"Zo\xeb", false},        // Latin-1
      {" Zo\xc3", false},       // cut in the middle of a character
      {"\xc0\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},  // a surrogate
      {"Zo\xc3\xab", true},     // Zoë
      {" \xe2\x9c\x93 ", true}, // ✓, trimmed
      {"", true},               // joins as "player"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::printable(c.name));
    Settings s;
    s.server = "a";
    s.name = c.name;
    auto config = join_config(s, nullptr);
    ASSERT_EQ(config.has_value(), c.joins);
    if (!c.joins) {
      EXPECT_EQ(config.error(), "Your name is not valid UTF-8. Type it again.");
    }
  }
  // A blank server is still the first thing said.
  Settings s;
  s.name = "Zo\xeb";
  EXPECT_EQ(join_config(s, nullptr).error(), "Enter the server address first.");
}

// The stored depth is 64-bit: 0 becomes 1, and anything above the limit is capped. 1 << 32 shows
// that the cap comes before any narrowing to unsigned.
TEST(JoinConfig, JitterDepthIsCappedAtTheEnginesLimit) {
  struct Case {
    uint64_t stored;
    unsigned used;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {12, 12},
      {client::kMaxJitterDepth, client::kMaxJitterDepth},
      {client::kMaxJitterDepth + 1, client::kMaxJitterDepth},
      {uint64_t{1} << 32, client::kMaxJitterDepth}, // would wrap to 0 as an unsigned
      {std::numeric_limits<uint64_t>::max(), client::kMaxJitterDepth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Settings s;
    s.server = "a";
    s.jitter = c.stored;
    EXPECT_EQ(join_config(s, nullptr)->jitter, c.used);
    EXPECT_EQ(jitter_to_use(c.stored), c.used); // what the slider shows
  }
}

// Any set value, even one that isn't a number, turns on no_audio. A tone is set only when the
// whole value is a number: one leading + and exponent form are accepted, but spaces, units or a
// second sign are not.
TEST(JoinConfig, TestToneVariable) {
  struct Case {
    const char* value;
    std::optional<float> tone;
    bool no_audio;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false},
      {"440", 440.0f, true},
      {"440.5", 440.5f, true},
      {"+220", 220.0f, true},
      {"1e3", 1000.0f, true},
      {"", std::nullopt, true},
      {"abc", std::nullopt, true},
      {"440Hz", std::nullopt, true},
      {" 440", std::nullopt, true},
      {"440 ", std::nullopt, true},
      {"+-440", std::nullopt, true},
      {"\xff\xfe", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    Settings s;
    s.server = "a";
    auto config = join_config(s, c.value);
    ASSERT_TRUE(config);
    auto want = defaults_for("a");
    want.tone = c.tone;
    want.no_audio = c.no_audio;
    EXPECT_EQ(*config, want);
  }
}

using Sent = std::vector<std::tuple<uint16_t, float, float>>;

// The returned function keeps a reference to sent, so sent must outlive every call made through
// it.
SetPeerMix recorder(Sent& sent) {
  return [&sent](uint16_t id, float gain, float pan) { sent.emplace_back(id, gain, pan); };
}

// Id 1 is the player's own and gets no row. A muted level sends gain 0 while its row keeps the
// stored 1.5. A neutral level (gain 1, pan 0, not muted) sends nothing but still gets a row.
TEST(SavedLevels, AppliedOnceToPlayersSeenForTheFirstTime) {
  Settings s;
  s.levels["drums"] = Level{0.5f, 0.25f, false};
  s.levels["bass"] = Level{1.5f, -0.5f, true};
  s.levels["keys"] = Level{1.0f, 0.0f, false}; // neutral: nothing to send
  s.levels["vox"] = Level{1.0f, 0.3f, false};  // only the pan differs
  std::vector<proto::RosterEntry> peers{
      {1, "me"}, {2, "drums"}, {3, "bass"}, {4, "keys"}, {5, "Drums"}, {6, "vox"}};

  Rows rows;
  Sent sent;
  apply_saved_levels(peers, 1, true, rows, s, recorder(sent));
  EXPECT_EQ(sent, (Sent{{2, 0.5f, 0.25f}, {3, 0.0f, -0.5f}, {6, 1.0f, 0.3f}}));
  EXPECT_EQ(rows,
            (Rows{{2, Level{0.5f, 0.25f, false}},
                  {3, Level{1.5f, -0.5f, true}},
                  {4, Level{}},
                  {5, Level{}}, // the lookup is case-sensitive
                  {6, Level{1.0f, 0.3f, false}}}));

  // A later snapshot sends nothing for known rows, even if their stored level
  // changed meanwhile; a player back under a new id gets the stored level again.
  s.levels["drums"] = Level{0.1f, 0.0f, false};
  // Changing a known row shows that a later snapshot leaves it as it is.
  rows[4].gain = 0.2f;
  sent.clear();
  // A known name under a new id counts as a new player and gets the stored level sent.
  peers.push_back({7, "drums"});
  apply_saved_levels(peers, 1, true, rows, s, recorder(sent));
  EXPECT_EQ(sent, (Sent{{7, 0.1f, 0.0f}}));
  EXPECT_EQ(rows.at(4).gain, 0.2f);
  EXPECT_FALSE(rows.contains(1));
}

// NaN equals nothing, so a NaN gain or pan is never taken as neutral and is sent. -0.0 equals 0.0,
// so c counts as neutral.
TEST(SavedLevels, NotANumberCountsAsDifferent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Settings s;
  s.levels["a"] = Level{nan, 0.0f, false};
  s.levels["b"] = Level{1.0f, nan, false};
  s.levels["c"] = Level{1.0f, -0.0f, false}; // negative zero is the centre
  Rows rows;
  Sent sent;
  apply_saved_levels({{2, "a"}, {3, "b"}, {4, "c"}}, 1, true, rows, s, recorder(sent));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<0>(sent[0]), 2);
  EXPECT_TRUE(std::isnan(std::get<1>(sent[0])));
  EXPECT_EQ(std::get<0>(sent[1]), 3);
  EXPECT_TRUE(std::isnan(std::get<2>(sent[1])));
}

// In mono, pan is sent as 0 and neutrality is judged with gain and mute alone, while rows and
// settings keep the stored pan.
TEST(SavedLevels, AMonoSessionGetsPanZeroAndKeepsTheStoredPan) {
  Settings s;
  s.levels["left"] = Level{1.0f, -1.0f, false};  // heard as neutral in mono: nothing to send
  s.levels["quiet"] = Level{0.5f, -1.0f, false}; // the gain still counts
  s.levels["muted"] = Level{1.0f, 0.7f, true};
  Rows rows;
  Sent sent;
  apply_saved_levels({{2, "left"}, {3, "quiet"}, {4, "muted"}}, 1, false, rows, s, recorder(sent));
  EXPECT_EQ(sent, (Sent{{3, 0.5f, 0.0f}, {4, 0.0f, 0.0f}}));
  EXPECT_EQ(rows.at(2), (Level{1.0f, -1.0f, false}));

  sent.clear();
  // Each change gives name, id, gain, pan and muted. Mono sends pan 0 but stores the -1 pan as
  // given.
  apply_level_changes({{"left", 2, 0.9f, -1.0f, false}}, false, s, recorder(sent));
  EXPECT_EQ(sent, (Sent{{2, 0.9f, 0.0f}}));
  EXPECT_EQ(s.levels.at("left"), (Level{0.9f, -1.0f, false}));

  // The same stored pan in a stereo session.
  Rows stereo_rows;
  sent.clear();
  apply_saved_levels({{2, "left"}}, 1, true, stereo_rows, s, recorder(sent));
  EXPECT_EQ(sent, (Sent{{2, 0.9f, -1.0f}}));
}

// Sends one call per change, in order. A muted one sends gain 0 but stores its gain. When a name
// repeats, the last change is what ends up stored.
TEST(LevelChanges, SendGainZeroWhileMutedAndRememberTheGain) {
  Settings s;
  s.levels["old"] = Level{0.3f, 0.0f, false};
  Sent sent;
  apply_level_changes({{"drums", 2, 0.8f, -0.2f, true},
                       {"drums", 5, 1.2f, 0.4f, false}, // same name: the later one is kept
                       {"old", 3, 0.6f, 0.0f, false}},
                      true,
                      s,
                      recorder(sent));
  EXPECT_EQ(sent, (Sent{{2, 0.0f, -0.2f}, {5, 1.2f, 0.4f}, {3, 0.6f, 0.0f}}));
  EXPECT_EQ(s.levels.at("drums"), (Level{1.2f, 0.4f, false}));
  EXPECT_EQ(s.levels.at("old"), (Level{0.6f, 0.0f, false}));

  sent.clear();
  // An empty list sends nothing.
  apply_level_changes({}, true, s, recorder(sent));
  EXPECT_TRUE(sent.empty());
}

} // namespace
} // namespace quorvel::app
