/*
 * Builds the CLI11 command of the terminal client and turns an argument list into Args or into the
 * text and status a parse ends the process with. Every valued option goes through add_converted,
 * so its text, whether typed or a default pushed through by force_callback, passes one conversion
 * and then a store lambda that writes into the Args given to build_command. A failed conversion
 * throws CLI::ValidationError naming the option. parse_args then applies the checks that need
 * several options at once: SERVER unless --list-devices, and the bitrate against --stereo.
 * parse_args_or_exit prints the resulting text and exits.
 */
#include "args.hpp"

#include "quorvel/client/console.hpp"
#include "quorvel/client/engine.hpp"
#include "quorvel/common/decimal.hpp"
#include "quorvel/common/text.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>

namespace quorvel::cli {
namespace {

constexpr const char* kAbout =
    "Join a quorvel session from the terminal: stream your audio interface and sync Ableton "
    "Link. (Double-click `quorvel` for the window version.)";

// CLI11 has no help text per possible value, so the two codec texts form the
// option's description.
constexpr const char* kCodecHelp =
    "Possible values:\n"
    "- opus: Opus low-delay, 128 kbit/s audio (~250 kbit/s with packet headers). Best for most "
    "internet connections\n"
    "- pcm:  Uncompressed 16-bit, ~890 kbit/s with packet headers. Lowest latency on fast links";

// Wraps the text in single quotes without escaping anything; callers that may hold raw bytes pass
// text::printable output instead.
std::string quote(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// A valued option whose text goes through `convert`, typed or default alike; a
// conversion error is a usage error naming the option.
template <class T>
CLI::Option* add_converted(CLI::App& app,
                           const std::string& switches,
                           const std::string& long_name,
                           std::function<tl::expected<T, std::string>(const std::string&)> convert,
                           std::function<void(T)> store,
                           const std::string& help) {
  // long_name is captured by value so the usage error names the option, e.g. "--bitrate". store
  // runs only after convert succeeds, so a rejected value leaves the Args field untouched.
  auto callback =
      [long_name, convert = std::move(convert), store = std::move(store)](const std::string& text) {
        auto value = convert(text);
        if (!value) {
          throw CLI::ValidationError(long_name, value.error());
        }
        store(std::move(*value));
      };
  // CLI11 hands the raw option text to the callback during parse. With default_str plus
  // force_callback the default text takes the same path: for --jitter the default "3" goes through
  // unsigned_up_to and sets a.jitter to 3.
  return app.add_option_function<std::string>(switches, std::move(callback), help);
}

// Never fails; used for options whose text needs no check here.
tl::expected<std::string, std::string> any_text(const std::string& text) {
  return text;
}

// The server drops a Join whose name is not UTF-8 without an answer, which
// would look like a network fault.
tl::expected<std::string, std::string> utf8_text(const std::string& text) {
  // A name with invalid bytes is rejected at parse time with its printable form quoted, rather
  // than being sent to the server.
  if (!text::is_valid_utf8(text)) {
    return tl::unexpected(quote(text::printable(text)) + " is not valid UTF-8");
  }
  return text;
}

// Binds the upper bound so add_converted gets a one-argument converter; the error texts come from
// parse_unsigned.
std::function<tl::expected<uint64_t, std::string>(const std::string&)>
unsigned_up_to(uint64_t max) {
  return [max](const std::string& text) { return parse_unsigned(text, max); };
}

// Binds both bounds; the range check and its message come from parse_ranged.
std::function<tl::expected<int64_t, std::string>(const std::string&)> ranged(int64_t lo,
                                                                             int64_t hi) {
  return [lo, hi](const std::string& text) { return parse_ranged(text, lo, hi); };
}

// Any text that client::parse_number rejects becomes "'x' is not a number"; there is no range
// check here.
tl::expected<float, std::string> float_value(const std::string& text) {
  auto value = client::parse_number(text);
  if (!value) {
    return tl::unexpected(quote(text) + " is not a number");
  }
  return *value;
}

// Installed as the failure message, so app.exit writes the error, a blank line, the usage line and
// the --help hint to the error stream.
std::string failure_text(const CLI::App* app, const CLI::Error& e) {
  return std::string(e.what()) + "\n\n" + CLI::Formatter().make_usage(app, app->get_name()) +
         "\nRun with --help for more information.\n";
}

} // namespace

// OutOfRange from parse_decimal_u64 (beyond 64 bits) gets the same "too large" message as a value
// above max; other decoding errors say "not an unsigned whole number". Example with max 10: "+12"
// parses to 12, 12 > 10, so the result is "'+12' is too large (at most 10)".
tl::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
  auto value = parse_decimal_u64(text, LeadingPlus::Allowed);
  if (!value && value.error() != DecimalError::OutOfRange) {
    return tl::unexpected(quote(text) + " is not an unsigned whole number");
  }
  if (!value || *value > max) {
    return tl::unexpected(quote(text) + " is too large (at most " + std::to_string(max) + ")");
  }
  return *value;
}

// A number beyond 64 bits is reported through the range message like any other value outside
// lo..hi. Example with 0..65535: "70000" gives "70000 is not in 0..=65535", with the text
// unquoted.
tl::expected<int64_t, std::string> parse_ranged(std::string_view text, int64_t lo, int64_t hi) {
  auto value = parse_decimal_i64(text);
  if (!value && value.error() != DecimalError::OutOfRange) {
    return tl::unexpected(quote(text) + " is not a whole number");
  }
  if (!value || *value < lo || *value > hi) {
    return tl::unexpected(std::string(text) + " is not in " + std::to_string(lo) +
                          "..=" + std::to_string(hi));
  }
  return *value;
}

namespace {

// Captures the field by reference, so the Args must outlive the parse.
std::function<void(std::string)> text_into(std::string& field) {
  return [&field](std::string v) { field = std::move(v); };
}

// Assigning through the optional makes it engaged, which is how parse_args tells that SERVER was
// given.
std::function<void(std::string)> text_into(std::optional<std::string>& field) {
  return [&field](std::string v) { field = std::move(v); };
}

// Where to join and as whom.
void add_session_options(CLI::App& app, Args& a) {
  // Positional and not marked required: parse_args demands it afterwards unless --list-devices is
  // set. The empty type_name hides the value placeholder in the help.
  add_converted<std::string>(app,
                             "SERVER",
                             "SERVER",
                             any_text,
                             text_into(a.server),
                             "Server address, e.g. jam.example.com or 203.0.113.7:22150")
      ->type_name("");
  // The forced default means a.name holds "player" after any parse that does not set --name, and
  // the UTF-8 check covers typed names.
  add_converted<std::string>(app,
                             "-n,--name",
                             "--name",
                             utf8_text,
                             text_into(a.name),
                             "Your name as shown to other players")
      ->type_name("NAME")
      ->default_str("player")
      ->force_callback();
}

// What goes over the network: codec, channels, bitrate and the jitter depth.
void add_stream_options(CLI::App& app, Args& a) {
  add_converted<std::string>(app,
                             "--codec",
                             "--codec",
                             any_text,
                             std::function<void(std::string)>([&a](const std::string& v) {
                               // The IsMember check admits only "opus" and "pcm", so this ternary
                               // sees just those two texts.
                               a.codec = v == "pcm" ? CodecChoice::Pcm : CodecChoice::Opus;
                             }),
                             kCodecHelp)
      ->type_name("CODEC")
      ->check(CLI::IsMember({"opus", "pcm"}))
      ->default_str("opus")
      ->force_callback();
  // disable_flag_override makes CLI11 reject a value attached to the flag, such as --stereo=false.
  app.add_flag("--stereo",
               a.stereo,
               "Send and receive stereo (two input channels, stereo mix with panning)")
      ->disable_flag_override();
  // Here only the int32_t range is checked, so the cast cannot truncate. The codec-dependent limit
  // is checked in parse_args, after --stereo is known wherever it appears. With no default,
  // a.bitrate stays empty unless typed.
  add_converted<int64_t>(
      app,
      "--bitrate",
      "--bitrate",
      ranged(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()),
      [&a](int64_t v) { a.bitrate = static_cast<int32_t>(v); },
      "Opus bitrate in bits per second (default 128000 mono, 192000 stereo)")
      ->type_name("BITRATE");
  // Any size_t is accepted here; join_config caps it at client::kMaxJitterDepth and run_client
  // logs a warning.
  add_converted<uint64_t>(
      app,
      "--jitter",
      "--jitter",
      unsigned_up_to(std::numeric_limits<size_t>::max()),
      [&a](uint64_t v) { a.jitter = static_cast<size_t>(v); },
      "Starting jitter buffer depth in 2.5 ms frames. Raise it if you hear crackles")
      ->type_name("JITTER")
      ->default_str("3")
      ->force_callback();
}

// The audio devices and how they are used.
void add_device_options(CLI::App& app, Args& a) {
  app.add_flag("--list-devices", a.list_devices, "List audio hosts and devices, then exit")
      ->disable_flag_override();
  add_converted<std::string>(app,
                             "--host",
                             "--host",
                             any_text,
                             text_into(a.host),
                             "Audio host/driver, e.g. ASIO, WASAPI, CoreAudio, ALSA, JACK")
      ->type_name("HOST");
  add_converted<std::string>(app,
                             "--input",
                             "--input",
                             any_text,
                             text_into(a.input),
                             "Input device name (or part of it). Defaults to the system default")
      ->type_name("INPUT");
  add_converted<std::string>(app,
                             "--output",
                             "--output",
                             any_text,
                             text_into(a.output),
                             "Output device name (or part of it). Defaults to the system default")
      ->type_name("OUTPUT");
  // The range fits uint16_t, so the cast keeps the value; the forced default sets 1.
  add_converted<int64_t>(
      app,
      "--input-channel",
      "--input-channel",
      ranged(0, std::numeric_limits<uint16_t>::max()),
      [&a](int64_t v) { a.input_channel = static_cast<uint16_t>(v); },
      "Which input channel to send, starting at 1")
      ->type_name("INPUT_CHANNEL")
      ->default_str("1")
      ->force_callback();
  // The range fits uint32_t; with no default, a.buffer stays empty and the device choice is left
  // elsewhere.
  add_converted<int64_t>(
      app,
      "--buffer",
      "--buffer",
      ranged(0, std::numeric_limits<uint32_t>::max()),
      [&a](int64_t v) { a.buffer = static_cast<uint32_t>(v); },
      "Device buffer size in samples (e.g. 64 or 128). Smaller = lower latency")
      ->type_name("BUFFER");
  app.add_flag("--listen-only", a.listen_only, "Only listen; don't send any input")
      ->disable_flag_override();
}

// Stand-ins for a person at an instrument, for tests and headless machines.
void add_testing_options(CLI::App& app, Args& a) {
  add_converted<float>(
      app,
      "--tone",
      "--tone",
      float_value,
      [&a](float v) { a.tone = v; },
      "Send a sine tone at this frequency instead of your input (for testing)")
      ->type_name("TONE");
  app.add_flag(
         "--no-audio", a.no_audio, "Don't open any audio device (for testing on headless machines)")
      ->disable_flag_override();
  app.add_flag("--no-link", a.no_link, "Don't join the local Ableton Link session")
      ->disable_flag_override();
  // run_client compares this with whole elapsed seconds.
  add_converted<uint64_t>(
      app,
      "--duration",
      "--duration",
      unsigned_up_to(std::numeric_limits<uint64_t>::max()),
      [&a](uint64_t v) { a.duration = v; },
      "Exit after this many seconds (for testing)")
      ->type_name("DURATION");
}

} // namespace

// The groups are added in the order of Args, which is the order of the help.
void build_command(CLI::App& app, Args& a) {
  app.name("quorvel-client");
  app.description(kAbout);
  // app.exit uses this formatter for every error, including the two thrown by parse_args itself.
  app.failure_message(failure_text);
  // The built-in switches are listed after the options.
  app.set_help_flag();
  add_session_options(app, a);
  add_stream_options(app, a);
  add_device_options(app, a);
  add_testing_options(app, a);
  app.set_help_flag("-h,--help", "Print this help message and exit");
  // set_version_flag makes -V end the parse with this text as a successful exit, which parse_args
  // returns as status 0.
  app.set_version_flag("-V,--version", "quorvel-client 0.1.0");
}

// A fresh App and Args per call, so repeated calls (as in tests) do not share state.
tl::expected<Args, ParseExit> parse_args(const std::vector<std::string>& args) {
  CLI::App app;
  Args parsed;
  build_command(app, parsed);
  try {
    // CLI11 takes the arguments in reverse order.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    // Thrown inside the try so a missing server gets the same usage text and status 2 as CLI11's
    // own errors.
    if (!parsed.server && !parsed.list_devices) {
      throw CLI::RequiredError("SERVER");
    }
    // Known only with --stereo: the encoder the bitrate is for.
    if (parsed.bitrate) {
      // Needs parsed.stereo, which is final only after the whole line is parsed.
      if (auto usable = client::check_bitrate(*parsed.bitrate, parsed.stereo); !usable) {
        throw CLI::ValidationError("--bitrate", usable.error().render());
      }
    }
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help or version text to `out` and error text to `err`, then returns the exit
    // code; only Success maps to status 0, everything else maps to 2.
    int code = app.exit(e, out, err);
    if (code == static_cast<int>(CLI::ExitCodes::Success)) {
      return tl::unexpected(ParseExit{0, out.str()});
    }
    return tl::unexpected(ParseExit{2, err.str()});
  }
  return parsed;
}

Args parse_args_or_exit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, which parse_args does not expect.
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  auto parsed = parse_args(args);
  if (!parsed) {
    // Help and version go to standard output and errors to standard error, then std::exit ends the
    // process with that status; this function returns only on success.
    auto& stream = parsed.error().status == 0 ? std::cout : std::cerr;
    stream << parsed.error().text << std::flush;
    std::exit(parsed.error().status);
  }
  return std::move(*parsed);
}

} // namespace quorvel::cli
