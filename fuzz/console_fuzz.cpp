// The terminal client's command language: a typed line parses to a command
// that, written back in its plain form, parses to the same command; applying
// it to a roster changes the mix table only on success and sends only values
// within the limits, to another player; the replies hold no control byte
// beyond the newlines between roster lines, whatever the names.
#include "fuzz_check.hpp"
#include "quorvel/client/console.hpp"
#include "quorvel/common/text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvel::client::ConsoleCommand;
using quorvel::fuzz::require;

bool same_f32(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The shortest decimal form that reads back as the same float.
std::string shortest(float value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

bool same_command(const ConsoleCommand& a, const ConsoleCommand& b) {
  if (a.kind.index() != b.kind.index()) {
    return false;
  }
  if (const auto* vol = a.get_if<ConsoleCommand::Vol>()) {
    const auto* other = b.get_if<ConsoleCommand::Vol>();
    return vol->name == other->name && same_f32(vol->value, other->value);
  }
  if (const auto* pan = a.get_if<ConsoleCommand::Pan>()) {
    const auto* other = b.get_if<ConsoleCommand::Pan>();
    return pan->name == other->name && same_f32(pan->value, other->value);
  }
  return a == b;
}

// The command as a person would type it, one space between words.
std::string plain_form(const ConsoleCommand& command) {
  if (const auto* vol = command.get_if<ConsoleCommand::Vol>()) {
    return "vol " + vol->name + " " + shortest(vol->value);
  }
  if (const auto* pan = command.get_if<ConsoleCommand::Pan>()) {
    return "pan " + pan->name + " " + shortest(pan->value);
  }
  if (const auto* mute = command.get_if<ConsoleCommand::Mute>()) {
    return "mute " + mute->name;
  }
  if (const auto* unmute = command.get_if<ConsoleCommand::Unmute>()) {
    return "unmute " + unmute->name;
  }
  return command.get_if<ConsoleCommand::Who>() ? "who" : "help";
}

bool within(float value, float lo, float hi) {
  return std::isnan(value) || (value >= lo && value <= hi);
}

// Exactly `newlines` newlines and no other C0 control or DEL (ESC included).
void check_terminal_text(std::string_view reply, size_t newlines, const char* what) {
  require(std::count(reply.begin(), reply.end(), '\n') == static_cast<std::ptrdiff_t>(newlines),
          what);
  for (const char c : reply) {
    const auto byte = static_cast<unsigned char>(c);
    require(c == '\n' || (byte >= 0x20 && byte != 0x7f), what);
  }
}

void check_numbers(std::string_view word) {
  const auto value = quorvel::client::parse_number(word);
  if (!value) {
    return;
  }
  const auto again = quorvel::client::parse_number(shortest(*value));
  require(again && same_f32(*value, *again), "a number's shortest form reads back the same");
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Names from the network are shown escaped; the typed line is the player's own
// and is echoed as typed, so the replies are checked only for clean lines.
void check_execute(const ConsoleCommand& command,
                   const std::vector<quorvel::proto::RosterEntry>& roster,
                   uint16_t own_id,
                   bool clean_line) {
  quorvel::client::MixTable table;
  // An entry for every id up front, so that a failed command which adds one shows.
  for (const auto& entry : roster) {
    quorvel::client::peer_mix_entry(table, entry.id).pan = 0.25f;
  }
  const auto before = table;
  const auto outcome = quorvel::client::execute_command(table, command, roster, own_id);
  require(!outcome.reply.empty(), "every command has a reply");

  if (command.get_if<ConsoleCommand::Who>()) {
    check_terminal_text(outcome.reply,
                        std::max<size_t>(roster.size(), 1),
                        "the who reply has one line per player and no control bytes");
  } else if (clean_line) {
    check_terminal_text(outcome.reply, 0, "a reply is one line without control bytes");
  }

  if (!outcome.packet) {
    require(table == before, "a failed command leaves the table unchanged");
    return;
  }
  const auto* mix = outcome.packet->get_if<quorvel::proto::SetMix>();
  require(mix != nullptr, "a command sends only SetMix");
  require(mix->peer != own_id, "a command never addresses the player himself");
  require(std::any_of(roster.begin(),
                      roster.end(),
                      [&](const auto& entry) { return entry.id == mix->peer; }),
          "a command addresses a player of the roster");
  require(within(mix->gain, 0.0f, 2.0f) && within(mix->pan, -1.0f, 1.0f),
          "a sent mix lies within the limits");
  const auto& entry = table.at(mix->peer);
  require(same_f32(mix->gain, entry.muted ? 0.0f : entry.gain) && same_f32(mix->pan, entry.pan),
          "the sent mix is the stored one");
}

} // namespace

// The input's first line is the typed line; each further line is the name of
// a roster entry, ids 1, 2, ... in order, the first being the player himself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end_of_line = std::min(input.find('\n'), input.size());
  const std::string line(input.substr(0, end_of_line));
  std::vector<quorvel::proto::RosterEntry> roster;
  for (size_t pos = end_of_line; pos < input.size();) {
    const size_t start = pos + 1;
    const size_t end = std::min(input.find('\n', start), input.size());
    roster.push_back(
        {static_cast<uint16_t>(roster.size() + 1), std::string(input.substr(start, end - start))});
    pos = end;
  }
  const uint16_t own_id = 1;

  for (const auto& word : quorvel::text::split_whitespace(line)) {
    check_numbers(word);
  }

  const auto command = quorvel::client::parse_command(line);
  if (!command) {
    require(command.error().empty() == quorvel::text::split_whitespace(line).empty(),
            "only a blank line gives an empty error");
    return 0;
  }
  const auto again = quorvel::client::parse_command(plain_form(*command));
  require(again && same_command(*command, *again), "the plain form parses to the same command");

  check_execute(*command, roster, own_id, !has_control_byte(line));
  return 0;
}
