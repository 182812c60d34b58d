/*
 * Turns a typed console line into a command (who, help, vol, pan, mute, unmute), resolves the
 * named player in the roster, updates that player's entry in the mix table, and produces reply
 * text. parse_command does the parsing, and execute_command dispatches. Name lookup is
 * case-insensitive: an exact match wins, otherwise the query must be a prefix of exactly one name.
 * Vol, pan, mute and unmute also return a SetMix packet for the caller to send.
 */
#include "quorvel/client/console.hpp"

#include "quorvel/common/text.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace quorvel::client {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only `a` is folded to lower case, so `b` must already be lower case, as the literals passed here
// are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != b[i]) {
      return false;
    }
  }
  return true;
}

// The grammar of parse_number without the sign.
bool is_unsigned_number(std::string_view s) {
  // Accepts inf, infinity and nan in any case. Otherwise it needs digits with an optional '.', at
  // least one digit in total, and an optional exponent carrying at least one digit, with the whole
  // string consumed. So ".5", "5." and "1e+3" pass, while ".", "1e" and "1x" fail.
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity") ||
      equals_ignoring_ascii_case(s, "nan")) {
    return true;
  }
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) {
      return false;
    }
  }
  return i == s.size();
}

// Names are rejoined with single spaces, so a name typed with extra spaces between its words still
// matches.
std::string join_words(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out += ' ';
    }
    out += w;
  }
  return out;
}

// NaN passes unchanged; infinities become the bounds.
float limit(float value, float lo, float hi) {
  // NaN fails both comparisons, which is why it passes through unchanged.
  if (value < lo) {
    return lo;
  }
  if (value > hi) {
    return hi;
  }
  return value;
}

// The name a Vol, Pan, Mute or Unmute command carries.
const std::string& player_name(const ConsoleCommand& command) {
  // A static empty string lets the visitor return a reference for Who and Help, which carry no
  // name.
  static const std::string none;
  return std::visit(
      [](const auto& c) -> const std::string& {
        if constexpr (requires { c.name; }) {
          return c.name;
        } else {
          return none;
        }
      },
      command.kind);
}

} // namespace

std::optional<float> parse_number(std::string_view word) {
  std::string_view body = word;
  // Only one leading sign is stripped: "+-1" fails because "-1" is not an unsigned number.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    body.remove_prefix(1);
  }
  if (!is_unsigned_number(body)) {
    return std::nullopt;
  }
  // The token is validated, so strtof reads all of it and rounds to nearest;
  // out-of-range values give infinity or zero, as they should.
  std::string token(word);
  // The copy gives strtof a null-terminated string, which a string_view does not guarantee.
  return std::strtof(token.c_str(), nullptr);
}

tl::expected<NameNumber, std::string> parse_name_number(std::span<const std::string> words,
                                                        std::string_view command) {
  if (words.size() < 2) {
    return tl::unexpected("usage: " + std::string(command) + " <name> <number>");
  }
  // The last word is the number and everything before it is the name: "vol Big Al 1.5" gives the
  // name "Big Al" and 1.5.
  const std::string& last = words.back();
  auto value = parse_number(last);
  if (!value) {
    return tl::unexpected(last + " is not a number");
  }
  return NameNumber{join_words(words.first(words.size() - 1)), *value};
}

tl::expected<ConsoleCommand, std::string> parse_command(std::string_view line) {
  auto words = text::split_whitespace(line);
  if (words.empty()) {
    // A blank line yields an error with empty text.
    return tl::unexpected(std::string());
  }
  // Only the command word is lower-cased; the rest of the words are kept as typed for name
  // matching.
  std::string word = text::to_lower(words.front());
  std::span<const std::string> rest = std::span<const std::string>(words).subspan(1);

  if (word == "who" || word == "list") {
    return ConsoleCommand::Who{};
  }
  if (word == "help" || word == "?") {
    return ConsoleCommand::Help{};
  }
  if (word == "vol" || word == "volume") {
    return parse_name_number(rest, "vol").map([](NameNumber a) -> ConsoleCommand {
      return ConsoleCommand::Vol{std::move(a.name), a.value};
    });
  }
  if (word == "pan") {
    return parse_name_number(rest, "pan").map([](NameNumber a) -> ConsoleCommand {
      return ConsoleCommand::Pan{std::move(a.name), a.value};
    });
  }
  // Mute or unmute with no name falls through to the unknown-command error.
  if ((word == "mute" || word == "unmute") && !rest.empty()) {
    if (word == "mute") {
      return ConsoleCommand::Mute{join_words(rest)};
    }
    return ConsoleCommand::Unmute{join_words(rest)};
  }
  return tl::unexpected("unknown command " + word + " (type help)");
}

tl::expected<proto::RosterEntry, std::string>
find_player(std::span<const proto::RosterEntry> roster, uint16_t own_id, std::string_view query) {
  std::string wanted = text::to_lower(query);
  std::vector<const proto::RosterEntry*> prefixed;
  for (const auto& entry : roster) {
    // The player's own entry is never a match.
    if (entry.id == own_id) {
      continue;
    }
    std::string name = text::to_lower(entry.name);
    // An exact match returns at once, even when earlier names matched as prefixes, so "al" finds
    // "Al" beside "Alex".
    if (name == wanted) {
      return entry;
    }
    if (name.starts_with(wanted)) {
      prefixed.push_back(&entry);
    }
  }
  if (prefixed.empty()) {
    return tl::unexpected("nobody called " + std::string(query) + " (type who)");
  }
  if (prefixed.size() > 1) {
    return tl::unexpected(std::string(query) +
                          " matches more than one player; type more of the name");
  }
  return *prefixed.front();
}

PeerMix& peer_mix_entry(MixTable& table, uint16_t peer) {
  // try_emplace adds a default PeerMix only when the peer has none and leaves an existing entry
  // untouched.
  return table.try_emplace(peer).first->second;
}

std::string describe_mix(const PeerMix& mix) {
  std::string out = "volume " + text::fixed(mix.gain, 2);
  if (mix.muted) {
    out += " (muted)";
  }
  out += ", pan ";
  // A pan within 0.005 of zero reads as centre; -0.25 reads as "25% left".
  if (std::fabs(mix.pan) < 0.005f) {
    out += "centre";
  } else if (mix.pan < 0.0f) {
    float percent = -mix.pan * 100.0f;
    out += text::fixed(percent, 0) + "% left";
  } else {
    float percent = mix.pan * 100.0f;
    out += text::fixed(percent, 0) + "% right";
  }
  return out;
}

std::string
roster_text(std::span<const proto::RosterEntry> roster, const MixTable& table, uint16_t own_id) {
  std::string out = "players:\n";
  bool first = true;
  for (const auto& entry : roster) {
    if (!first) {
      out += '\n';
    }
    first = false;
    out += "  " + text::printable(entry.name);
    if (entry.id == own_id) {
      out += " (you)";
      // The player's own line shows no mix settings.
      continue;
    }
    auto found = table.find(entry.id);
    // Players not yet in the table are shown with default mix settings.
    out += ": " + describe_mix(found == table.end() ? PeerMix{} : found->second);
  }
  return out;
}

CommandOutcome execute_command(MixTable& table,
                               const ConsoleCommand& command,
                               std::span<const proto::RosterEntry> roster,
                               uint16_t own_id) {
  // Help and Who never touch the table and return no packet.
  if (command.get_if<ConsoleCommand::Help>() != nullptr) {
    return {std::nullopt,
            "commands: who | vol <name> <0-2> | pan <name> <-1..1> | mute <name> | unmute <name>"};
  }
  if (command.get_if<ConsoleCommand::Who>() != nullptr) {
    return {std::nullopt, roster_text(roster, table, own_id)};
  }

  const std::string& name = player_name(command);
  auto player = find_player(roster, own_id, name);
  if (!player) {
    return {std::nullopt, std::move(player.error())};
  }

  PeerMix& entry = peer_mix_entry(table, player->id);
  if (const auto* vol = command.get_if<ConsoleCommand::Vol>()) {
    entry.gain = limit(vol->value, 0.0f, 2.0f);
  } else if (const auto* pan = command.get_if<ConsoleCommand::Pan>()) {
    entry.pan = limit(pan->value, -1.0f, 1.0f);
  } else if (command.get_if<ConsoleCommand::Mute>() != nullptr) {
    entry.muted = true;
  } else {
    entry.muted = false;
  }

  // Muting sends a gain of 0 but keeps the stored gain, so unmuting restores the earlier volume.
  proto::SetMix mix{player->id, entry.muted ? 0.0f : entry.gain, entry.pan};
  return {proto::Packet(mix), text::printable(player->name) + ": " + describe_mix(entry)};
}

} // namespace quorvel::client
