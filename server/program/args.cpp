/*
 * Turns quorvel-server's command line into an Args. Each option is held as text and checked by a
 * CLI11 validator that runs the same conversion used afterwards. The typed values are produced
 * only once the whole parse has succeeded. Defaults are kept as text, so the help shows them and
 * an option left out goes through the same conversion as a given one. Help, version and usage
 * errors come back as an ArgsExit carrying the texts CLI11 would print, so nothing is written
 * here.
 */
#include "args.hpp"

#include "quorvel/common/decimal.hpp"
#include "quorvel/server/server_config.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <sstream>

namespace quorvel::server {
namespace {

// A decimal integer with an optional sign, as a signed 64-bit number.
tl::expected<int64_t, std::string> parse_i64(std::string_view text) {
  // Each DecimalError becomes a sentence; CLI11 shows it after "invalid value '...':".
  auto value = parse_decimal_i64(text);
  if (!value) {
    switch (value.error()) {
    case DecimalError::Empty:
      return tl::unexpected(std::string("empty value"));
    case DecimalError::NotDigits:
      return tl::unexpected(std::string("not a whole number"));
    case DecimalError::OutOfRange:
      // OutOfRange leaves the switch and gets the message after it.
      break;
    }
    return tl::unexpected(std::string("number too large"));
  }
  return *value;
}

template <class T>
tl::expected<T, std::string> parse_ranged(std::string_view text) {
  auto value = parse_i64(text);
  if (!value) {
    return tl::unexpected(value.error());
  }
  // Both bounds are widened to int64_t so one comparison serves each target type; for uint16_t,
  // "70000" gives "70000 is not in 0..=65535", and "-1" fails the same way.
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  if (*value < lo || *value > hi) {
    return tl::unexpected(fmt::format("{} is not in {}..={}", *value, lo, hi));
  }
  return static_cast<T>(*value);
}

// A numeric address to listen on; host names are not resolved.
tl::expected<Endpoint, std::string> parse_bind(std::string_view text) {
  auto endpoint = Endpoint::parse(text);
  if (!endpoint) {
    switch (endpoint.error()) {
    // A bad address shape leaves the switch for the generic syntax message; only the port errors
    // get their own sentences.
    case AddressError::Syntax:
      break;
    case AddressError::PortMissing:
      return tl::unexpected(std::string("missing port number"));
    case AddressError::PortNotDigits:
      return tl::unexpected(std::string("invalid port number"));
    case AddressError::PortOutOfRange:
      return tl::unexpected(std::string("port number out of range (0 to 65535)"));
    }
    return tl::unexpected(std::string("invalid socket address syntax"));
  }
  return *endpoint;
}

// The fields are filled in declaration order by the aggregate in defaults(), and they hold the
// same numbers as ServerConfig's defaults.
struct Defaults {
  std::string bind, frame, max_clients, jitter, bitrate, tempo, quantum;
};

// The typed defaults in their text form, made once per process.
const Defaults& defaults() {
  // A function-local static, built on the first call; C++ makes that first initialization happen
  // once even if several threads call.
  static const Defaults texts{
      Endpoint::v4({0, 0, 0, 0}, 22150).text(),
      fmt::format("{}", uint16_t{120}),
      fmt::format("{}", uint64_t{16}),
      fmt::format("{}", uint64_t{3}),
      fmt::format("{}", int32_t{128000}),
      fmt::format("{}", 120.0), // "120", not "120.0"
      fmt::format("{}", 4.0),
  };
  return texts;
}

// A CLI11 check that runs one of the conversions above; the description stays
// empty so the help shows only the value name.
template <class F>
CLI::Validator check_with(F convert) {
  // CLI11 treats an empty returned string as acceptance. The value is left as typed, so
  // Args::parse converts the same text again after parsing.
  return CLI::Validator(
      [convert](std::string& value) -> std::string {
        auto ok = convert(value);
        return ok ? std::string() : fmt::format("invalid value '{}': {}", value, ok.error());
      },
      "");
}

// A bitrate both the mono and the stereo Opus encoder take.
tl::expected<int32_t, std::string> parse_bitrate(std::string_view text) {
  // The integer check runs first, so a non-number or a value outside int32_t is reported before
  // check_bitrate builds any Opus encoders.
  auto value = parse_i32(text);
  if (!value) {
    return value;
  }
  if (auto ok = check_bitrate(*value); !ok) {
    return tl::unexpected(ok.error());
  }
  return value;
}

// Beats per bar within what Link can hold.
tl::expected<double, std::string> parse_quantum(std::string_view text) {
  auto value = parse_f64(text);
  if (!value) {
    return value;
  }
  // Written so that NaN fails too.
  if (!(*value >= kMinQuantum && *value <= kMaxQuantum)) {
    return tl::unexpected(fmt::format("{} is not in {}..={}", *value, kMinQuantum, kMaxQuantum));
  }
  return value;
}

// The parser's message, the usage line, and where to find more.
std::string usage_error(const CLI::App* app, const CLI::Error& e) {
  // Installed through failure_message, so only app.exit uses it, giving the error, then the usage
  // line, then the hint.
  std::string usage = CLI::Formatter().make_usage(app, app->get_name());
  return fmt::format("{}\n{}Run with --help for more information.\n", e.what(), usage);
}

} // namespace

tl::expected<uint16_t, std::string> parse_u16(std::string_view text) {
  return parse_ranged<uint16_t>(text);
}

tl::expected<int32_t, std::string> parse_i32(std::string_view text) {
  return parse_ranged<int32_t>(text);
}

tl::expected<uint64_t, std::string> parse_size(std::string_view text) {
  // A leading '+' is accepted here, as the signed parsers accept it.
  auto value = parse_decimal_u64(text, LeadingPlus::Allowed);
  if (!value) {
    switch (value.error()) {
    case DecimalError::Empty:
      return tl::unexpected(std::string("empty value"));
    case DecimalError::NotDigits:
      return tl::unexpected(std::string("not a whole number of 0 or more"));
    case DecimalError::OutOfRange:
      break;
    }
    return tl::unexpected(std::string("number too large"));
  }
  return *value;
}

tl::expected<double, std::string> parse_f64(std::string_view text) {
  // The grammar is checked by hand because strtod alone would take leading white space, hex forms
  // and a valid prefix of the text. The sign is stripped first so that "-Inf" or "+NAN" match the
  // case-folded words below.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Decimal only: digits, an optional fraction, an optional exponent (no hex,
  // no white space, at least one digit before the exponent).
  size_t i = 0;
  // Digits on both sides of the point count together: ".5" and "5." pass, while "." alone has none
  // and fails.
  size_t mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
    ++i;
    ++mantissa_digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      ++i;
      ++mantissa_digits;
    }
  }
  bool valid = mantissa_digits > 0;
  // An exponent needs its own digits, so "1e" and "1e+" fail while "1e3" passes. "e5" never
  // reaches here because it has no mantissa digits.
  if (valid && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      ++i;
    }
    size_t exponent_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      ++i;
      ++exponent_digits;
    }
    valid = exponent_digits > 0;
  }
  if (!valid || i != body.size()) {
    // Only a truly empty text is reported as empty; a lone "+" or "-" is "not a number".
    return tl::unexpected(std::string(text.empty() ? "empty value" : "not a number"));
  }
  // The program never sets a locale, so strtod reads the C locale's decimal point.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

tl::expected<Args, ArgsExit> Args::parse(int argc, const char* const* argv) {
  const Defaults& d = defaults();
  CLI::App app("Low-latency audio mixing and tempo-sync server", "quorvel-server");
  // The built-in switches are listed after the options.
  app.set_help_flag();

  // Each local starts as the default text; CLI11 overwrites it with the given text, which its
  // validator has then accepted.
  std::string bind = d.bind;
  std::string frame = d.frame;
  std::string max_clients = d.max_clients;
  std::string jitter = d.jitter;
  std::string bitrate = d.bitrate;
  std::string tempo = d.tempo;
  std::string quantum = d.quantum;

  try {
    app.add_option("--bind", bind, "Address to listen on")
        ->type_name("BIND")
        ->check(check_with(parse_bind))
        ->default_val(d.bind);
    app.add_option("--frame",
                   frame,
                   "Samples per network frame at 48 kHz: 120 (2.5 ms), 240 (5 ms) or 480 (10 ms)")
        ->type_name("FRAME")
        ->check(check_with(parse_u16))
        ->default_val(d.frame);
    app.add_option("--max-clients", max_clients, "Maximum number of players")
        ->type_name("MAX_CLIENTS")
        ->check(check_with(parse_size))
        ->default_val(d.max_clients);
    app.add_option("--jitter", jitter, "Starting jitter buffer depth per player, in frames")
        ->type_name("JITTER")
        ->check(check_with(parse_size))
        ->default_val(d.jitter);
    app.add_option("--bitrate",
                   bitrate,
                   "Opus bitrate for mono mixes, in bits per second (stereo mixes use 1.5x)")
        ->type_name("BITRATE")
        ->check(check_with(parse_bitrate))
        ->default_val(d.bitrate);
    app.add_option("--tempo", tempo, "Session tempo before anyone changes it")
        ->type_name("TEMPO")
        ->check(check_with(parse_f64))
        ->default_val(d.tempo);
    app.add_option("--quantum", quantum, "Beats per bar used for Link phase alignment")
        ->type_name("QUANTUM")
        ->check(check_with(parse_quantum))
        ->default_val(d.quantum);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", "quorvel-server 0.1.0", "Print version");

    // CLI11 reports help and version requests by throwing ParseError as well, so all three
    // outcomes land in the handler below.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    app.failure_message(usage_error);
    // app.exit writes help or version text to `out` with status 0, and a usage error to `err`
    // through usage_error; any non-zero status is reported as 2.
    int status = app.exit(e, out, err);
    return tl::unexpected(ArgsExit{status == 0 ? 0 : 2, out.str(), err.str()});
  }

  // Every value passed its check above, so these conversions succeed.
  Args args;
  args.bind = *parse_bind(bind);
  args.frame = *parse_u16(frame);
  args.max_clients = *parse_size(max_clients);
  args.jitter = *parse_size(jitter);
  args.bitrate = *parse_i32(bitrate);
  args.tempo = *parse_f64(tempo);
  // The quantum's range was already checked by parse_quantum during parsing, so the plain
  // conversion yields the same value.
  args.quantum = *parse_f64(quantum);
  return args;
}

} // namespace quorvel::server
