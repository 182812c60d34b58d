#pragma once

#include "quorvel/server/endpoint.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::server {

// Parsing stopped the program: help or version (status 0, text for standard
// output) or a usage error (status 2, text for standard error).
struct ArgsExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The options of quorvel-server, every one with a default.
struct Args {
  Endpoint bind;
  uint16_t frame = 0;
  uint64_t max_clients = 0;
  uint64_t jitter = 0;
  int32_t bitrate = 0;
  double tempo = 0.0;
  double quantum = 0.0;

  // Parses argv (argv[0] is the program path). Prints nothing: the caller writes
  // the texts of an ArgsExit and ends with its status.
  static tl::expected<Args, ArgsExit> parse(int argc, const char* const* argv);
};

// The value conversions of the options; each error is a sentence naming what is wrong.
tl::expected<uint16_t, std::string> parse_u16(std::string_view text);
tl::expected<int32_t, std::string> parse_i32(std::string_view text);
tl::expected<uint64_t, std::string> parse_size(std::string_view text);
tl::expected<double, std::string> parse_f64(std::string_view text);

} // namespace quorvel::server
