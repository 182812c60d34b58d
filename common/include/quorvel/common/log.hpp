#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string_view>
#include <utility>

namespace quorvel::log {

// Log targets, one logger each, named as the module paths of the system.
enum class Target { Server, Engine, Session, Audio, Link, Cli };

using Level = spdlog::level::level_enum;
inline constexpr Level Trace = spdlog::level::trace;
inline constexpr Level Debug = spdlog::level::debug;
inline constexpr Level Info = spdlog::level::info;
inline constexpr Level Warn = spdlog::level::warn;
inline constexpr Level Error = spdlog::level::err;

std::string_view target_name(Target target);

// One named field of an event, written as " name=value" after the message. Holds
// a reference: the value is formatted only when the event is enabled.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

// Parses a filter in the directive syntax of SPDLOG_LEVEL ("info",
// "warn,quorvel_server=debug", "quorvel_client::session=trace"). Returns false and
// leaves the levels untouched when the text does not parse.
struct Filter {
  Level fallback = Info;
  std::vector<std::pair<std::string, Level>> targets;
  Level level_for(std::string_view target) const;
};
bool parse_filter(std::string_view text, Filter& out);

// Installs the loggers of every target: one line per event on standard output
// with time stamp, level, target, message and fields. The filter comes from
// SPDLOG_LEVEL ("info" when absent or unparsable); colour is off when NO_COLOR is
// set to a non-empty value. Safe to call more than once.
// Thread-safe: no (call once at start-up).
void install();

// The logger of a target; install() must have run (otherwise a default logger
// writing to standard output is created on first use).
spdlog::logger& logger(Target target);

inline bool enabled(Target target, Level level) {
  return logger(target).should_log(level);
}

namespace detail {
void write(Target target, Level level, std::string_view line);

template <class T>
void append_field(fmt::memory_buffer& buf, const Field<T>& f) {
  fmt::format_to(std::back_inserter(buf), " {}={}", f.name, f.value);
}
} // namespace detail

// Writes one event when its level is enabled for the target. The fields are
// formatted only then.
template <class... T>
void event(Target target, Level level, std::string_view message, const Field<T>&... fields) {
  if (!enabled(target, level)) {
    return;
  }
  fmt::memory_buffer buf;
  buf.append(message);
  (detail::append_field(buf, fields), ...);
  detail::write(target, level, std::string_view(buf.data(), buf.size()));
}

template <class... T>
void trace(Target t, std::string_view m, const Field<T>&... f) {
  event(t, Trace, m, f...);
}
template <class... T>
void debug(Target t, std::string_view m, const Field<T>&... f) {
  event(t, Debug, m, f...);
}
template <class... T>
void info(Target t, std::string_view m, const Field<T>&... f) {
  event(t, Info, m, f...);
}
template <class... T>
void warn(Target t, std::string_view m, const Field<T>&... f) {
  event(t, Warn, m, f...);
}
template <class... T>
void error(Target t, std::string_view m, const Field<T>&... f) {
  event(t, Error, m, f...);
}

} // namespace quorvel::log
