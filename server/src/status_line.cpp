/*
 * Builds a one-line server summary: the client count, the tempo to one decimal place, then one
 * entry per player with its name, id, channel mode and jitter-buffer figures.
 */
#include "quorvel/common/text.hpp"
#include "quorvel/server/server.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvel::server {

std::string Server::status_line() const {
  std::vector<std::string> texts;
  texts.reserve(players_.size());
  for (const auto& [addr, p] : players_) {
    // The name goes through text::printable before it reaches the line.
    texts.push_back(fmt::format("{}#{} ({}) buf={}/{} lost={} late={}",
                                text::printable(p.name),
                                p.id,
                                p.channels == 2 ? "stereo" : "mono",
                                p.jitter.buffered(),
                                p.jitter.target(),
                                p.jitter.lost(),
                                p.jitter.late()));
  }
  // std::string compares as unsigned bytes, which is the UTF-8 byte order.
  std::sort(texts.begin(), texts.end());
  return fmt::format("{} client(s), {} bpm | {}",
                     players_.size(),
                     text::fixed(tempo_.bpm, 1),
                     fmt::join(texts, " | "));
}

} // namespace quorvel::server
