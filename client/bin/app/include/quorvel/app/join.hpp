#pragma once

#include "quorvel/app/settings.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::app {

// The players mixer rows of a session: the level set for each other player, by id.
using Rows = std::map<uint16_t, Level>;

// Where a mix change goes (Engine::set_peer_mix): peer id, gain, pan.
using SetPeerMix = std::function<void(uint16_t, float, float)>;

// One mixer row changed in this frame.
struct LevelChange {
  std::string name;
  uint16_t id = 0;
  float gain = 1.0f;
  float pan = 0.0f;
  bool muted = false;
};

inline constexpr std::string_view kNoServerMessage = "Enter the server address first.";
// The server drops a Join whose name is not UTF-8 without an answer.
inline constexpr std::string_view kNameNotUtf8Message =
    "Your name is not valid UTF-8. Type it again.";
inline constexpr std::string_view kJoinVanishedMessage = "Joining failed unexpectedly.";
inline constexpr std::string_view kSessionEndedMessage = "The session ended.";

// True when the level is the one a player without an entry is heard at (gain 1,
// pan 0, not muted); a NaN gain or pan is never neutral.
bool is_neutral(const Level& level);

// The start depth of the jitter buffer a stored setting joins with: capped at
// client::kMaxJitterDepth frames, and at least one frame.
unsigned jitter_to_use(uint64_t stored);

// The engine error texts in the words of the desktop client.
std::string friendly_error(std::string_view text);

// The configuration a Join click starts the engine with, or the message to show
// when the form cannot join. test_tone is the value of QUORVEL_TEST_TONE (null
// when the variable is not set). A jitter setting above the cap joins at the cap,
// with a WARN line.
tl::expected<client::JoinConfig, std::string> join_config(const Settings& settings,
                                                          const char* test_tone);

// The mix a level is sent as: gain 0 while muted; pan 0 in a mono session,
// where the pan cannot be seen or changed (the stored pan is kept for stereo).
void send_level(const Level& level, uint16_t id, bool stereo, const SetPeerMix& set_peer_mix);

// Gives every peer without a row (the own entry aside) its row: the level stored
// under its name, sent first unless it would be sent as the neutral mix, else
// the neutral level.
void apply_saved_levels(const std::vector<proto::RosterEntry>& peers,
                        uint16_t own_id,
                        bool stereo,
                        Rows& rows,
                        const Settings& settings,
                        const SetPeerMix& set_peer_mix);

// Sends each change (see send_level) and remembers it under the player's name.
void apply_level_changes(const std::vector<LevelChange>& changes,
                         bool stereo,
                         Settings& settings,
                         const SetPeerMix& set_peer_mix);

} // namespace quorvel::app
