#pragma once

#include <spdlog/logger.h>

namespace quorvel::app {

// The desktop client's logger, target "quorvel": it writes through the sink of
// quorvel::log::install() and takes its level from the same filter variable.
spdlog::logger& app_log();

} // namespace quorvel::app
