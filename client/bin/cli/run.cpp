/*
 * Runs the terminal client: parses the command line, then either lists audio hosts and devices or
 * joins a session through client::Engine. After the join it starts a detached command-console
 * thread on a clone of the session socket and polls the engine until it stops, Ctrl-C is pressed,
 * or --duration has passed, logging a status line every few seconds. The Ctrl-C handler is
 * installed before Engine::start so a stop request can also cancel a join in progress. The
 * formatting helpers build the status, host and device lines.
 */
#include "run.hpp"

#include "command_console.hpp"
#include "ctrl_c.hpp"
#include "quorvel/client/link_handle.hpp"
#include "quorvel/client/rtaudio_layer.hpp"
#include "quorvel/common/log.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/common/thread_name.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

namespace quorvel::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long the loop sleeps between checks, so a Ctrl-C or the end of --duration is noticed within
// about 50 ms.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr int64_t kStatusEverySeconds = 5;

// Truncates: 4.9 s elapsed counts as 4.
int64_t whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

// The hosts line is printed even when the device lists then fail for the chosen host.
Result<void> list_audio_devices(const Args& args) {
  std::cout << hosts_line(client::list_hosts(client::default_audio_layer())) << '\n' << std::flush;
  auto lists = client::list_devices(client::default_audio_layer(), args.host);
  if (!lists) {
    return fail(std::move(lists.error()));
  }
  std::cout << device_lines(*lists) << std::flush;
  return {};
}

} // namespace

client::JoinConfig join_config(const Args& args) {
  client::JoinConfig config;
  // Empty only without SERVER, which parse_args allows just with --list-devices, and that path
  // returns before any join.
  config.server = args.server.value_or(std::string());
  config.name = args.name;
  config.opus = args.codec != CodecChoice::Pcm;
  config.stereo = args.stereo;
  config.bitrate = args.bitrate;
  // Caps the start depth; run_client logs the warning when the cap applies.
  config.jitter = static_cast<unsigned>(std::min<size_t>(args.jitter, client::kMaxJitterDepth));
  config.host = args.host;
  config.input = args.input;
  config.output = args.output;
  config.input_channel = args.input_channel;
  config.buffer = args.buffer;
  config.listen_only = args.listen_only;
  config.tone = args.tone;
  config.no_audio = args.no_audio;
  config.no_link = args.no_link;
  return config;
}

std::string status_line(const client::EngineStatus& s) {
  std::string ping = s.ping_ms ? text::fixed(*s.ping_ms, 1) + " ms" : "?";
  std::string mix = s.stereo ? fmt::format("mix L {} R {}",
                                           client::level_text(s.levels.first),
                                           client::level_text(s.levels.second))
                             : fmt::format("mix {}", client::level_text(s.levels.first));
  std::string tempo = s.tempo_bpm ? text::fixed(*s.tempo_bpm, 2) : "?";
  // "off" when the engine reports no Link peer count.
  std::string link = s.link_peers ? std::to_string(*s.link_peers) : "off";
  return fmt::format(
      "ping {} | jitter buffer {}/{} ({} ms) | lost {}/{} | {} in session | {} | tempo {} | "
      "Link peers {}",
      ping,
      s.buffered,
      s.target,
      text::fixed(s.buffer_ms, 1),
      s.lost,
      s.played,
      s.peers.size(),
      mix,
      tempo,
      link);
}

// Joined with ", ": {"ALSA", "JACK"} gives "Audio hosts: ALSA, JACK"; an empty list gives "Audio
// hosts: ".
std::string hosts_line(const std::vector<std::string>& hosts) {
  std::string joined;
  for (const auto& h : hosts) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += h;
  }
  return fmt::format("Audio hosts: {}", joined);
}

std::string device_lines(const client::DeviceLists& lists) {
  std::string out;
  auto section = [&out](const char* heading, const std::vector<client::DeviceInfo>& devices) {
    out += heading;
    out += '\n';
    for (const auto& d : devices) {
      // Devices without 48 kHz support are marked with a warning on their line.
      out += fmt::format("  {}  ({} ch{})\n", d.name, d.channels, d.has_48k ? "" : ", no 48 kHz!");
    }
  };
  section("Inputs:", lists.inputs);
  section("Outputs:", lists.outputs);
  return out;
}

Result<void> run_client(int argc, const char* const* argv) {
  log::install();
  Args args = parse_args_or_exit(argc, argv);
  if (args.list_devices) {
    return list_audio_devices(args);
  }

  if (args.jitter > client::kMaxJitterDepth) {
    log::warn(
        log::Target::Cli,
        log::message("jitter buffer start depth capped at {} frames", client::kMaxJitterDepth),
        log::field("requested", args.jitter));
  }
  // Before the join, so that Ctrl-C ends a join against a silent server or a
  // slow device opening too.
  std::stop_source stop;
  // The lambda holds a copy of the stop_source, which shares the stop state with `stop`;
  // request_stop has no further effect once a stop has been requested, so repeated signals are
  // harmless.
  auto installed = install_ctrl_c_handler([stop]() mutable { stop.request_stop(); });
  if (!installed) {
    return fail(std::move(installed.error()).context("installing Ctrl-C handler"));
  }

  auto engine = client::Engine::start(join_config(args),
                                      {&client::default_audio_layer(), &client::LinkHandle::create},
                                      stop.get_token());
  if (!engine) {
    // A join abandoned because of Ctrl-C counts as a normal leave and returns success instead of
    // an error.
    if (stop.stop_requested()) {
      // Given up for Ctrl-C: ends as Ctrl-C in a session does.
      log::info(log::Target::Cli, "leaving");
      return {};
    }
    return fail(std::move(engine.error()));
  }
  // From here on every return drops the engine, which leaves the session.
  auto socket = engine->socket_clone();
  if (!socket) {
    return fail(std::move(socket.error()));
  }

  // Read once, before the console thread starts, and passed to it by value.
  const uint16_t own_id = engine->shared()->own_id;
  try {
    // Detached and owned by no one: it ends at the end of standard input or
    // with the process.
    std::thread([shared = engine->shared(), socket = std::move(*socket), own_id]() mutable {
      set_current_thread_name("quorvel-commands");
      run_command_console(std::move(shared), std::move(socket), own_id);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }

  const auto loop_start = Clock::now();
  auto last_status = loop_start;
  while (engine->is_running() && !stop.stop_requested()) {
    std::this_thread::sleep_for(kPollPeriod);
    // Counted from the loop start, so --duration 0 ends the run after the first 50 ms sleep.
    if (args.duration && static_cast<uint64_t>(whole_seconds_since(loop_start)) >= *args.duration) {
      break;
    }
    // last_status is set to now, not advanced by 5 s, so a late check does not cause a burst of
    // status lines.
    if (whole_seconds_since(last_status) >= kStatusEverySeconds) {
      last_status = Clock::now();
      auto status = engine->status();
      log::info(log::Target::Cli, log::lazy([&] { return status_line(status); }));
    }
  }

  // A server-side disconnect still calls leave first, then returns the reason as an error, which
  // main prints with status 1.
  if (auto reason = engine->disconnect_reason()) {
    engine->leave();
    return fail("disconnected: " + *reason);
  }
  log::info(log::Target::Cli, "leaving");
  engine->leave();
  return {};
}

} // namespace quorvel::cli
