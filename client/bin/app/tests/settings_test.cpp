/*
 * Checks the text form of Settings as written by settings_to_text and read by settings_from_text,
 * and the load_settings and store_settings pair that keeps that text under one storage key.
 * Writing is pinned to exact strings. Reading is checked by round trips, by lists of accepted and
 * refused texts, and by comparing floats bit for bit. The accepted texts show a record notation
 * with an optional record name, Some and None options, maps in braces, comments and trailing
 * commas. Unknown fields are skipped, but they must still parse. The lower-level format_f32 and
 * write_text from notation are also checked directly.
 */
#include "memory_storage.hpp"
#include "quorvel/app/notation.hpp"
#include "quorvel/app/settings.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace quorvel::app {

// Failed comparisons show the whole record as the program writes it.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << settings_to_text(s);
}

namespace {

// The exact text of a default Settings{}; it is also read back as an accepted form and is what
// store_settings writes for defaults.
constexpr std::string_view kDefaultText =
    "(server:\"\",name:\"\",stereo:true,host:None,input:None,output:None,input_channel:1,"
    "buffer:None,pcm:false,jitter:3,link:true,listen_only:false,levels:{})";

// Floats are compared by bit pattern so that -0.0 and 0.0, which compare equal as floats, are told
// apart; memcpy avoids the aliasing rules a pointer cast would break.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(SettingsText, WritesTheDefaultsExactly) {
  EXPECT_EQ(settings_to_text(Settings{}), kDefaultText);
}

TEST(SettingsText, WritesAFilledRecordExactly) {
  Settings s;
  s.server = "192.0.2.10";
  s.name = "Bass \"B\"";
  s.stereo = false;
  s.input = "Line In";
  s.input_channel = 3;
  s.buffer = 128;
  s.pcm = true;
  s.jitter = 4;
  s.link = false;
  s.levels["drums"] = Level{0.75f, -0.5f, false};
  EXPECT_EQ(settings_to_text(s),
            "(server:\"192.0.2.10\",name:\"Bass \\\"B\\\"\",stereo:false,host:None,"
            "input:Some(\"Line In\"),output:None,input_channel:3,buffer:Some(128),pcm:true,"
            "jitter:4,link:false,listen_only:false,"
            "levels:{\"drums\":(gain:0.75,pan:-0.5,muted:false)})");
}

// Whole values keep a ".0". Small and large magnitudes switch to exponent form: 0.0001 stays plain
// but 0.00005 becomes 5e-5, and 1e15 stays plain but 1e16 does not. The digits are the fewest that
// read back to the same float, so 1/3 writes as 0.33333334. Infinities and NaNs keep their sign.
TEST(SettingsText, FloatsTakeTheShortestFormInTheirLayout) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.75f, "0.75"},
      {100.0f, "100.0"},
      {1.0f / 3.0f, "0.33333334"},
      {0.0001f, "0.0001"},
      {0.00005f, "5e-5"},
      {0.000012f, "1.2e-5"},
      {1e16f, "1e16"},
      {1e15f, "1000000000000000.0"},
      {123456.79f, "123456.79"},
      {-0.5f, "-0.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-2.5e-7f, "-2.5e-7"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "-NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notation::format_f32(c.value), c.text);
  }
}

TEST(SettingsText, EscapesNamesAndReadsThemBack) {
  struct Case {
    std::string name;
    std::string_view written;
  };
  const Case cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it\\'s\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nfeed\r", "\"line\\nfeed\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01", "\"\\u{1}\""},
      {"no\u00a0break", "\"no\\u{a0}break\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"zw\u200bsp", "\"zw\\u{200b}sp\""},
      {"ls\u2028", "\"ls\\u{2028}\""},
      {"priv\ue000", "\"priv\\u{e000}\""},
      {"unassigned\U000e0fff", "\"unassigned\\u{e0fff}\""},
      {"Zoë 🎸 Ünal", "\"Zoë 🎸 Ünal\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    notation::write_text(out, c.name);
    EXPECT_EQ(out, c.written);

    Settings s;
    s.name = c.name;
    s.levels[c.name] = Level{0.5f, 0.25f, true};
    auto back = settings_from_text(settings_to_text(s));
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, s);
  }
}

// Fields sit at their extremes: the largest uint16, uint32 and uint64, an empty but present input,
// an IPv6 server with a port, and floats just under the notation's switch points 1e16 and 1e-4,
// the smallest subnormal and -0.0.
TEST(SettingsText, EveryFieldRoundTrips) {
  Settings s;
  s.server = "[2001:db8::1]:22150";
  s.name = "Ünal";
  s.stereo = false;
  s.host = "ALSA";
  s.input = "";
  s.output = "USB Audio";
  s.input_channel = 65535;
  s.buffer = 4294967295u;
  s.pcm = true;
  s.jitter = 18446744073709551615ull;
  s.link = false;
  s.listen_only = true;
  s.levels["a"] = Level{1.0f / 3.0f, -1.0f, false};
  s.levels["b"] = Level{2e-7f, 0.004f, true};
  s.levels["c"] = Level{std::numeric_limits<float>::denorm_min(), -0.0f, false};
  s.levels["d"] = Level{std::nextafter(1e16f, 0.0f), std::nextafter(1e-4f, 0.0f), false};
  auto back = settings_from_text(settings_to_text(s));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, s);
  // A float comparison treats -0.0 and 0.0 as equal, so the sign of this pan is checked on its
  // bits.
  EXPECT_EQ(bits(back->levels.at("c").pan), bits(-0.0f));
}

TEST(SettingsText, FloatsReadBackBitForBit) {
  // A fixed seed so a failure is reproducible.
  uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step whose 32-bit state is reused as a float's bit pattern, so the
    // samples span every exponent, subnormals included; infinities and NaNs are skipped here and
    // covered by ReadsNonFiniteLevels.
    state = state * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &state, sizeof f);
    if (!std::isfinite(f)) {
      continue;
    }
    Settings s;
    s.levels["x"] = Level{f, -f, false};
    auto back = settings_from_text(settings_to_text(s));
    ASSERT_TRUE(back) << back.error().render();
    ASSERT_EQ(bits(back->levels.at("x").gain), bits(f)) << notation::format_f32(f);
    ASSERT_EQ(bits(back->levels.at("x").pan), bits(-f)) << notation::format_f32(-f);
  }
}

// NaN is checked with isnan and the sign of -NaN with signbit because NaN compares unequal to
// itself; +inf is accepted with an explicit plus sign.
TEST(SettingsText, ReadsNonFiniteLevels) {
  auto s = settings_from_text("(levels:{\"n\":(gain:NaN,pan:-inf,muted:false),"
                              "\"m\":(gain:-NaN,pan:+inf,muted:true)})");
  ASSERT_TRUE(s) << s.error().render();
  EXPECT_TRUE(std::isnan(s->levels.at("n").gain));
  EXPECT_EQ(s->levels.at("n").pan, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::signbit(s->levels.at("m").gain));
  EXPECT_EQ(s->levels.at("m").pan, std::numeric_limits<float>::infinity());
}

// Texts that read, with what they must change from the defaults.
TEST(SettingsText, ReadsTheAcceptedForms) {
  // Each text is paired with a function that applies the expected differences to a default
  // Settings, so a case states only what its text changes.
  struct Case {
    std::string_view text;
    void (*change)(Settings&);
  };
  const Case cases[] = {
      {kDefaultText, [](Settings&) {}},
      {"()", [](Settings&) {}},
      {"Settings()", [](Settings&) {}},
      {"  Settings ( ) \n", [](Settings&) {}},
      {"(jitter:5)", [](Settings& s) { s.jitter = 5; }},
      {"(jitter:5,)", [](Settings& s) { s.jitter = 5; }},
      {"(listen_only:true,server:\"x\")",
       [](Settings& s) {
         s.listen_only = true;
         s.server = "x";
       }},
      {"(volume:(1,2),jitter:7)", [](Settings& s) { s.jitter = 7; }},
      {"(extra:Some([1,-2.5e3,\"x\",'c',None,{\"k\":Foo(a:1,b:(true,false))}]),pcm:true)",
       [](Settings& s) { s.pcm = true; }},
      {"(theme:Dark,mode:Foo(1,2),raw:r#\"a\"b\"#,name:\"n\")", [](Settings& s) { s.name = "n"; }},
      {"(input_channel:0)", [](Settings& s) { s.input_channel = 0; }},
      {"(input_channel:65535,buffer:Some(4294967295))",
       [](Settings& s) {
         s.input_channel = 65535;
         s.buffer = 4294967295u;
       }},
      {"(host:Some(\"ALSA\"),output:None)", [](Settings& s) { s.host = "ALSA"; }},
      {"// saved by quorvel\n( /* the server */ server : \"a\" , // end\n )",
       [](Settings& s) { s.server = "a"; }},
      {"(/* nested /* block */ comment */ stereo:false) // after",
       [](Settings& s) { s.stereo = false; }},
      {"(name:\"\\u{1F3B8}\\x41\")", [](Settings& s) { s.name = "\U0001F3B8A"; }},
      {"(levels:{\"drums\":Level(gain:1,pan:0,muted:true,colour:\"red\"),})",
       [](Settings& s) {
         // Inside levels the "Level" name and an unknown field such as colour are both allowed; a
         // whole number like gain:1 reads as a float.
         s.levels["drums"] = Level{1.0f, 0.0f, true};
       }},
      {"(levels:{\"drums\":(muted:false,pan:0.25,gain:2e-1)})",
       [](Settings& s) {
         // Level fields may come in any order, and an exponent form like 2e-1 reads as 0.2f.
         s.levels["drums"] = Level{0.2f, 0.25f, false};
       }},
      {"(levels:{\"drums\":(gain:0.5,pan:0.0,muted:false),"
       "\"drums\":(gain:2.0,pan:0.0,muted:true)})",
       [](Settings& s) {
         // A repeated key in levels is not refused; the later entry replaces the earlier one.
         s.levels["drums"] = Level{2.0f, 0.0f, true};
       }},
      {"(levels:{\"Drums\":(gain:0.5,pan:0.0,muted:false),"
       "\"drums \":(gain:2.0,pan:0.0,muted:true)})",
       [](Settings& s) {
         s.levels["Drums"] = Level{0.5f, 0.0f, false};
         // Keys that differ only in case or a trailing space stay separate entries.
         s.levels["drums "] = Level{2.0f, 0.0f, true};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = settings_from_text(c.text);
    ASSERT_TRUE(got) << got.error().render();
    Settings want;
    c.change(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(SettingsText, RefusesBrokenTexts) {
  // Refused: empty or comment-only text, a wrong record name or no parentheses, and any field
  // given twice, even an unknown one. A Level missing a field or repeating one is refused, and so
  // are unquoted keys and values out of range or of the wrong type: an integer never takes 3.0 or
  // 1e2, bools are only lowercase, and options must be wrapped in Some. Trailing text, broken
  // punctuation, unterminated strings or comments, surrogate escapes, escapes past 0x10FFFF and
  // raw invalid UTF-8 are refused too.
  const std::string_view cases[] = {
      "",
      "   ",
      "// only a comment",
      "Config()",
      "Settings",
      "Level()",
      "(stereo:true,stereo:false)",
      "(volume:1,volume:2)",
      "(levels:{\"drums\":(gain:0.5,pan:0.0)})",
      "(levels:{\"drums\":(gain:0.5,muted:true)})",
      "(levels:{\"drums\":Settings(gain:0.5,pan:0.0,muted:true)})",
      "(levels:{\"drums\":(gain:0.5,gain:0.6,pan:0.0,muted:true)})",
      "(levels:{drums:(gain:0.5,pan:0.0,muted:true)})",
      "(levels:[])",
      "(input_channel:70000)",
      "(input_channel:65536)",
      "(jitter:-1)",
      "(jitter:18446744073709551616)",
      "(buffer:Some(4294967296))",
      "(buffer:128)",
      "(jitter:3.0)",
      "(jitter:1e2)",
      "(input_channel:\"1\")",
      "(stereo:1)",
      "(stereo:True)",
      "(server:None)",
      "(server:'a')",
      "(host:\"ALSA\")",
      "(host:Some(None))",
      "(host:Some(\"a\",\"b\"))",
      "(levels:{\"d\":(gain:\"1\",pan:0.0,muted:false)})",
      "(levels:{\"d\":(gain:true,pan:0.0,muted:false)})",
      "(jitter:5)x",
      "(jitter:5))",
      "(jitter:5) (jitter:6)",
      "(jitter:5",
      "(jitter 5)",
      "(jitter:5 pcm:true)",
      "(,)",
      "(volume:(1,2)",
      "(volume:[1 2])",
      "(volume:{1})",
      "(volume:)",
      "(volume:@)",
      "(name:\"unterminated)",
      "(name:\"bad \\q escape\")",
      "(name:\"\\u{d800}\")",
      "(name:\"\\u{110000}\")",
      "(name:\"raw \xff byte\")",
      "(/* unterminated comment)",
      "(jitter:5) /* unterminated",
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(settings_from_text(text));
  }
}

// An unknown field nested 100000 brackets deep must be refused, while one nested 50 deep is
// skipped and the field after it is still read.
TEST(SettingsText, RefusesNestingTooDeepToSkip) {
  std::string deep = "(x:" + std::string(100000, '[') + std::string(100000, ']') + ")";
  EXPECT_FALSE(settings_from_text(deep));
  std::string fine = "(x:" + std::string(50, '[') + std::string(50, ']') + ",jitter:9)";
  auto s = settings_from_text(fine);
  ASSERT_TRUE(s) << s.error().render();
  EXPECT_EQ(s->jitter, 9u);
}

// A larger map shows that every entry comes back with its own values.
TEST(SettingsText, ManyLevelsReadBackAsTheSameMap) {
  Settings s;
  for (int i = 0; i < 50; ++i) {
    // Gains run from 0.0 to 4.9 in steps of 0.1, pans cycle through -1, 0 and 1, and muted
    // alternates.
    s.levels["player " + std::to_string(i)] = Level{i / 10.0f, i % 3 - 1.0f, i % 2 == 0};
  }
  auto back = settings_from_text(settings_to_text(s));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, s);
}

// load_settings gives nothing while the storage is empty. After store_settings, the text under
// "app" is exactly what settings_to_text writes, and it loads back equal.
TEST(SettingsStorage, LoadsWhatWasStored) {
  testing::MemoryStorage storage;
  EXPECT_FALSE(load_settings(storage));

  Settings s;
  s.server = "example.org";
  s.levels["drums"] = Level{0.5f, 0.0f, true};
  store_settings(storage, s);
  EXPECT_EQ(storage.values.at("app"), settings_to_text(s));
  auto loaded = load_settings(storage);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);
}

// A text that fails to read gives no Settings at all, even though fields before the fault were
// readable; an empty stored string counts as unreadable as well.
TEST(SettingsStorage, DropsAnUnreadableTextAsAWhole) {
  testing::MemoryStorage storage;
  storage.values["app"] =
      "(server:\"kept?\",levels:{\"drums\":(gain:0.5,pan:0.0)})"; // a Level without muted
  EXPECT_FALSE(load_settings(storage));
  storage.values["app"] = "";
  EXPECT_FALSE(load_settings(storage));
}

// store_settings writes only "app" and leaves other keys, such as the one holding imgui's layout,
// unchanged.
TEST(SettingsStorage, TouchesOnlyItsOwnKey) {
  testing::MemoryStorage storage;
  storage.values["imgui"] = "[Window][x]";
  store_settings(storage, Settings{});
  EXPECT_EQ(storage.values.size(), 2u);
  EXPECT_EQ(storage.values.at("imgui"), "[Window][x]");
  EXPECT_EQ(storage.values.at("app"), kDefaultText);
}

} // namespace
} // namespace quorvel::app
