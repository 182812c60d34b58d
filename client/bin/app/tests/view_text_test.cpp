/*
 * Tests the functions that turn engine status and settings into what the window shows. These cover
 * stat cells with colours, level meters, pan, volume and buffer texts, device labels, and the
 * input channel picker. They also cover shortening text to a width, the shown names of remote
 * players, mixer column widths and font glyph ranges. Widths come from a measuring function passed
 * in; here it is code_points, one unit per code point, so expected cuts can be worked out by hand.
 * Many loops also check an invariant on every case, such as the result never exceeding the given
 * width.
 */
#include "quorvel/app/view_text.hpp"
#include "quorvel/common/text.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::app {

// For readable failures.
void PrintTo(const ShownName& shown, std::ostream* os) {
  *os << text::quoted(shown.text) << (shown.tooltip ? " with a tooltip" : " without a tooltip");
}

namespace {

// Every field is set, so each case changes only the field under test.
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

// Amplitude is shown in decibels, so 0.5 shows -6 dB and 2.0 shows 6 dB. Below 0.00001 it reads
// "silent", and from there up to 0.001 it holds at "-60 dB". The fill maps -60 to 0 dB onto 0 to
// 1, so -6.02 dB fills about 0.8997. NaN shows -60 dB with an empty bar.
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

// The channel count follows two spaces, with the 48 kHz warning added when the last DeviceInfo
// field is false; 0 channels prints as is.
TEST(ViewText, DeviceLabels) {
  EXPECT_EQ(device_label({"USB Audio", 2, true}), "USB Audio  (2 ch)");
  EXPECT_EQ(device_label({"Old Card", 8, false}), "Old Card  (8 ch, set it to 48 kHz!)");
  EXPECT_EQ(device_label({"Mystery", 0, false}), "Mystery  (0 ch, set it to 48 kHz!)");
}

// The maximum comes from the chosen input's channel count, matched by exact name with the first
// match winning ("Eight" gives 8, not 2). No input, an unknown name or different case gives 2, and
// 0 channels count as 1. In stereo the picker chooses the first channel of a pair, so the maximum
// drops by one (8 gives 7, 2 gives 1) but never below 1. The pair label names the next channel, so
// 65535 gives 65536 without wrapping.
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

// One unit per code point, so that a cut inside a letter and its accent would
// still fit and be chosen by a cut between code points.
float code_points(std::string_view s) {
  float n = 0;
  for (char c : s) {
    // Every byte counts except a UTF-8 continuation byte (10xxxxxx), so stray bytes such as 0xff
    // count one each.
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1.0f : 0.0f;
  }
  return n;
}

// The text is cut at the end so that it fits with the ellipsis, whose own width counts: "..."
// takes 3, leaving "Bar" in 6. A space before the ellipsis is dropped, and a letter stays together
// with its combining accent. If no character fits, only the ellipsis is returned, and empty text
// stays empty.
TEST(FitText, ShortensAtTheEndBetweenCharacters) {
  struct Case {
    std::string text;
    float width;
    std::string ellipsis;
    std::string shown;
  };
  const Case cases[] = {
      {"Anna", 10, "…", "Anna"},
      {"Anna", 4, "…", "Anna"}, // an exact fit stays whole
      {"Bartholomew", 6, "…", "Barth…"},
      {"Bartholomew", 6, "...", "Bar..."},
      {"Ana Maria", 5, "…", "Ana…"}, // no space before the ellipsis
      {"Zoë ✓ Жанна", 7, "…", "Zoë ✓…"},
      // é as e and a combining acute: two units, never split.
      {"e\u0301e\u0301e\u0301", 4, "…", "e\u0301…"},
      {"e\u0301e\u0301e\u0301", 5, "…", "e\u0301e\u0301…"},
      {"\xff\xfe\xfd\xfc", 3, "…", "\xff\xfe…"}, // invalid bytes count one each
      {"Bartholomew", 0.5f, "…", "…"},           // nothing fits
      {"", 0, "…", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    auto shown = fit_text(c.text, c.width, code_points, c.ellipsis);
    EXPECT_EQ(shown, c.shown);
  }
}

// The line is 44 units and "Kept as " is 8, so at 43 the ellipsis takes 1 and the last 34 units of
// the path remain. Once only the part before cut_from fits, the cut moves to the end as in
// fit_text, dropping "Kept as" to "Kept…". With npos the cut is always at the end. The accented
// letter is two units, kept or dropped whole: 30 leaves "b: Is a directory" (17), and 31 fits the
// pair too.
TEST(FitLine, ShortensThePathKeepingItsEndThenAtTheEnd) {
  const std::string line = "Kept as /home/ana/data/storage.kv.unreadable";
  const size_t path_at = line.find('/');
  struct Case {
    std::string text;
    size_t cut_from;
    float width;
    std::string shown;
  };
  const Case cases[] = {
      {line, path_at, 44, line}, // fits
      {line, path_at, 43, "Kept as …ome/ana/data/storage.kv.unreadable"},
      {line, path_at, 34, "Kept as …ata/storage.kv.unreadable"},
      {line, path_at, 9, "Kept as …"}, // only the part before the path
      {line, path_at, 5, "Kept…"},     // not even that: cut at the end
      {line, std::string::npos, 20, "Kept as /home/ana/d…"},
      // é and a combining acute: cut before both or neither.
      {"Can't read /a/é\u0301b: Is a directory", 11, 30, "Can't read …b: Is a directory"},
      {"Can't read /a/é\u0301b: Is a directory", 11, 31, "Can't read …é\u0301b: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    auto shown = fit_line(c.text, c.cut_from, c.width, code_points, "…");
    EXPECT_EQ(shown, c.shown);
    // Every result, however it was cut, must fit within the width.
    EXPECT_LE(code_points(shown), c.width);
  }
}

// The name is escaped into one printable line first, and tooltip is set whenever escaping or
// shortening changed it. A literal backslash is doubled, so a shown "\n" always means a newline.
// The escaped text is what gets shortened, and an escape is shown whole or left out: "two\nlines"
// in 6 keeps "two\n…". "\r\n" is kept or dropped as one piece, so in 5 "a\r\n…" would need 6 and
// only "a…" remains. The suffix always stays, and the name shrinks to make room for it.
TEST(ShownName, OneLineWithControlsEscapedAndShortenedToFit) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    float width;
    std::string suffix;
    ShownName shown;
  };
  const Case cases[] = {
      {"Anna", 40, "", {"Anna", false}},
      {"Zoë ✓ Жанна", 40, "", {"Zoë ✓ Жанна", false}},
      {"two\nlines", 40, "", {"two\\nlines", true}},
      {"a\tb", 40, "", {"a\\tb", true}},
      {"\x1b[31mred", 40, "", {"\\u{1b}[31mred", true}},
      {"abc\u202edef", 40, "", {"abc\\u{202e}def", true}}, // a right-to-left override
      {"ab\xff", 40, "", {"ab\\xff", true}},
      {"a\0b"s, 40, "", {"a\\0b", true}},
      {"a\\n", 40, "", {"a\\\\n", true}}, // a backslash cannot forge an escape
      {"Bartholomew", 6, "", {"Barth…", true}},
      // Shortened after escaping; an escape is kept whole or left out.
      {"two\nlines", 6, "", {"two\\n…", true}},
      {"two\nlines", 5, "", {"two…", true}},
      {"a\r\nb", 5, "", {"a…", true}},
      // The own row: the suffix stays, the name gives way.
      {"Anna", 40, " (you)", {"Anna (you)", false}},
      {"two\nlines", 40, " (you)", {"two\\nlines (you)", true}},
      {"Bartholomew", 12, " (you)", {"Barth… (you)", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + std::to_string(c.width));
    auto shown = shown_name(c.name, c.width, code_points, "…", c.suffix);
    EXPECT_EQ(shown, c.shown);
    // No raw newline, carriage return, tab, ESC or NUL may survive in any shown name, whether
    // shortened or not.
    EXPECT_EQ(shown.text.find_first_of("\n\r\t\x1b"s + '\0'), std::string::npos);
    EXPECT_LE(code_points(shown.text), c.width);
  }
}

// Given its own measured width, a name must be shown whole as its printable form with no ellipsis,
// so measuring and drawing agree.
TEST(ShownName, TheWidthMeasuredIsTheWidthDrawn) {
  for (std::string name : {"Anna", "two\nlines", "\x1b[1m\u202e\xff"}) {
    SCOPED_TRACE(name);
    float full = shown_name_width(name, code_points);
    EXPECT_EQ(shown_name(name, full, code_points, "…").text, text::printable(name));
    EXPECT_EQ(code_points(shown_name(name, full, code_points, "…").text), full);
  }
}

// A row holds 100 of fixed controls, one name and two sliders. At 500 the sliders keep 140 and the
// name gets 120. At 400 the name stops at 90 and the sliders share the rest, 105 each. At 250 the
// sliders reach 50 and the name drops below 90 to the 50 left. At 80 the name is 0 and the sliders
// stay at 50.
TEST(MixerWidths, NamesGiveWayFirstThenTheSliders) {
  const MixerSpace base{600, 100, 150, 90, 140, 50};
  struct Case {
    float available;
    float widest_name;
    MixerWidths widths;
  };
  const Case cases[] = {
      {600, 150, {150, 140}}, // room for everything
      {500, 150, {120, 140}}, // the name is shortened
      {400, 150, {90, 105}},  // the name keeps its least room, the sliders narrow
      {400, 40, {40, 130}},   // short names leave the sliders more
      {250, 150, {50, 50}},   // the sliders at their narrowest
      {80, 150, {0, 50}},     // narrower than the controls themselves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    MixerSpace space = base;
    space.available = c.available;
    space.widest_name = c.widest_name;
    EXPECT_EQ(mixer_widths(space), c.widths);
  }
}

// Available widths start at 200, the fixed 100 plus two sliders at 50, and the 0.001 allows for
// float rounding in the sum.
TEST(MixerWidths, EveryRowFitsFromTheNarrowestUsableWidthUp) {
  for (float widest : {0.0f, 30.0f, 89.0f, 300.0f, 2000.0f}) {
    for (float available = 200; available <= 1400; available += 7) {
      SCOPED_TRACE(std::to_string(widest) + " in " + std::to_string(available));
      MixerSpace space{available, 100, widest, 90, 140, 50};
      auto w = mixer_widths(space);
      EXPECT_LE(space.fixed + w.name + 2 * w.slider, available + 0.001f);
      EXPECT_LE(w.name, widest);
      EXPECT_GE(w.slider, 50);
      EXPECT_LE(w.slider, 140);
    }
  }
}

// The code points a font with these ranges lacks.
std::vector<char32_t> missing(const uint16_t* ranges, std::u32string_view text) {
  std::vector<char32_t> out;
  for (char32_t c : text) {
    bool found = false;
    // Ranges are pairs of first and last code point ended by a zero, and a character counts as
    // present when any pair holds it.
    for (const uint16_t* r = ranges; r[0] != 0; r += 2) {
      found = found || (c >= r[0] && c <= r[1]);
    }
    if (!found) {
      out.push_back(c);
    }
  }
  return out;
}

// Each list must have ordered pairs that rise without overlapping. It must also hold the
// characters names and labels are tested with. For remote names these are accented and combining
// Latin, Greek, Cyrillic, Vietnamese, quotes, symbols and the replacement character; for labels
// they are the ellipsis, × and the dash.
TEST(GlyphRanges, HoldTheCharactersOfNamesAndLabels) {
  for (const uint16_t* ranges : {remote_text_glyphs(), label_glyphs()}) {
    const uint16_t* r = ranges;
    for (uint16_t last = 0; r[0] != 0; r += 2) {
      EXPECT_GT(r[0], last);
      EXPECT_LE(r[0], r[1]);
      last = r[1];
    }
  }
  EXPECT_EQ(
      missing(remote_text_glyphs(), U"Zoë ✓ e\u0301 Ωμέγα Жанна Ґ Ệ ἀ “…” € → ≠ ★ ♪ ✔ \ufffd"),
      std::vector<char32_t>{});
  EXPECT_EQ(missing(label_glyphs(), U"Connecting… 3 × 2.5 ms – ü"), std::vector<char32_t>{});
}

} // namespace
} // namespace quorvel::app
