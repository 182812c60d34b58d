/*
 * Checks the pure helpers behind run_client: join_config, status_line, hosts_line and
 * device_lines. join_config must copy each option field for field, copy an unparsed Args as it is,
 * and cap the jitter depth at kMaxJitterDepth. The status-line cases cover mono and stereo meters,
 * a status before any server reply, and rounding ties.
 */
#include "run.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace quorvel::cli {
namespace {

TEST(CliRun, JoinConfigCopiesEveryOption) {
  Args args;
  args.server = "203.0.113.7:22150";
  args.name = "anna";
  args.codec = CodecChoice::Pcm;
  args.stereo = true;
  args.bitrate = 96000;
  args.jitter = 5;
  args.host = "JACK";
  args.input = "Scarlett";
  args.output = "Speakers";
  args.input_channel = 3;
  args.buffer = 64;
  args.listen_only = true;
  args.tone = 440.0f;
  args.no_audio = true;
  args.no_link = true;
  args.duration = 7;

  client::JoinConfig want;
  want.server = "203.0.113.7:22150";
  want.name = "anna";
  want.opus = false;
  want.stereo = true;
  want.bitrate = 96000;
  want.jitter = 5;
  want.host = "JACK";
  want.input = "Scarlett";
  want.output = "Speakers";
  want.input_channel = 3;
  want.buffer = 64;
  want.listen_only = true;
  want.tone = 440.0f;
  want.no_audio = true;
  want.no_link = true;
  EXPECT_EQ(join_config(args), want);

  // Unparsed Args hold no defaults yet: every value is copied as it is.
  args = Args{};
  args.server = "s";
  want = client::JoinConfig{};
  want.server = "s";
  want.name = "";
  want.jitter = 0;
  want.input_channel = 0;
  EXPECT_EQ(join_config(args), want);

  // A depth beyond the engine's limit is capped, not wrapped around.
  args.jitter = std::numeric_limits<size_t>::max();
  EXPECT_EQ(join_config(args).jitter, client::kMaxJitterDepth);
  // A depth exactly at the limit passes through unchanged.
  args.jitter = client::kMaxJitterDepth;
  EXPECT_EQ(join_config(args).jitter, client::kMaxJitterDepth);
}

TEST(CliRun, StatusLineFormats) {
  client::EngineStatus mono;
  mono.ping_ms = 23.4;
  mono.tempo_bpm = 120.0;
  mono.link_peers = 1;
  mono.peers = {{1, "anna"}, {2, "bob"}};
  mono.buffered = 3;
  mono.target = 3;
  mono.buffer_ms = 7.5;
  mono.lost = 0;
  mono.played = 1987;
  // A mono status shows only the first level: 20·log10(0.125) ≈ -18.06, which prints as -18 dB.
  mono.levels = {0.125f, 0.0f};

  client::EngineStatus stereo = mono;
  stereo.stereo = true;
  // In stereo each side is shown: 0.25 gives about -12.04, printed as -12 dB, and 0 prints as
  // "silent".
  stereo.levels = {0.25f, 0.0f};

  client::EngineStatus fresh; // before any Pong, Tempo or Roster, Link off
  fresh.buffer_ms = 7.5;

  client::EngineStatus rounding = mono;
  rounding.ping_ms = 0.25;     // one decimal, exact tie to even
  rounding.tempo_bpm = 97.125; // two decimals, exact tie to even
  // 2.25 is also an exact tie and prints as 2.2.
  rounding.buffer_ms = 2.25;
  // Zero Link peers prints 0; "off" appears only in fresh.
  rounding.link_peers = 0;

  struct Case {
    const client::EngineStatus& status;
    const char* line;
  };
  const Case cases[] = {
      {mono,
       "ping 23.4 ms | jitter buffer 3/3 (7.5 ms) | lost 0/1987 | 2 in session | mix -18 dB | "
       "tempo 120.00 | Link peers 1"},
      {stereo,
       "ping 23.4 ms | jitter buffer 3/3 (7.5 ms) | lost 0/1987 | 2 in session | mix L -12 dB R "
       "silent | tempo 120.00 | Link peers 1"},
      {fresh,
       "ping ? | jitter buffer 0/0 (7.5 ms) | lost 0/0 | 0 in session | mix silent | tempo ? | "
       "Link peers off"},
      {rounding,
       "ping 0.2 ms | jitter buffer 3/3 (2.2 ms) | lost 0/1987 | 2 in session | mix -18 dB | "
       "tempo 97.12 | Link peers 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.status), c.line);
  }
}

TEST(CliRun, DeviceListing) {
  EXPECT_EQ(hosts_line({"ALSA", "JACK"}), "Audio hosts: ALSA, JACK");
  // An empty list still prints the prefix, including its trailing space.
  EXPECT_EQ(hosts_line({}), "Audio hosts: ");

  client::DeviceLists lists;
  // has_48k false adds "no 48 kHz!" to the line. A channel count of 0 is printed as "0 ch".
  lists.inputs = {{"Scarlett 2i2", 2, true}, {"Old mic", 1, false}};
  lists.outputs = {{"Speakers", 0, true}};
  EXPECT_EQ(device_lines(lists),
            "Inputs:\n"
            "  Scarlett 2i2  (2 ch)\n"
            "  Old mic  (1 ch, no 48 kHz!)\n"
            "Outputs:\n"
            "  Speakers  (0 ch)\n");
  // Empty lists still print both headings, each on its own line.
  EXPECT_EQ(device_lines({}), "Inputs:\nOutputs:\n");
}

} // namespace
} // namespace quorvel::cli
