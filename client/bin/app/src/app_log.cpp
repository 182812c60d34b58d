/*
 * Returns one logger named "quorvel", cloned from the engine logger once. Its level comes from
 * SPDLOG_LEVEL's filter for "quorvel" when that variable is set.
 */
#include "quorvel/app/app_log.hpp"

#include "quorvel/common/log.hpp"

#include <cstdlib>
#include <memory>

namespace quorvel::app {

spdlog::logger& app_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = log::logger(log::Target::Engine).clone("quorvel");
    log::Filter filter;
    if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr) {
      log::parse_filter(env, filter);
    }
    l->set_level(filter.level_for("quorvel"));
    return l;
  }();
  return *logger;
}

} // namespace quorvel::app
