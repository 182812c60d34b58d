#include "quorvel/app/view_text.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace quorvel::app {
namespace {

client::EngineStatus quiet_status() {
  client::EngineStatus s;
  s.ping_ms = 20.0;
  s.tempo_bpm = 120.0;
  s.link_peers = 1;
  s.buffer_ms = 7.5;
  return s;
}

TEST(StatCells, PingValueAndColour) {
  struct Case {
    std::optional<double> ping;
    std::string value;
    Rgb colour;
  };
  const Case cases[] = {
      {std::nullopt, "…", kGrey},
      {0.4, "0 ms", kGreen},
      {39.6, "40 ms", kGreen}, // colours compare the unrounded value
      {40.0, "40 ms", kAmber},
      {59.99, "60 ms", kAmber},
      {60.0, "60 ms", kRed},
      {12.5, "12 ms", kGreen}, // a tie goes to the even digit
      {std::numeric_limits<double>::quiet_NaN(), "NaN ms", kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto status = quiet_status();
    status.ping_ms = c.ping;
    EXPECT_EQ(stat_cells(status)[0], (StatCell{"Ping", c.value, c.colour}));
  }
}

TEST(StatCells, BufferLossTempoAndLink) {
  struct Case {
    void (*change)(client::EngineStatus&);
    size_t cell;
    StatCell shown;
  };
  const Case cases[] = {
      {[](client::EngineStatus& s) { s.buffer_ms = 7.5; }, 1, {"Buffer", "7.5 ms", kGrey}},
      {[](client::EngineStatus& s) { s.buffer_ms = 93.25; }, 1, {"Buffer", "93.2 ms", kGrey}},
      {[](client::EngineStatus& s) {
         s.lost = 0;
         s.played = 0;
       },
       2,
       {"Lost", "0.0%", kGreen}},
      {[](client::EngineStatus& s) {
         s.lost = 5;
         s.played = 0;
       },
       2,
       {"Lost", "0.0%", kGreen}},
      {[](client::EngineStatus& s) {
         s.lost = 5;
         s.played = 200;
       },
       2,
       {"Lost", "2.5%", kAmber}},
      {[](client::EngineStatus& s) {
         s.lost = 199;
         s.played = 20000;
       },
       2,
       {"Lost", "1.0%", kGreen}}, // 0.995 rounds up but stays green
      {[](client::EngineStatus& s) {
         s.lost = 1;
         s.played = 100;
       },
       2,
       {"Lost", "1.0%", kAmber}},
      {[](client::EngineStatus& s) { s.tempo_bpm.reset(); }, 3, {"Tempo", "…", kGrey}},
      {[](client::EngineStatus& s) { s.tempo_bpm = 121.25; }, 3, {"Tempo", "121.2 BPM", kGrey}},
      {[](client::EngineStatus& s) { s.link_peers.reset(); }, 4, {"Ableton Link", "off", kGrey}},
      {[](client::EngineStatus& s) { s.link_peers = 0; },
       4,
       {"Ableton Link", "no Live found", kGrey}},
      {[](client::EngineStatus& s) { s.link_peers = 2; },
       4,
       {"Ableton Link", "2 connected", kGreen}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.value);
    auto status = quiet_status();
    c.change(status);
    EXPECT_EQ(stat_cells(status)[c.cell], c.shown);
  }
}

TEST(LevelMeter, DecibelsFillAndSilence) {
  struct Case {
    float level;
    std::string text;
    float fill;
  };
  const Case cases[] = {
      {0.0f, "silent", 0.0f},
      {-0.5f, "silent", 0.0f},
      {0.000009f, "silent", 0.0f},
      {0.00001f, "-60 dB", 0.0f},
      {0.001f, "-60 dB", 0.0f},
      {0.5f, "-6 dB", 0.89966f},
      {1.0f, "0 dB", 1.0f},
      {2.0f, "6 dB", 1.0f}, // no upper limit on the number, the bar stays full
      {std::numeric_limits<float>::quiet_NaN(), "-60 dB", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto meter = level_meter_value(c.level);
    EXPECT_EQ(meter.text, c.text);
    EXPECT_NEAR(meter.fill, c.fill, 1e-4);
  }
}

TEST(ViewText, PanVolumeAndBuffer) {
  EXPECT_EQ(pan_text(0.0f), "Centre");
  EXPECT_EQ(pan_text(0.004f), "Centre");
  EXPECT_EQ(pan_text(-0.009f), "Centre");
  EXPECT_EQ(pan_text(-0.25f), "25% left");
  EXPECT_EQ(pan_text(1.0f), "100% right");
  EXPECT_EQ(pan_text(0.015f), "2% right");
  EXPECT_EQ(pan_text(-0.01f), "1% left");

  EXPECT_EQ(volume_text(1.0f), "100%");
  EXPECT_EQ(volume_text(0.0f), "0%");
  EXPECT_EQ(volume_text(2.0f), "200%");

  EXPECT_EQ(buffer_text(std::nullopt), "Driver default");
  EXPECT_EQ(buffer_text(32), "32 samples (0.7 ms)");
  EXPECT_EQ(buffer_text(512), "512 samples (10.7 ms)");
  EXPECT_EQ(buffer_text(100), "100 samples (2.1 ms)");
  EXPECT_EQ(buffer_text(120), "120 samples (2.5 ms)");
}

TEST(ViewText, DeviceLabels) {
  EXPECT_EQ(device_label({"USB Audio", 2, true}), "USB Audio  (2 ch)");
  EXPECT_EQ(device_label({"Old Card", 8, false}), "Old Card  (8 ch, set it to 48 kHz!)");
  EXPECT_EQ(device_label({"Mystery", 0, false}), "Mystery  (0 ch, set it to 48 kHz!)");
}

TEST(ChannelPicker, RangeAndLabelFollowTheInputDevice) {
  const std::vector<client::DeviceInfo> inputs{
      {"Eight", 8, true}, {"Mono Mic", 1, true}, {"Unknown", 0, true}, {"Eight", 2, true}};
  struct Case {
    std::optional<std::string> input;
    bool stereo;
    uint16_t channel;
    ChannelPicker picker;
  };
  const Case cases[] = {
      {std::nullopt, true, 1, {"Input channels", 1, "and 2  (left and right)"}},
      {std::nullopt, false, 1, {"Input channel", 2, std::nullopt}},
      {"Eight", false, 1, {"Input channel", 8, std::nullopt}},
      {"Eight", true, 7, {"Input channels", 7, "and 8  (left and right)"}},
      {"Mono Mic", true, 1, {"Input channels", 1, "and 2  (left and right)"}},
      {"Mono Mic", false, 1, {"Input channel", 1, std::nullopt}},
      {"Unknown", false, 1, {"Input channel", 1, std::nullopt}}, // 0 channels count as 1
      {"Unplugged", false, 1, {"Input channel", 2, std::nullopt}},
      {"eight", false, 1, {"Input channel", 2, std::nullopt}}, // exact names only
      {std::nullopt, true, 65535, {"Input channels", 1, "and 65536  (left and right)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(default)"));
    Settings s;
    s.input = c.input;
    s.stereo = c.stereo;
    s.input_channel = c.channel;
    auto picker = channel_picker(s, inputs);
    EXPECT_EQ(picker.label, c.picker.label);
    EXPECT_EQ(picker.max, c.picker.max);
    EXPECT_EQ(picker.pair_label, c.picker.pair_label);
  }
}

} // namespace
} // namespace quorvel::app
