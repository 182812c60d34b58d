#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace CLI {
class App;
}

namespace quorvel::cli {

enum class CodecChoice { Opus, Pcm };

// The parsed command line, one field per option, in help order.
struct Args {
  std::optional<std::string> server; // absent only with list_devices
  std::string name;
  CodecChoice codec = CodecChoice::Opus;
  bool stereo = false;
  std::optional<int32_t> bitrate;
  size_t jitter = 0;
  bool list_devices = false;
  std::optional<std::string> host;
  std::optional<std::string> input;
  std::optional<std::string> output;
  uint16_t input_channel = 0;
  std::optional<uint32_t> buffer;
  bool listen_only = false;
  std::optional<float> tone;
  bool no_audio = false;
  bool no_link = false;
  std::optional<uint64_t> duration;
};

// Defines the command on `app`, writing parsed values into `args`. Defaults are
// texts that go through the same conversion as typed values, so `args` holds
// them only after a parse. Both must outlive the parse.
void build_command(CLI::App& app, Args& args);

// How a parse ends the process instead of returning Args: help or version
// (status 0, text for standard output) or a usage error (status 2, text for
// standard error).
struct ParseExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program name.
tl::expected<Args, ParseExit> parse_args(const std::vector<std::string>& args);

// Parses the process's arguments; prints and ends the process on help, version
// or a usage error, as command-line parsers do.
Args parse_args_or_exit(int argc, const char* const* argv);

// Value conversions of the options, exposed for their tests. Each returns the
// value or the message of the usage error.
// Digits with an optional leading '+', up to `max`.
tl::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);
// Digits with an optional sign, read as a 64-bit integer, then checked to lie in lo..=hi.
tl::expected<int64_t, std::string> parse_ranged(std::string_view text, int64_t lo, int64_t hi);

} // namespace quorvel::cli
