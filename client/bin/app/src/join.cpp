/*
 * Turns the saved settings and an optional test-tone argument into a client join configuration,
 * rewrites some raw error messages into advice for the user, and applies per-peer mix levels.
 * Levels are stored in the settings by peer name but sent through the mixer callback by peer id.
 * apply_saved_levels fills the rows for newly seen peers from the stored levels, and
 * apply_level_changes pushes each edit to the mixer and records it by name. send_level is the only
 * path to the callback in this file, so muting and mono always reach the mixer as gain 0 and pan
 * 0.
 */
#include "quorvel/app/join.hpp"

#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quorvel::app {
namespace {

// Returns nullopt for invalid UTF-8, an empty string, or anything with characters after the
// number. For example, "+0.5" gives 0.5, and "0.5x" gives nullopt.
std::optional<float> parse_tone(std::string_view value) {
  if (!text::is_valid_utf8(value)) {
    return std::nullopt;
  }
  // A leading '+' is a number too; from_chars alone refuses it.
  std::string_view digits = value;
  // A "+-" prefix is left in place so that from_chars fails on the '+'; otherwise "+-1" would be
  // read as -1.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) {
    digits.remove_prefix(1);
  }
  float tone = 0.0f;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tone);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return tone;
}

} // namespace

// Keeps the stored depth within 1 to kMaxJitterDepth, so a stored 0 becomes 1.
unsigned jitter_to_use(uint64_t stored) {
  return static_cast<unsigned>(std::clamp<uint64_t>(stored, 1, client::kMaxJitterDepth));
}

// Uses exact float comparison, so a gain of 0.9999 does not count as neutral.
bool is_neutral(const Level& level) {
  return level.gain == 1.0f && level.pan == 0.0f && !level.muted;
}

// Matches substrings case-insensitively, and the first match wins. A message matching none is
// returned unchanged.
std::string friendly_error(std::string_view message) {
  auto lower = text::to_lower(message);
  if (lower.find("no answer") != std::string::npos) {
    return "The server didn't answer. Check the address, and that the server is running with "
           "UDP port 22150 open.";
  }
  // The advice is added after the original text here, while the other cases replace it.
  if (lower.find("48 khz") != std::string::npos) {
    return std::string(message) +
           "\n\nOpen your audio interface's settings (or Windows Sound settings) and set it to "
           "48,000 Hz.";
  }
  if (lower.find("can't find the server") != std::string::npos) {
    return "Couldn't find that server. Check the address.";
  }
  return std::string(message);
}

// Fails only on a blank server or a name that is not UTF-8. A blank name becomes "player".
tl::expected<client::JoinConfig, std::string> join_config(const Settings& settings,
                                                          const char* test_tone) {
  auto server = text::trim(settings.server);
  if (server.empty()) {
    return tl::unexpected(std::string(kNoServerMessage));
  }
  auto name = text::trim(settings.name);
  if (!text::is_valid_utf8(name)) {
    return tl::unexpected(std::string(kNameNotUtf8Message));
  }
  client::JoinConfig config;
  config.server = std::move(server);
  config.name = name.empty() ? "player" : std::move(name);
  config.opus = !settings.pcm;
  config.stereo = settings.stereo;
  config.bitrate = std::nullopt;
  config.jitter = jitter_to_use(settings.jitter);
  // The warning compares the raw setting, because config.jitter has already been clamped.
  if (settings.jitter > client::kMaxJitterDepth) {
    log::warn(log::Target::App,
              log::message("network buffer capped at {} frames", client::kMaxJitterDepth),
              log::field("setting", settings.jitter));
  }
  config.host = settings.host;
  config.input = settings.input;
  config.output = settings.output;
  // Channel 0 is taken to mean the first channel.
  config.input_channel = settings.input_channel == 0 ? 1 : settings.input_channel;
  config.buffer = settings.buffer;
  config.listen_only = settings.listen_only;
  // Any test tone, even one that fails to parse, turns off audio; a tone that fails to parse
  // leaves tone empty.
  config.tone = test_tone != nullptr ? parse_tone(test_tone) : std::nullopt;
  config.no_audio = test_tone != nullptr;
  config.no_link = !settings.link;
  return config;
}

// A muted peer gets gain 0 without losing its stored gain, and in mono the pan is forced to 0.
void send_level(const Level& level, uint16_t id, bool stereo, const SetPeerMix& set_peer_mix) {
  set_peer_mix(id, level.muted ? 0.0f : level.gain, stereo ? level.pan : 0.0f);
}

void apply_saved_levels(const std::vector<proto::RosterEntry>& peers,
                        uint16_t own_id,
                        bool stereo,
                        Rows& rows,
                        const Settings& settings,
                        const SetPeerMix& set_peer_mix) {
  for (const auto& peer : peers) {
    // Peers that already have a row are skipped, so calling this again for each roster update only
    // touches newcomers.
    if (peer.id == own_id || rows.contains(peer.id)) {
      continue;
    }
    auto saved = settings.levels.find(peer.name);
    if (saved == settings.levels.end()) {
      rows.emplace(peer.id, Level{});
      continue;
    }
    const Level& level = saved->second;
    // The pan is zeroed for the test in mono, so a saved level that differs only in pan is not
    // sent. The row still keeps the saved pan.
    if (!is_neutral(Level{level.gain, stereo ? level.pan : 0.0f, level.muted})) {
      send_level(level, peer.id, stereo, set_peer_mix);
    }
    rows.emplace(peer.id, level);
  }
}

void apply_level_changes(const std::vector<LevelChange>& changes,
                         bool stereo,
                         Settings& settings,
                         const SetPeerMix& set_peer_mix) {
  for (const auto& change : changes) {
    Level level{change.gain, change.pan, change.muted};
    send_level(level, change.id, stereo, set_peer_mix);
    // Keyed by name and overwritten, so the last change in the list for a peer name is the one
    // kept.
    settings.levels.insert_or_assign(change.name, level);
  }
}

} // namespace quorvel::app
