/*
 * Tests the text console. parse_number reads decimal notation and the inf and nan words.
 * parse_command splits on Unicode white space and returns either a command or a reply text.
 * find_player resolves a name against the roster without the user's own entry. describe_mix and
 * roster_text format replies. execute_command updates the MixTable and returns a reply, plus a
 * SetMix packet when something changed. The run helper chains parsing and execution the way a
 * typed line flows through them.
 */
#include "quorvel/client/console.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::client {
namespace {

using proto::RosterEntry;
using proto::SetMix;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Results round to the nearest float: 16777217 is 2^24 + 1, which is not representable and becomes
// 2^24. 1e39 overflows to infinity, and 1e-50 underflows to zero rather than being rejected.
TEST(ConsoleNumber, ReadsDecimalNotationAsNearestFloat) {
  struct Case {
    const char* word;
    float value;
  };
  const Case cases[] = {
      {"0.5", 0.5f},
      {"+4", 4.0f},
      {"-1", -1.0f},
      {"1.", 1.0f},
      {".5", 0.5f},
      {"-.25", -0.25f},
      {"1e3", 1000.0f},
      {"1E-2", 0.01f},
      {"2.5e+1", 25.0f},
      {"007", 7.0f}, // decimal, not octal
      {"0.1", 0.1f},
      {"16777217", 16777216.0f}, // nearest float, not truncated
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", kInf},
      {"1e-50", 0.0f},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"+iNfInItY", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto value = parse_number(c.word);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
  }
  // NaN never compares equal, so any-case nan words are checked with isnan.
  for (const char* word : {"nan", "NaN", "-NAN"}) {
    SCOPED_TRACE(word);
    auto value = parse_number(word);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

// Rejected inputs include hexadecimal forms, surrounding spaces, a comma decimal, nan with a
// payload, partial or padded inf words, a non-ASCII digit and a fractional exponent.
TEST(ConsoleNumber, RejectsEverythingElse) {
  for (const char* word :
       {"",        "+",    "-",  ".",    "+.",  "e3",    "1e",  "1e+",  "1e-x",  "0x10",
        "0x1p3",   "1.5x", " 1", "1 ",   "1,5", "++1",   "--1", "1..2", "1.2.3", "nan(1)",
        "infinit", "inf1", "in", "loud", "١",   "1e3.5", "e",   "+-1"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(parse_number(word).has_value());
  }
}

// The command word is matched in any case, and volume is an alias for vol. The words of a name are
// joined with single spaces, so "big   bob" becomes "big bob". Who ignores trailing words, and ?
// is another form of help.
TEST(ConsoleParse, TurnsLinesIntoCommands) {
  struct Case {
    const char* line;
    ConsoleCommand command;
  };
  const Case cases[] = {
      {"VOL Bob 0.5", ConsoleCommand::Vol{"Bob", 0.5f}},
      {"volume big   bob 1.5", ConsoleCommand::Vol{"big bob", 1.5f}},
      {"  vol\tbob 2  ", ConsoleCommand::Vol{"bob", 2.0f}},
      // U+00A0, U+2003 and U+3000 are white space too.
      {"\xC2\xA0vol\xE2\x80\x83"
       "bob\xE3\x80\x80"
       "3",
       ConsoleCommand::Vol{"bob", 3.0f}},
      {"pan Bob -0.3", ConsoleCommand::Pan{"Bob", -0.3f}},
      {"Pan anna 1e0", ConsoleCommand::Pan{"anna", 1.0f}},
      {"mute  big   Bob", ConsoleCommand::Mute{"big Bob"}},
      {"UNMUTE bob", ConsoleCommand::Unmute{"bob"}},
      {"who", ConsoleCommand::Who{}},
      {"WHO", ConsoleCommand::Who{}},
      {"list everyone please", ConsoleCommand::Who{}},
      {"help", ConsoleCommand::Help{}},
      {"? vol", ConsoleCommand::Help{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_command(c.line);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.command);
  }
}

// A blank line yields an empty error text. Missing arguments give a usage line. A bad number is
// echoed as typed. The unknown-command text carries the lowered command word, so mute or unmute
// with no name ends up there instead of with a usage line.
TEST(ConsoleParse, ReportsErrorsAsReplyTexts) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \xE3\x80\x80", ""},
      {"vol bob", "usage: vol <name> <number>"},
      {"volume", "usage: vol <name> <number>"},
      {"volume bob", "usage: vol <name> <number>"},
      {"pan 0.5", "usage: pan <name> <number>"},
      {"vol bob loud", "loud is not a number"},
      {"pan bob LEFT", "LEFT is not a number"},
      {"vol bob 0x1", "0x1 is not a number"},
      {"mute", "unknown command mute (type help)"},
      {"unmute  ", "unknown command unmute (type help)"},
      {"dance", "unknown command dance (type help)"},
      {"DANCE now", "unknown command dance (type help)"},
      // Full Unicode lower-casing of the command word.
      {"VÖL bob 1", "unknown command völ (type help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_command(c.line);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The parser passes NaN through unchanged into the Vol value.
TEST(ConsoleParse, KeepsNanFromTheNumber) {
  auto parsed = parse_command("vol bob nan");
  ASSERT_TRUE(parsed.has_value());
  const auto* vol = parsed->get_if<ConsoleCommand::Vol>();
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->name, "bob");
  EXPECT_TRUE(std::isnan(vol->value));
}

// This roster mixes cases (Bob and bob), a non-ASCII name, a two-word name and a prefix pair (anna
// and annabel) to exercise matching.
const std::vector<RosterEntry> kRoster{
    {1, "me"}, {2, "anna"}, {3, "annabel"}, {4, "Bob"}, {5, "bob"}, {6, "Émile"}, {7, "big bob"}};
constexpr uint16_t kOwnId = 1;

// Matching ignores case. An exact match wins over prefix matches, and several exact matches pick
// the first in roster order. Several prefix matches are an error. The own id is skipped entirely,
// so with own id 2, "anna" falls through to the prefix match annabel.
TEST(ConsoleFindPlayer, ExactBeforePrefixAndNeverSelf) {
  struct Case {
    const char* query;
    uint16_t own_id;
    uint16_t id; // 0: an error is expected
    const char* error;
  };
  const Case cases[] = {
      {"anna", kOwnId, 2, nullptr},  // exact, although annabel starts with it too
      {"ANNAB", kOwnId, 3, nullptr}, // the only prefix match
      {"ann", kOwnId, 0, "ann matches more than one player; type more of the name"},
      {"bob", kOwnId, 4, nullptr}, // two exact matches: the first in roster order
      {"big", kOwnId, 7, nullptr},
      {"émile", kOwnId, 6, nullptr}, // Unicode case folding
      {"ÉM", kOwnId, 6, nullptr},
      {"zed", kOwnId, 0, "nobody called zed (type who)"},
      {"Me", kOwnId, 0, "nobody called Me (type who)"},
      {"m", kOwnId, 0, "nobody called m (type who)"},
      // Another player's name matching wins over the own entry.
      {"anna", 2, 3, nullptr},
      {"me", 2, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = find_player(kRoster, c.own_id, c.query);
    if (c.id == 0) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), c.error);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(found->id, c.id);
    }
  }
}

// Volume prints with two decimals, rounding ties to even, so 0.125 gives 0.12 and 0.375 gives
// 0.38, plus "(muted)" when muted. A pan of 0.004 still prints centre, while 0.005 already names a
// side with a rounded 0%. A default PeerMix is volume 1 with a centred pan.
TEST(ConsoleDescribe, FormatsGainAndPan) {
  struct Case {
    PeerMix mix;
    const char* text;
  };
  const Case cases[] = {
      {{}, "volume 1.00, pan centre"},
      {{0.5f, -0.3f, true}, "volume 0.50 (muted), pan 30% left"},
      {{2.0f, 1.0f, false}, "volume 2.00, pan 100% right"},
      {{0.125f, 0.0f, false}, "volume 0.12, pan centre"}, // exact tie to even
      {{0.375f, 0.0f, false}, "volume 0.38, pan centre"},
      {{1.0f, 0.004f, false}, "volume 1.00, pan centre"},
      {{1.0f, 0.005f, false}, "volume 1.00, pan 0% right"},
      {{1.0f, 0.006f, false}, "volume 1.00, pan 1% right"},
      {{1.0f, -0.004f, false}, "volume 1.00, pan centre"},
      {{1.0f, -0.005f, false}, "volume 1.00, pan 0% left"},
      // The product is a float: 0.025f * 100 is exactly 2.5, a tie to even;
      // in double it would be 2.50000004 and round up.
      {{1.0f, 0.025f, false}, "volume 1.00, pan 2% right"},
      {{1.0f, -0.015f, false}, "volume 1.00, pan 2% left"},
      {{1.0f, 0.125f, false}, "volume 1.00, pan 12% right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_mix(c.mix), c.text);
  }
}

// The own entry is marked "(you)" with no mix. Players without a table entry show the defaults,
// and table entries whose id is not in the roster are skipped. Lines are joined by newlines, with
// none after the last.
TEST(ConsoleRoster, ListsEveryoneWithTheirMix) {
  EXPECT_EQ(roster_text({}, {}, kOwnId), "players:\n");

  const std::vector<RosterEntry> roster{{1, "me"}, {2, "anna"}, {4, "Bob"}};
  MixTable table;
  table[4] = PeerMix{0.5f, -0.3f, true};
  table[9] = PeerMix{2.0f, 0.0f, false}; // no longer in the session: not listed
  EXPECT_EQ(roster_text(roster, table, kOwnId),
            "players:\n"
            "  me (you)\n"
            "  anna: volume 1.00, pan centre\n"
            "  Bob: volume 0.50 (muted), pan 30% left");
}

// Names come from the network: a reply never carries their control bytes.
TEST(ConsoleRoster, EscapesControlsInNames) {
  const std::vector<RosterEntry> roster{
      {1, "me\\"}, {2, "\x1b]0;title\aeve"}, {3, "mal\x1b[2J\nlory\u202e"}};
  MixTable table;
  EXPECT_EQ(roster_text(roster, table, kOwnId),
            "players:\n"
            "  me\\\\ (you)\n"
            "  \\u{1b}]0;title\\u{7}eve: volume 1.00, pan centre\n"
            "  mal\\u{1b}[2J\\nlory\\u{202e}: volume 1.00, pan centre");

  auto command = parse_command("mute mal");
  ASSERT_TRUE(command);
  const CommandOutcome outcome = execute_command(table, *command, roster, kOwnId);
  EXPECT_EQ(outcome.reply, "mal\\u{1b}[2J\\nlory\\u{202e}: volume 1.00 (muted), pan centre");
  // The packet goes to peer 3, and gain 0 is sent because the entry is now muted.
  EXPECT_EQ(outcome.packet, proto::Packet(SetMix{3, 0.0f, 0.0f}));
}

// Runs one typed line through parse_command and execute_command.
CommandOutcome run(MixTable& table, const char* line, uint16_t own_id = kOwnId) {
  auto command = parse_command(line);
  if (!command) {
    ADD_FAILURE() << line << ": " << command.error();
    return {};
  }
  return execute_command(table, *command, kRoster, own_id);
}

// Gain is limited to [0, 2] and pan to [-1, 1], infinities included. The packet carries the peer's
// whole entry. Mute sends gain 0 while the stored volume stays at 1, and unmute sends the stored
// gain again. Each command creates exactly one table entry, keyed by the peer id.
TEST(ConsoleExecute, SetsLimitsAndSendsTheWholeEntry) {
  struct Case {
    const char* line;
    SetMix sent;
    const char* reply;
  };
  const Case cases[] = {
      {"vol BOB 0.5", {4, 0.5f, 0.0f}, "Bob: volume 0.50, pan centre"},
      {"vol bob 3", {4, 2.0f, 0.0f}, "Bob: volume 2.00, pan centre"},
      {"vol bob -1", {4, 0.0f, 0.0f}, "Bob: volume 0.00, pan centre"},
      {"vol bob inf", {4, 2.0f, 0.0f}, "Bob: volume 2.00, pan centre"},
      {"pan bob -7", {4, 1.0f, -1.0f}, "Bob: volume 1.00, pan 100% left"},
      {"pan bob -inf", {4, 1.0f, -1.0f}, "Bob: volume 1.00, pan 100% left"},
      {"pan annab 0.25", {3, 1.0f, 0.25f}, "annabel: volume 1.00, pan 25% right"},
      {"vol big bob 1.5", {7, 1.5f, 0.0f}, "big bob: volume 1.50, pan centre"},
      {"mute anna", {2, 0.0f, 0.0f}, "anna: volume 1.00 (muted), pan centre"},
      {"unmute anna", {2, 1.0f, 0.0f}, "anna: volume 1.00, pan centre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MixTable table;
    auto outcome = run(table, c.line);
    EXPECT_EQ(outcome.reply, c.reply);
    ASSERT_TRUE(outcome.packet.has_value());
    const auto* sent = outcome.packet->get_if<SetMix>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(*sent, c.sent);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, c.sent.peer);
  }
}

TEST(ConsoleExecute, LaterCommandsBuildOnEarlierOnes) {
  MixTable table;
  std::vector<float> gains;
  for (const char* line : {"mute bob", "vol bob 0.5", "pan bob 0.3", "unmute bob"}) {
    auto outcome = run(table, line);
    ASSERT_TRUE(outcome.packet.has_value()) << line;
    const auto* sent = outcome.packet->get_if<SetMix>();
    ASSERT_NE(sent, nullptr);
    gains.push_back(sent->gain);
    if (std::string(line) == "pan bob 0.3") {
      // A muted player's pan still goes out, with gain 0.
      EXPECT_EQ(outcome.reply, "Bob: volume 0.50 (muted), pan 30% right");
      EXPECT_EQ(sent->pan, 0.3f);
    }
  }
  // Every packet sent while muted has gain 0; unmuting sends the remembered 0.5.
  EXPECT_EQ(gains, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
  EXPECT_EQ(table.at(4), (PeerMix{0.5f, 0.3f, false}));
}

// NaN is neither limited nor rejected. It is stored, sent, and printed as NaN, and a NaN pan is
// described as "NaN% right".
TEST(ConsoleExecute, NanIsStoredAndSentUnchanged) {
  MixTable table;
  auto outcome = run(table, "pan bob NaN");
  ASSERT_TRUE(outcome.packet.has_value());
  const auto* sent = outcome.packet->get_if<SetMix>();
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(std::isnan(sent->pan));
  EXPECT_TRUE(std::isnan(table.at(4).pan));
  EXPECT_EQ(outcome.reply, "Bob: volume 1.00, pan NaN% right");

  outcome = run(table, "vol bob nan");
  ASSERT_TRUE(outcome.packet.has_value());
  EXPECT_TRUE(std::isnan(outcome.packet->get_if<SetMix>()->gain));
  EXPECT_EQ(outcome.reply, "Bob: volume NaN, pan NaN% right");
}

// The table is seeded with an entry for peer 2 so the test can show that a failed lookup changes
// nothing. Naming oneself fails like an unknown name.
TEST(ConsoleExecute, FailuresSendNothingAndLeaveTheTable) {
  struct Case {
    const char* line;
    uint16_t own_id;
    const char* reply;
  };
  const Case cases[] = {
      {"vol zed 1", kOwnId, "nobody called zed (type who)"},
      {"mute ann", kOwnId, "ann matches more than one player; type more of the name"},
      {"pan me 1", kOwnId, "nobody called me (type who)"},
      {"unmute b", kOwnId, "b matches more than one player; type more of the name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MixTable table;
    table[2] = PeerMix{0.5f, 0.5f, true};
    const MixTable before = table;
    auto outcome = run(table, c.line, c.own_id);
    EXPECT_FALSE(outcome.packet.has_value());
    EXPECT_EQ(outcome.reply, c.reply);
    EXPECT_EQ(table, before);
  }
}

TEST(ConsoleExecute, HelpAndWhoSendNothing) {
  MixTable table;
  auto help = run(table, "help");
  EXPECT_FALSE(help.packet.has_value());
  EXPECT_EQ(help.reply,
            "commands: who | vol <name> <0-2> | pan <name> <-1..1> | mute <name> | unmute <name>");

  run(table, "vol anna 0.5");
  auto who = run(table, "who");
  EXPECT_FALSE(who.packet.has_value());
  EXPECT_EQ(who.reply, roster_text(kRoster, table, kOwnId));
  EXPECT_NE(who.reply.find("\n  anna: volume 0.50, pan centre\n"), std::string::npos) << who.reply;
  // Who only reads the table: it adds no default entries for the listed players.
  EXPECT_EQ(table.size(), 1u); // who creates no entries
}

// The first call inserts a default PeerMix and returns a reference to the stored entry. Later
// calls return that same entry without inserting again.
TEST(ConsoleExecute, PeerMixEntryCreatesDefaultsOnce) {
  MixTable table;
  PeerMix& entry = peer_mix_entry(table, 9);
  EXPECT_EQ(entry, PeerMix{});
  entry.gain = 0.25f;
  EXPECT_EQ(peer_mix_entry(table, 9).gain, 0.25f);
  EXPECT_EQ(table.size(), 1u);
}

} // namespace
} // namespace quorvel::client
