#include "quorvel/common/log.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <string>
#include <vector>

namespace quorvel::log {
namespace {

constexpr std::array<Target, 7> kTargets{Target::Server,
                                         Target::Engine,
                                         Target::Session,
                                         Target::Audio,
                                         Target::Link,
                                         Target::Cli,
                                         Target::App};

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static const std::array<std::pair<std::string_view, Level>, 7> names{{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  }};
  for (const auto& [name, level] : names) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// Upper-case level name, padded to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void
  format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> names{
        "TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRIT", "OFF"};
    auto name = names[static_cast<size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::mutex install_mutex;
// Loggers are kept alive for the whole process (a repeated install() keeps the
// old ones too), so the lock-free fast path below never sees a dangling pointer.
// Never destroyed: detached threads (the client's network threads) may still
// write an event while the process exits.
auto& owned = *new std::vector<std::shared_ptr<spdlog::logger>>;
std::array<std::atomic<spdlog::logger*>, kTargets.size()> loggers{};

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  const char* no_color = std::getenv("NO_COLOR");
  auto mode = (no_color != nullptr && no_color[0] != '\0') ? spdlog::color_mode::never
                                                           : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

void install_locked() {
  Filter filter;
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env != nullptr) {
    Filter parsed;
    if (parse_filter(env, parsed)) {
      filter = parsed;
    }
  }
  auto sink = make_sink();
  for (size_t i = 0; i < kTargets.size(); ++i) {
    auto name = std::string(target_name(kTargets[i]));
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(filter.level_for(name));
    logger->flush_on(spdlog::level::trace);
    loggers[i].store(logger.get(), std::memory_order_release);
    owned.push_back(std::move(logger));
  }
}

} // namespace

std::string_view target_name(Target target) {
  switch (target) {
  case Target::Server:
    return "quorvel_server";
  case Target::Engine:
    return "quorvel_client::engine";
  case Target::Session:
    return "quorvel_client::session";
  case Target::Audio:
    return "quorvel_client::audio";
  case Target::Link:
    return "quorvel_client::link";
  case Target::Cli:
    return "quorvel_cli";
  case Target::App:
    return "quorvel";
  }
  return "quorvel";
}

Level Filter::level_for(std::string_view target) const {
  // The longest matching target prefix (at a module boundary) wins.
  Level level = fallback;
  size_t best = 0;
  for (const auto& [name, l] : targets) {
    bool matches =
        target == name || (target.size() > name.size() && target.substr(0, name.size()) == name &&
                           target.substr(name.size(), 2) == "::");
    if (matches && name.size() >= best) {
      best = name.size();
      level = l;
    }
  }
  return level;
}

bool parse_filter(std::string_view text, Filter& out) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      Level level;
      if (eq == std::string::npos) {
        if (parse_level(item, level)) {
          filter.fallback = level;
        } else if (item.find_first_of(" \t") == std::string::npos) {
          filter.targets.emplace_back(item, spdlog::level::trace);
        } else {
          return false;
        }
      } else {
        std::string name = trim_ascii(std::string_view(item).substr(0, eq));
        if (name.empty() ||
            !parse_level(trim_ascii(std::string_view(item).substr(eq + 1)), level)) {
          return false;
        }
        filter.targets.emplace_back(std::move(name), level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  if (!any) {
    return false;
  }
  out = std::move(filter);
  return true;
}

void install() {
  std::lock_guard lock(install_mutex);
  install_locked();
}

spdlog::logger& logger(Target target) {
  auto index = static_cast<size_t>(target);
  if (auto* l = loggers[index].load(std::memory_order_acquire); l != nullptr) {
    return *l;
  }
  std::lock_guard lock(install_mutex);
  if (loggers[index].load(std::memory_order_acquire) == nullptr) {
    install_locked();
  }
  return *loggers[index].load(std::memory_order_acquire);
}

namespace detail {
void write(Target target, Level level, std::string_view line) {
  logger(target).log(level, "{}", line);
}
} // namespace detail

} // namespace quorvel::log
