#pragma once

#include <chrono>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::log {

// Log targets, one logger each, named as the module paths of the system; App is
// the desktop client ("quorvel").
enum class Target { Server, Engine, Session, Audio, Link, Cli, App };

using Level = spdlog::level::level_enum;
inline constexpr Level Trace = spdlog::level::trace;
inline constexpr Level Debug = spdlog::level::debug;
inline constexpr Level Info = spdlog::level::info;
inline constexpr Level Warn = spdlog::level::warn;
inline constexpr Level Error = spdlog::level::err;

// Thread-safe: yes. Realtime-safe: yes.
std::string_view target_name(Target target);

// One named field of an event, written as " name=value" after the message. Holds
// a reference: the value is formatted only when the event is enabled.
// field(), lazy() and message() are thread-safe and realtime-safe: they only keep
// references (lazy() moves its callable).
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

// A value that costs something to build (an error's text, a quoted name): fn()
// runs only when the event is written. Use as a field value, a message or a
// value of message():
//   log::warn(Target::App, "could not join", field("error", lazy([&] { return e.render(); })));
template <class F>
struct Lazy {
  F fn;
};
template <class F>
Lazy<F> lazy(F fn) {
  return {std::move(fn)};
}

// A message with values in its text ("recv error: {}"), formatted only when the
// event is written. Holds references to the values: build it in the log call.
template <class... T>
struct Message {
  fmt::format_string<const T&...> format;
  std::tuple<const T&...> values;
};
template <class... T>
Message<T...> message(fmt::format_string<const T&...> format, const T&... values) {
  return {format, std::tie(values...)};
}

// Parses a filter in the directive syntax of SPDLOG_LEVEL ("info",
// "warn,quorvel_server=debug", "quorvel_client::session=trace"). Returns false and
// leaves the levels untouched when the text does not parse.
// Thread-safe: yes (no shared state). Realtime-safe: no (allocates).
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
// A line goes to standard output through a bounded queue and one writer thread
// "quorvel-log", so a thread that logs never waits for the output; when the
// queue is full the line is dropped, and the writer reports how many were
// dropped once the output takes lines again. At exit() the lines still queued
// are written, for at most kExitFlushTimeout.
// Thread-safe: yes. Realtime-safe: no (allocates, locks).
void install();

// How long the end of a program waits for log lines not yet written.
inline constexpr std::chrono::milliseconds kExitFlushTimeout{500};

// Waits until every line logged so far, and the report of every line dropped so
// far, has been written to standard output, at most `timeout`. False on
// time-out: the output is stalled or slow, and the lines still queued are lost
// if the process ends now. A program that ends with std::_Exit calls it first.
// Thread-safe: yes. Realtime-safe: no (waits).
bool flush(std::chrono::milliseconds timeout);

// The logger of a target; install() must have run (otherwise a default logger
// writing to standard output is created on first use).
// Thread-safe: yes. Realtime-safe: yes once install() has run (an atomic load);
// before that no.
spdlog::logger& logger(Target target);

// Thread-safe: yes. Realtime-safe: as logger().
inline bool enabled(Target target, Level level) {
  return logger(target).should_log(level);
}

namespace detail {
void write(Target target, Level level, std::string_view line);

inline void append_message(fmt::memory_buffer& buf, std::string_view message) {
  buf.append(message);
}
template <class... T>
void append_message(fmt::memory_buffer& buf, const Message<T...>& message) {
  std::apply(
      [&](const T&... values) {
        fmt::format_to(std::back_inserter(buf), message.format, values...);
      },
      message.values);
}
template <class F>
void append_message(fmt::memory_buffer& buf, const Lazy<F>& message) {
  fmt::format_to(std::back_inserter(buf), "{}", message);
}

template <class T>
void append_field(fmt::memory_buffer& buf, const Field<T>& f) {
  fmt::format_to(std::back_inserter(buf), " {}={}", f.name, f.value);
}
} // namespace detail

// Writes one event when its level is enabled for the target: the message (a
// text, a message() or a lazy()), then the fields. Nothing is formatted or
// computed when the level is off.
// Thread-safe: yes. Realtime-safe: no when the level is on (formats and queues
// the line under short locks; it never waits for standard output); when it is
// off, as enabled().
template <class M, class... T>
void event(Target target, Level level, const M& message, const Field<T>&... fields) {
  if (!enabled(target, level)) {
    return;
  }
  fmt::memory_buffer buf;
  detail::append_message(buf, message);
  (detail::append_field(buf, fields), ...);
  detail::write(target, level, std::string_view(buf.data(), buf.size()));
}

template <class M, class... T>
void trace(Target t, const M& m, const Field<T>&... f) {
  event(t, Trace, m, f...);
}
template <class M, class... T>
void debug(Target t, const M& m, const Field<T>&... f) {
  event(t, Debug, m, f...);
}
template <class M, class... T>
void info(Target t, const M& m, const Field<T>&... f) {
  event(t, Info, m, f...);
}
template <class M, class... T>
void warn(Target t, const M& m, const Field<T>&... f) {
  event(t, Warn, m, f...);
}
template <class M, class... T>
void error(Target t, const M& m, const Field<T>&... f) {
  event(t, Error, m, f...);
}

} // namespace quorvel::log

template <class F>
struct fmt::formatter<quorvel::log::Lazy<F>>
    : fmt::formatter<std::remove_cvref_t<std::invoke_result_t<const F&>>> {
  template <class Context>
  auto format(const quorvel::log::Lazy<F>& lazy, Context& ctx) const {
    return fmt::formatter<std::remove_cvref_t<std::invoke_result_t<const F&>>>::format(lazy.fn(),
                                                                                       ctx);
  }
};
