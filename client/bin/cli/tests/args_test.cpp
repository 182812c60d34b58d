/*
 * Checks parse_args, which turns an argument vector into Args or into an error carrying an exit
 * status and a text, and the integer helpers parse_unsigned and parse_ranged. Parses that must
 * succeed go through parsed, so a failure is reported while the later checks still run. Usage
 * errors are expected with status 2 and a message that names the bad option and includes the usage
 * line. --help and --version also come back as errors, with status 0 and the text to print. The
 * cases pin down the defaults, each option's spelling, numeric edges, UTF-8 checking of names and
 * the order of the help text.
 */
#include "args.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

using Argv = std::vector<std::string>;

// Unwraps a parse that must succeed. On failure it records a non-fatal test failure with the
// status and text, then returns a default Args, so the caller's checks compare against unset
// fields instead of stopping the test.
Args parsed(const Argv& argv) {
  auto result = parse_args(argv);
  if (!result) {
    ADD_FAILURE() << "status " << result.error().status << ": " << result.error().text;
    return {};
  }
  return *result;
}

// A bare Args holds no defaults (run_test shows an empty name, jitter 0 and channel 0), so these
// values prove that parse_args applied each option's default text.
TEST(CliArgs, DefaultsComeFromTheirTexts) {
  Args a = parsed({"jam.example.com"});
  EXPECT_EQ(a.server, "jam.example.com");
  EXPECT_EQ(a.name, "player");
  EXPECT_EQ(a.codec, CodecChoice::Opus);
  EXPECT_FALSE(a.stereo);
  EXPECT_FALSE(a.bitrate.has_value());
  EXPECT_EQ(a.jitter, 3u);
  EXPECT_FALSE(a.list_devices);
  EXPECT_FALSE(a.host.has_value());
  EXPECT_FALSE(a.input.has_value());
  EXPECT_FALSE(a.output.has_value());
  EXPECT_EQ(a.input_channel, 1u);
  EXPECT_FALSE(a.buffer.has_value());
  EXPECT_FALSE(a.listen_only);
  EXPECT_FALSE(a.tone.has_value());
  EXPECT_FALSE(a.no_audio);
  EXPECT_FALSE(a.no_link);
  EXPECT_FALSE(a.duration.has_value());
}

TEST(CliArgs, TakesEveryOption) {
  // Every option is given a non-default value and the positional server comes last, so each value
  // must land in its own field and no option may swallow the server.
  Args a = parsed({"--name",
                   "anna",
                   "--codec",
                   "pcm",
                   "--stereo",
                   "--bitrate",
                   "96000",
                   "--jitter",
                   "5",
                   "--host",
                   "JACK",
                   "--input",
                   "Scarlett",
                   "--output",
                   "Speakers",
                   "--input-channel",
                   "3",
                   "--buffer",
                   "64",
                   "--listen-only",
                   "--tone",
                   "440",
                   "--no-audio",
                   "--no-link",
                   "--duration",
                   "12",
                   "203.0.113.7:22150"});
  EXPECT_EQ(a.server, "203.0.113.7:22150");
  EXPECT_EQ(a.name, "anna");
  EXPECT_EQ(a.codec, CodecChoice::Pcm);
  EXPECT_TRUE(a.stereo);
  EXPECT_EQ(a.bitrate, 96000);
  EXPECT_EQ(a.jitter, 5u);
  EXPECT_EQ(a.host, "JACK");
  EXPECT_EQ(a.input, "Scarlett");
  EXPECT_EQ(a.output, "Speakers");
  EXPECT_EQ(a.input_channel, 3u);
  EXPECT_EQ(a.buffer, 64u);
  EXPECT_TRUE(a.listen_only);
  EXPECT_EQ(a.tone, 440.0f);
  EXPECT_TRUE(a.no_audio);
  EXPECT_TRUE(a.no_link);
  EXPECT_EQ(a.duration, 12u);

  // The short form, the long form with a separate value and the long form with '=' all fill the
  // same field.
  EXPECT_EQ(parsed({"s", "-n", "bob"}).name, "bob");
  EXPECT_EQ(parsed({"s", "--name", "bob"}).name, "bob");
  EXPECT_EQ(parsed({"s", "--name=bob"}).name, "bob");
  EXPECT_EQ(parsed({"s", "--codec", "opus"}).codec, CodecChoice::Opus);
}

// SERVER is required unless --list-devices is given; with listing it becomes optional, but it is
// still stored when present.
TEST(CliArgs, ServerIsRequiredUnlessListingDevices) {
  auto missing = parse_args({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 2);
  // The missing-server error must name SERVER and also carry the usage line, as every usage error
  // does.
  EXPECT_NE(missing.error().text.find("SERVER"), std::string::npos) << missing.error().text;
  EXPECT_NE(missing.error().text.find("Usage: quorvel-client"), std::string::npos);

  auto without_server = parse_args({"--name", "anna"});
  ASSERT_FALSE(without_server.has_value());
  EXPECT_EQ(without_server.error().status, 2);

  Args alone = parsed({"--list-devices"});
  EXPECT_TRUE(alone.list_devices);
  EXPECT_FALSE(alone.server.has_value());

  Args with_server = parsed({"--list-devices", "127.0.0.1"});
  EXPECT_TRUE(with_server.list_devices);
  EXPECT_EQ(with_server.server, "127.0.0.1");
}

// Unsigned options accept a leading '+', and leading zeros are read as decimal. Each option takes
// exactly the maximum of its type: size_t for jitter, 16 bits for the channel, int32 for bitrate,
// 32 bits for buffer and 64 bits for duration. --tone is read as a float with no range check, so
// negative values, inf and NaN all pass.
TEST(CliArgs, AcceptsValuesAtTheirEdges) {
  EXPECT_EQ(parsed({"s", "--jitter", "+4"}).jitter, 4u);
  EXPECT_EQ(parsed({"s", "--jitter", "0"}).jitter, 0u);
  EXPECT_EQ(parsed({"s", "--jitter", "007"}).jitter, 7u); // decimal, not octal
  EXPECT_EQ(parsed({"s", "--jitter", "18446744073709551615"}).jitter,
            std::numeric_limits<size_t>::max());
  EXPECT_EQ(parsed({"s", "--input-channel", "0"}).input_channel, 0u);
  EXPECT_EQ(parsed({"s", "--input-channel", "65535"}).input_channel, 65535u);
  EXPECT_EQ(parsed({"s", "--input-channel", "+2"}).input_channel, 2u);
  EXPECT_EQ(parsed({"s", "--bitrate", "-1000"}).bitrate, -1000); // Opus's automatic bitrate
  EXPECT_EQ(parsed({"s", "--bitrate", "-1"}).bitrate, -1);       // Opus's maximum
  EXPECT_EQ(parsed({"s", "--bitrate", "2147483647"}).bitrate, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(parsed({"s", "--buffer", "0"}).buffer, 0u);
  EXPECT_EQ(parsed({"s", "--buffer", "4294967295"}).buffer, 4294967295u);
  EXPECT_EQ(parsed({"s", "--duration", "0"}).duration, 0u);
  EXPECT_EQ(parsed({"s", "--duration", "18446744073709551615"}).duration,
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parsed({"s", "--tone", "1e3"}).tone, 1000.0f);
  EXPECT_EQ(parsed({"s", "--tone", "-5"}).tone, -5.0f); // no range check
  EXPECT_EQ(parsed({"s", "--tone", "inf"}).tone, std::numeric_limits<float>::infinity());
  // NaN never compares equal, so it is checked with isnan and not with EXPECT_EQ.
  auto nan = parsed({"s", "--tone", "NaN"}).tone;
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Each bad value must fail with status 2, and the message must contain the case's fragment and the
// full usage line. Refused are: a '-' sign, fractions, hex or whitespace in unsigned values; one
// past each maximum; bitrate 0 and -2147483648; codec names in any case other than lower case;
// names that are not valid UTF-8, including an encoded surrogate; a value given to a flag; unknown
// options; and a second positional.
TEST(CliArgs, RejectsBadValuesAsUsageErrors) {
  struct Case {
    Argv argv;
    const char* mentions; // part of the message
  };
  const Case cases[] = {
      {{"s", "--jitter", "-1"}, "--jitter"},
      {{"s", "--jitter", "2.5"}, "--jitter"},
      {{"s", "--jitter", "0x3"}, "--jitter"},
      {{"s", "--jitter", " 3"}, "--jitter"},
      {{"s", "--jitter", ""}, "--jitter"},
      {{"s", "--jitter", "18446744073709551616"}, "--jitter"},
      {{"s", "--input-channel", "65536"}, "0..=65535"},
      {{"s", "--input-channel", "-1"}, "0..=65535"},
      {{"s", "--bitrate", "2147483648"}, "-2147483648..=2147483647"},
      {{"s", "--bitrate", "-2147483649"}, "--bitrate"},
      {{"s", "--bitrate", "0"}, "--bitrate"},
      {{"s", "--bitrate", "-2147483648"}, "--bitrate"},
      {{"s", "--bitrate", "99999999999999999999"}, "--bitrate"},
      {{"s", "--bitrate", "1e3"}, "--bitrate"},
      {{"s", "--buffer", "4294967296"}, "--buffer"},
      {{"s", "--buffer", "-1"}, "--buffer"},
      {{"s", "--tone", "abc"}, "--tone"},
      {{"s", "--tone", "0x10"}, "--tone"},
      {{"s", "--duration", "-1"}, "--duration"},
      {{"s", "--duration", "18446744073709551616"}, "--duration"},
      {{"s", "--codec", "PCM"}, "{opus,pcm}"},
      {{"s", "--codec", "Opus"}, "{opus,pcm}"},
      {{"s", "--codec", "flac"}, "{opus,pcm}"},
      {{"s", "--name"}, "--name"},
      // The server would drop the Join unanswered; the bytes are shown escaped.
      {{"s", "-n", "Zo\xeb"}, "--name: 'Zo\\xeb' is not valid UTF-8"},
      {{"s", "--name", "\xc3\x28"}, "--name: '\\xc3(' is not valid UTF-8"},
      {{"s", "--name=anna\xed\xa0\x80"}, "--name: 'anna\\xed\\xa0\\x80' is not valid UTF-8"},
      {{"s", "--stereo=false"}, "stereo"},
      {{"s", "--bogus"}, "--bogus"},
      {{"s", "t"}, "t"},
  };
  for (const auto& c : cases) {
    // The last argument identifies the failing case in the report; for the bare --name case that
    // is the option itself.
    SCOPED_TRACE(c.argv.back());
    auto result = parse_args(c.argv);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 2);
    EXPECT_NE(result.error().text.find(c.mentions), std::string::npos) << result.error().text;
    EXPECT_NE(result.error().text.find("Usage: quorvel-client [OPTIONS] [SERVER]"),
              std::string::npos);
  }
}

// --help comes back as an error with status 0, and its text must begin with the about sentence.
TEST(CliArgs, HelpShowsEveryOptionInOrder) {
  auto help = parse_args({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  const std::string& text = help.error().text;
  EXPECT_EQ(text.find("Join a quorvel session from the terminal: stream your audio interface and "
                      "sync Ableton Link. (Double-click `quorvel` for the window version.)"),
            0u)
      << text;

  // Each option's switches, value name and help text, in Args order.
  const char* in_order[] = {
      "SERVER",
      "Server address, e.g. ",
      " or 203.0.113.7:22150",
      "-n,--name NAME",
      "Your name as shown to other players",
      "--codec CODEC",
      ("opus: Opus low-delay, 128 kbit/s audio (~250 kbit/s with packet headers). Best for most "
       "internet connections"),
      "pcm:  Uncompressed 16-bit, ~890 kbit/s with packet headers. Lowest latency on fast links",
      "--stereo ",
      "Send and receive stereo (two input channels, stereo mix with panning)",
      "--bitrate BITRATE",
      "Opus bitrate in bits per second (default 128000 mono, 192000 stereo)",
      "--jitter JITTER",
      "Starting jitter buffer depth in 2.5 ms frames. Raise it if you hear crackles",
      "--list-devices ",
      "List audio hosts and devices, then exit",
      "--host HOST",
      "Audio host/driver, e.g. ASIO, WASAPI, CoreAudio, ALSA, JACK",
      "--input INPUT",
      "Input device name (or part of it). Defaults to the system default",
      "--output OUTPUT",
      "Output device name (or part of it). Defaults to the system default",
      "--input-channel INPUT_CHANNEL",
      "Which input channel to send, starting at 1",
      "--buffer BUFFER",
      "Device buffer size in samples (e.g. 64 or 128). Smaller = lower latency",
      "--listen-only ",
      "Only listen; don't send any input",
      "--tone TONE",
      "Send a sine tone at this frequency instead of your input (for testing)",
      "--no-audio ",
      "Don't open any audio device (for testing on headless machines)",
      "--no-link ",
      "Don't join the local Ableton Link session",
      "--duration DURATION",
      "Exit after this many seconds (for testing)",
      "-h,--help",
      "-V,--version",
  };
  // Each search starts at the previous match, so the pieces must appear in the listed order. at
  // stays at the match's start rather than moving past it, so a piece may overlap the one before
  // it.
  size_t at = 0;
  for (const char* piece : in_order) {
    SCOPED_TRACE(piece);
    size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found;
  }
  // The defaults shown are the texts.
  for (const char* shown : {"NAME=player", "=opus", "JITTER=3", "INPUT_CHANNEL=1"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
}

// Both spellings give the exact text, including the final line break, with status 0.
TEST(CliArgs, VersionPrintsNameAndNumber) {
  for (const char* flag : {"-V", "--version"}) {
    auto version = parse_args({flag});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().text, "quorvel-client 0.1.0\n");
  }
}

// parse_unsigned takes a text and an inclusive upper bound; a lone '+' and digit separators fail.
// parse_ranged covers the whole int64 range: INT64_MIN parses even though its magnitude exceeds
// INT64_MAX, one past INT64_MAX fails, a lone '-' fails and -0 gives 0.
TEST(CliArgs, IntegerConversions) {
  EXPECT_EQ(parse_unsigned("+12", 100), 12u);
  EXPECT_FALSE(parse_unsigned("101", 100).has_value());
  EXPECT_FALSE(parse_unsigned("+", 100).has_value());
  EXPECT_FALSE(parse_unsigned("1_0", 100).has_value());
  EXPECT_EQ(parse_ranged("-9223372036854775808", std::numeric_limits<int64_t>::min(), 0),
            std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(parse_ranged("9223372036854775808", 0, std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(parse_ranged("-", -5, 5).has_value());
  EXPECT_EQ(parse_ranged("-0", -5, 5), 0);
}

} // namespace
} // namespace quorvel::cli
