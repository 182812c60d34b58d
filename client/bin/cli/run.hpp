#pragma once

#include "args.hpp"
#include "quorvel/client/audio.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/common/error.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::cli {

// Every JoinConfig field from the options.
client::JoinConfig join_config(const Args& args);

// "ping 23.4 ms | jitter buffer 3/3 (7.5 ms) | lost 0/1987 | 2 in session |
// mix -18 dB | tempo 120.00 | Link peers 1"
std::string status_line(const client::EngineStatus& status);

// "Audio hosts: a, b"
std::string hosts_line(const std::vector<std::string>& hosts);

// The "Inputs:" and "Outputs:" headings, each followed by one line per device;
// every line ends with a line break.
std::string device_lines(const client::DeviceLists& lists);

// The whole program: logging, options, then the device listing or a session
// until it ends, Ctrl-C or --duration. Help, version and usage errors end the
// process inside. The stop signals must already be blocked (block_stop_signals).
Result<void> run_client(int argc, const char* const* argv);

} // namespace quorvel::cli
