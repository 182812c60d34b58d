/*
 * Tests the server's command-line parser through Args::parse, which returns either the parsed
 * options or an ArgsExit holding an exit status and the text meant for standard output and
 * standard error. Each test builds an argv with the program name in front, then checks the
 * defaults, the accepted ranges and spellings, and the usage errors with status 2. It also checks
 * that help and version print to standard output with status 0. Most tests are tables of cases run
 * under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "args.hpp"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::server {
namespace {

// Puts the program name in argv[0], as a real command line would have it. The c_str pointers point
// into `args`, which stays alive until parse returns.
tl::expected<Args, ArgsExit> parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"quorvel-server"};
  for (const auto& a : args) {
    argv.push_back(a.c_str());
  }
  return Args::parse(static_cast<int>(argv.size()), argv.data());
}

TEST(ServerArgs, NoArgumentsGiveTheDefaults) {
  auto args = parse({});
  ASSERT_TRUE(args.has_value()) << args.error().err;
  // The default bind is every IPv4 interface on port 22150.
  EXPECT_EQ(args->bind, Endpoint::v4({0, 0, 0, 0}, 22150));
  EXPECT_EQ(args->frame, 120);
  EXPECT_EQ(args->max_clients, 16u);
  EXPECT_EQ(args->jitter, 3u);
  EXPECT_EQ(args->bitrate, 128000);
  EXPECT_EQ(args->tempo, 120.0);
  EXPECT_EQ(args->quantum, 4.0);
}

// Each value tests an edge or an unusual spelling: an option joined by '=', a leading plus sign,
// the largest uint64_t for jitter, the largest int32_t for bitrate and exponent notation for
// quantum. The parser must accept all of them.
TEST(ServerArgs, AcceptsEveryValueItsTypeAllows) {
  auto args = parse({"--bind",
                     "[::]:22150",
                     "--frame=480",
                     "--max-clients",
                     "+5",
                     "--jitter",
                     "18446744073709551615",
                     "--bitrate",
                     "2147483647",
                     "--tempo",
                     "+97.5",
                     "--quantum",
                     "6.4e1"});
  ASSERT_TRUE(args.has_value()) << args.error().err;
  EXPECT_EQ(args->bind.family, Endpoint::Family::V6);
  EXPECT_EQ(args->bind.text(), "[::]:22150");
  EXPECT_EQ(args->frame, 480);
  EXPECT_EQ(args->max_clients, 5u);
  // 18446744073709551615 is 2^64-1, so jitter takes the full unsigned 64-bit range at parse time.
  EXPECT_EQ(args->jitter, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(args->bitrate, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(args->tempo, 97.5);
  EXPECT_EQ(args->quantum, 64.0);

  // A frame size the server refuses still passes the parser.
  auto odd = parse({"--frame", "100", "--max-clients", "0", "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(odd.has_value()) << odd.error().err;
  EXPECT_EQ(odd->frame, 100);
  EXPECT_EQ(odd->max_clients, 0u);
  EXPECT_EQ(odd->bind.port, 0);
}

// The address must be numeric. Host names and an IPv6 zone written as an interface name are
// refused. A numeric zone such as %2 is kept and printed back, and a port with a leading zero,
// 080, is read as decimal 80.
TEST(ServerArgs, BindIsANumericAddressWithItsPort) {
  struct Case {
    const char* text;
    const char* shown;   // accepted, as the address prints; nullptr: a usage error
    const char* message; // the usage error's reason
  };
  // Each failure gets the message of the first rule it breaks. A missing colon or a bad address
  // gives the syntax error. An empty port gives "missing port number", and a sign or a letter
  // gives "invalid port number". A value above 65535, however many digits it has, gives the range
  // error.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0", ""},
      {"[::1]:080", "[::1]:80", ""},
      {"[fe80::1%2]:22150", "[fe80::1%2]:22150", ""},
      {"localhost:22150", nullptr, "invalid socket address syntax"},
      {"[fe80::1%eth0]:22150", nullptr, "invalid socket address syntax"},
      {"0.0.0.0", nullptr, "invalid socket address syntax"},
      {"[::]", nullptr, "invalid socket address syntax"},
      {"0.0.0.0:", nullptr, "missing port number"},
      {"[::]:", nullptr, "missing port number"},
      {"0.0.0.0:+80", nullptr, "invalid port number"},
      {"0.0.0.0:8o", nullptr, "invalid port number"},
      {"0.0.0.0:65536", nullptr, "port number out of range (0 to 65535)"},
      {"[::]:123456789012345678901", nullptr, "port number out of range (0 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = parse({"--bind", c.text});
    if (c.shown) {
      ASSERT_TRUE(args.has_value()) << args.error().err;
      EXPECT_EQ(args->bind.text(), c.shown);
      continue;
    }
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    const std::string expected = fmt::format("--bind: invalid value '{}': {}\n", c.text, c.message);
    // Only the start of the message is compared, because the usage text follows it.
    EXPECT_EQ(args.error().err.substr(0, expected.size()), expected);
  }
}

// Accepted forms include digits on only one side of the point, exponents, an exponent that
// overflows to infinity (1e400), and the words inf, infinity and nan in any letter case with an
// optional sign.
TEST(ServerArgs, FloatsAreDecimalOrTheWordsForInfinityAndNan) {
  struct Case {
    const char* text;
    double value; // NaN stands for any NaN
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"120", 120.0},
      {"+97.5", 97.5},
      {"1e2", 100.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-3", -3.0},
      {"2.5E-1", 0.25},
      {"1e400", inf},
      {"inf", inf},
      {"INF", inf},
      {"Infinity", inf},
      {"-inf", -inf},
      {"nan", NAN},
      {"NaN", NAN},
      {"-NAN", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = parse({"--tempo", c.text});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    // NaN never compares equal, even to itself, so NaN cases are checked with isnan.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(args->tempo));
    } else {
      EXPECT_EQ(args->tempo, c.value);
    }
  }
}

// Both bounds are inclusive, 1 and 64. Infinity, NaN and overflowing values all fail the range
// check. The message prints the value as parsed, so 1e300 shows as 1e+300 and -Infinity as -inf.
TEST(ServerArgs, QuantumIsAFiniteNumberOfBeatsFrom1To64) {
  struct Case {
    const char* text;
    double value; // 0: a usage error
    const char* message;
  };
  const Case cases[] = {
      {"1", 1.0, ""},
      {"64", 64.0, ""},
      {"+4.5", 4.5, ""},
      {"1e1", 10.0, ""},
      {"0.999", 0, "--quantum: invalid value '0.999': 0.999 is not in 1..=64"},
      {"64.000001", 0, "--quantum: invalid value '64.000001': 64.000001 is not in 1..=64"},
      {"0", 0, "--quantum: invalid value '0': 0 is not in 1..=64"},
      {"-4", 0, "--quantum: invalid value '-4': -4 is not in 1..=64"},
      {"1e300", 0, "--quantum: invalid value '1e300': 1e+300 is not in 1..=64"},
      {"nan", 0, "--quantum: invalid value 'nan': nan is not in 1..=64"},
      {"inf", 0, "--quantum: invalid value 'inf': inf is not in 1..=64"},
      {"-Infinity", 0, "--quantum: invalid value '-Infinity': -inf is not in 1..=64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = parse({"--quantum", c.text});
    // Zero is never a valid quantum, so a value of 0 marks an error case.
    if (c.value != 0) {
      ASSERT_TRUE(args.has_value()) << args.error().err;
      EXPECT_EQ(args->quantum, c.value);
      continue;
    }
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    EXPECT_NE(args.error().err.find(c.message), std::string::npos) << args.error().err;
  }
}

// Any positive bits-per-second value is accepted, along with the two special values -1000 and -1.
// Zero and every other negative value is refused with a message that names the value twice.
TEST(ServerArgs, BitrateIsOneOpusTakesForMonoAndStereoMixes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"128000", true},
      {"1", true},
      {"-1000", true}, // automatic
      {"-1", true},    // maximum
      {"2147483647", true},
      {"0", false},
      {"-2", false},
      {"-1500", false},
      {"-2147483648", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = parse({"--bitrate", c.text});
    if (c.ok) {
      ASSERT_TRUE(args.has_value()) << args.error().err;
      // std::stoi turns the option text back into the number the parser should have stored.
      EXPECT_EQ(args->bitrate, std::stoi(c.text));
      continue;
    }
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    const std::string expected =
        fmt::format("--bitrate: invalid value '{}': Opus refuses a bitrate of {} for mono mixes "
                    "(use bits per second above 0, -1000 for automatic or -1 for the most)",
                    c.text,
                    c.text);
    EXPECT_NE(args.error().err.find(expected), std::string::npos) << args.error().err;
  }
}

// The cases cover bad values, out-of-range numbers, unknown options, a missing value and a stray
// argument. Every one must exit with status 2, print nothing to standard output, and name the
// option or value on standard error along with the usage line. The ranges quoted show frame as a
// 16-bit unsigned and bitrate as a 32-bit signed value.
TEST(ServerArgs, UsageErrorsNameTheOptionAndValueAndExitWith2) {
  struct Case {
    std::vector<std::string> args;
    std::string expected; // part of the message
  };
  const Case cases[] = {
      {{"--frame", "70000"}, "--frame: invalid value '70000': 70000 is not in 0..=65535"},
      {{"--frame", "-1"}, "-1 is not in 0..=65535"},
      {{"--frame", "12x"}, "--frame: invalid value '12x'"},
      {{"--bitrate", "2147483648"}, "2147483648 is not in -2147483648..=2147483647"},
      {{"--bitrate", "99999999999999999999"}, "--bitrate: invalid value '99999999999999999999'"},
      {{"--bind", "localhost:22150"}, "--bind: invalid value 'localhost:22150'"},
      {{"--bind", "0.0.0.0"}, "--bind: invalid value '0.0.0.0'"},
      {{"--bind", "[::]"}, "--bind: invalid value '[::]'"},
      {{"--max-clients", "-5"}, "--max-clients: invalid value '-5'"},
      {{"--max-clients", "18446744073709551616"}, "invalid value '18446744073709551616'"},
      {{"--max-clients", ""}, "--max-clients"},
      {{"--jitter", "1.5"}, "--jitter: invalid value '1.5'"},
      {{"--jitter", " 3"}, "--jitter"},
      {{"--tempo", "0x10"}, "--tempo: invalid value '0x10'"},
      {{"--tempo", "1e"}, "--tempo: invalid value '1e'"},
      {{"--tempo", "fast"}, "--tempo: invalid value 'fast'"},
      {{"--quantum", "."}, "--quantum: invalid value '.'"},
      {{"--quantum", "infinit"}, "--quantum: invalid value 'infinit'"},
      {{"--frame"}, "--frame"},
      {{"--port", "1"}, "--port"},
      {{"extra"}, "extra"},
      {{"-f", "120"}, "-f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto args = parse(c.args);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    EXPECT_TRUE(args.error().out.empty());
    EXPECT_NE(args.error().err.find(c.expected), std::string::npos) << args.error().err;
    EXPECT_NE(args.error().err.find("Usage: quorvel-server [OPTIONS]"), std::string::npos);
  }
}

// Each expected piece is searched for starting after the previous match, so the test checks order
// as well as presence.
TEST(ServerArgs, HelpListsTheOptionsWithDefaultsThenTheSwitches) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto args = parse({flag});
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_TRUE(args.error().err.empty());
    const std::string& help = args.error().out;
    // The trailing space after the tempo and quantum defaults pins where each number ends, so 120
    // cannot match a longer value such as 120.5.
    const char* in_order[] = {
        "Low-latency audio mixing and tempo-sync server",
        "Usage: quorvel-server [OPTIONS]",
        "--bind BIND=0.0.0.0:22150",
        "Address to listen on",
        "--frame FRAME=120",
        "Samples per network frame at 48 kHz: 120 (2.5 ms), 240 (5 ms) or 480 (10 ms)",
        "--max-clients MAX_CLIENTS=16",
        "Maximum number of players",
        "--jitter JITTER=3",
        "Starting jitter buffer depth per player, in frames",
        "--bitrate BITRATE=128000",
        "Opus bitrate for mono mixes, in bits per second (stereo mixes use 1.5x)",
        "--tempo TEMPO=120 ",
        "Session tempo before anyone changes it",
        "--quantum QUANTUM=4 ",
        "Beats per bar used for Link phase alignment",
        "-h,--help",
        "-V,--version",
    };
    size_t at = 0;
    for (const char* text : in_order) {
      auto found = help.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << help;
      // The next search starts one past the start of this match, not past its end, so the pieces
      // only have to begin in order.
      at = found + 1;
    }
  }
}

// Version goes to standard output with status 0, and nothing goes to standard error.
TEST(ServerArgs, VersionPrintsNameAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    auto args = parse({flag});
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_EQ(args.error().out, "quorvel-server 0.1.0\n");
    EXPECT_TRUE(args.error().err.empty());
  }
}

} // namespace
} // namespace quorvel::server
