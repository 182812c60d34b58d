#pragma once

#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

// The console mix-command language of the terminal client: one typed line
// becomes a ConsoleCommand, which execute_command applies to the player's
// MixTable. Everything here is pure: no input or output, no state of its own.
// Thread-safe: yes (no shared state). Realtime-safe: no (allocates).
namespace quorvel::client {

struct ConsoleCommand {
  struct Who {
    bool operator==(const Who&) const = default;
  };
  struct Vol {
    std::string name;
    float value = 0.0f;
    bool operator==(const Vol&) const = default;
  };
  struct Pan {
    std::string name;
    float value = 0.0f;
    bool operator==(const Pan&) const = default;
  };
  struct Mute {
    std::string name;
    bool operator==(const Mute&) const = default;
  };
  struct Unmute {
    std::string name;
    bool operator==(const Unmute&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };

  using Kind = std::variant<Who, Vol, Pan, Mute, Unmute, Help>;
  Kind kind;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, ConsoleCommand> &&
           std::is_constructible_v<Kind, T&&>) ConsoleCommand(T&& k)
      : kind(std::forward<T>(k)) {} // NOLINT: implicit by design

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }

  bool operator==(const ConsoleCommand&) const = default;
};

// How this player hears one other player.
struct PeerMix {
  float gain = 1.0f; // linear, 0 to 2
  float pan = 0.0f;  // -1 left to 1 right
  bool muted = false;
  bool operator==(const PeerMix&) const = default;
};

// What this client asked the server for, by peer id. Entries are created on
// first use and never removed; the server holds the authoritative values.
using MixTable = std::map<uint16_t, PeerMix>;

// The name and number arguments of vol and pan.
struct NameNumber {
  std::string name;
  float value = 0.0f;
};

// What a command does: the SetMix to send, if any, and the reply for the player.
struct CommandOutcome {
  std::optional<proto::Packet> packet;
  std::string reply;
};

// A decimal number as the nearest 32-bit float: an optional sign, then digits
// with an optional point (at least one digit on either side) and an optional
// exponent, or inf, infinity or nan in any letter case. Nothing else: no hex,
// no white space, no trailing characters.
std::optional<float> parse_number(std::string_view word);

// One typed line to a command, or an error text (empty for a blank line, which
// the caller shows as nothing).
tl::expected<ConsoleCommand, std::string> parse_command(std::string_view line);

// The words after the command word: a name (all words but the last, joined by
// single spaces) and a number (the last word). `command` is the word shown in
// the usage error.
tl::expected<NameNumber, std::string> parse_name_number(std::span<const std::string> words,
                                                        std::string_view command);

// Applies a command to the table for the given roster (in server order) and the
// player's own id. A failed command leaves the table unchanged and sends nothing.
CommandOutcome execute_command(MixTable& table,
                               const ConsoleCommand& command,
                               std::span<const proto::RosterEntry> roster,
                               uint16_t own_id);

// The other player a typed name means: an exact match (ignoring case) first, in
// roster order, else the only player whose name starts with it. The own entry
// never matches.
tl::expected<proto::RosterEntry, std::string>
find_player(std::span<const proto::RosterEntry> roster, uint16_t own_id, std::string_view query);

// The table's entry for a peer, created with the defaults when absent.
PeerMix& peer_mix_entry(MixTable& table, uint16_t peer);

// "volume 1.00, pan centre", "volume 0.50 (muted), pan 30% left".
std::string describe_mix(const PeerMix& mix);

// "players:\n" and one line per roster entry: "  anna (you)" or "  bob: volume ...".
// Names from the network are written through text::printable, here and in the
// replies of execute_command.
std::string
roster_text(std::span<const proto::RosterEntry> roster, const MixTable& table, uint16_t own_id);

} // namespace quorvel::client
