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
inline constexpr std::string_view kJoinVanishedMessage = "Joining failed unexpectedly.";
inline constexpr std::string_view kSessionEndedMessage = "The session ended.";

// True when the level is the one a player without an entry is heard at (gain 1,
// pan 0, not muted); a NaN gain or pan is never neutral.
bool is_neutral(const Level& level);

// The engine error texts in the words of the desktop client.
std::string friendly_error(std::string_view text);

// The configuration a Join click starts the engine with, or the message to show
// when the form cannot join. test_tone is the value of QUORVEL_TEST_TONE (null
// when the variable is not set).
tl::expected<client::JoinConfig, std::string> join_config(const Settings& settings,
                                                          const char* test_tone);

// Gives every peer without a row (the own entry aside) its row: the level stored
// under its name, sent first when it is not neutral, else the neutral level.
void apply_saved_levels(const std::vector<proto::RosterEntry>& peers,
                        uint16_t own_id,
                        Rows& rows,
                        const Settings& settings,
                        const SetPeerMix& set_peer_mix);

// Sends each change (gain 0 while muted) and remembers it under the player's name.
void apply_level_changes(const std::vector<LevelChange>& changes,
                         Settings& settings,
                         const SetPeerMix& set_peer_mix);

} // namespace quorvel::app
