// Writes the seed corpora of the fuzz harnesses from real encodes:
// `quorvel_fuzz_seeds <dir>` fills <dir>/packet, settings, console and
// jitter_buffer (the committed fuzz/corpus was written so).
#include "jitter_script.hpp"
#include "quorvel/app/settings.hpp"
#include "quorvel/proto/packet.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using proto::CodecKind;
using proto::Packet;

// create_directories does nothing when the directory already exists, so each seed can create it.
// The stream's state after the write is returned; a file that did not open leaves it false.
bool write(const fs::path& dir, std::string_view name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Reads the bytes as chars for the string_view overload, without copying.
bool write(const fs::path& dir, std::string_view name, const std::vector<uint8_t>& bytes) {
  return write(
      dir, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Seeds are made by encoding packets, so each is a datagram the decoder accepts as the encoder
// writes it today.
bool packets(const fs::path& dir) {
  proto::TempoState tempo;
  tempo.bpm = 97.5;
  tempo.beat = 16.25;
  tempo.origin_us = 123'456'789;
  tempo.version = 3;
  tempo.author = 2;
  // A Ping with one extra byte: the decoder ignores trailing bytes, and the packet harness then
  // checks that the re-encoding is only the prefix it read.
  auto trailing = Packet(proto::Ping{42}).encode();
  trailing.push_back(0xff);
  // Each name becomes the file's name inside dir.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"join", Packet(proto::Join{CodecKind::Opus, 120, 2, "anna"}).encode()},
      {"welcome", Packet(proto::Welcome{3, 48000, 240, 1}).encode()},
      {"audio_opus", Packet(proto::Audio{3, 77, CodecKind::Opus, {0xfc, 0xff, 0xfe}}).encode()},
      {"audio_pcm",
       Packet(proto::Audio{0, 0xffffffff, CodecKind::Pcm16, {0, 0x80, 0xff, 0x7f}}).encode()},
      {"ping_trailing", trailing},
      {"pong", Packet(proto::Pong{1'000'000, 2'000'000}).encode()},
      {"tempo", Packet(proto::Tempo{tempo}).encode()},
      {"roster", Packet(proto::Roster{{{1, "anna"}, {2, "Zoë ✓"}, {9, ""}}}).encode()},
      {"set_mix_nan",
       Packet(proto::SetMix{2, std::numeric_limits<float>::quiet_NaN(), -1.0f}).encode()},
      {"leave", Packet(proto::Leave{}).encode()},
      {"refused", Packet(proto::Refused{"the session is full (16 players)"}).encode()},
  };
  // Stops at the first write that fails and reports it.
  for (const auto& s : seeds) {
    if (!write(dir, s.name, s.bytes)) {
      return false;
    }
  }
  return true;
}

// Three texts: the default settings as written, filled settings as written, and a hand-written
// text for the reader.
bool settings(const fs::path& dir) {
  app::Settings filled;
  filled.server = "192.0.2.10:22150";
  // Quotes, a backslash and a multi-byte character, so that the writer has to escape them.
  filled.name = "Bass \"B\" \\ Zoë";
  filled.stereo = false;
  filled.host = "JACK";
  filled.input = "Line In";
  filled.input_channel = 3;
  filled.buffer = 128;
  filled.pcm = true;
  filled.jitter = 4;
  filled.levels["drums"] = app::Level{0.75f, -0.5f, false};
  // A name holding control byte 0x01, a NaN gain and a negative-zero pan: the cases same_f32 and
  // the text escaping have to keep.
  filled.levels["keys\x01"] = app::Level{std::numeric_limits<float>::quiet_NaN(), -0.0f, true};
  // && stops at the first failed write, so later seeds are not written.
  return write(dir, "defaults", app::settings_to_text(app::Settings{})) &&
         write(dir, "filled", app::settings_to_text(filled)) &&
         write(dir,
               "commented",
               "Settings( // a note\n  server: \"jam.example.com\", /* nested /* */ */\n"
               "  unknown: [1, (a: 2.5e-3), {\"k\": Some(None)}],\n"
               "  jitter: 18446744073709551615, buffer: Some(64),\n"
               "  levels: {\"x\": Level(gain: inf, pan: -1e-5, muted: false)},\n)\n");
}

// The texts mix letter case, extra spaces, multi-byte UTF-8, terminal escape sequences and numbers
// written as exponents, inf, NaN and -0.
bool console(const fs::path& dir) {
  const struct {
    const char* name;
    std::string_view text;
  } seeds[] = {
      {"vol", "vol bob 0.5\nanna\nbob\nbobby"},
      {"pan", "pan Bob Marley -1e-3\nanna\nbob marley\nbob"},
      {"mute", "MUTE zo\nanna\nZoë ✓"},
      {"unmute", "unmute  b \nanna\nb\nbb"},
      {"who", "who\nanna\n\x1b]0;title\x07\x1b[2J\nline"},
      {"numbers", "volume anna +.5E+2 inf NaN -0 1e-50\nme\nanna"},
      {"help", "?"},
  };
  for (const auto& s : seeds) {
    if (!write(dir, s.name, s.text)) {
      return false;
    }
  }
  return true;
}

bool jitter_scripts(const fs::path& dir) {
  using fuzz::JitterScript;
  auto steady = JitterScript::header(3, 16, 100);
  for (int i = 0; i < 40; ++i) {
    steady.push_back(JitterScript::PushNext | (2 << 3));
    steady.push_back(JitterScript::Pop);
  }
  // Late, reordered and repeated frames, then an underrun and a refill.
  auto reordered = JitterScript::header(2, 8, 0);
  for (int i = 0; i < 12; ++i) {
    // Each round has three pushes and two pops, so frames build up. By the same byte reading as
    // static_cast<uint8_t>(-4) below, 0xff is a relative step of -1.
    reordered.insert(reordered.end(),
                     {JitterScript::PushRelative,
                      2,
                      JitterScript::PushRelative,
                      0xff,
                      JitterScript::PushRelative,
                      0,
                      JitterScript::Pop,
                      JitterScript::Pop});
  }
  // Six pops with no pushes drain the buffer into the underrun; four pushes then four pops refill
  // it and play again.
  reordered.insert(reordered.end(), 6, JitterScript::Pop);
  reordered.insert(reordered.end(), 4, JitterScript::PushNext | 4);
  reordered.insert(reordered.end(), 4, JitterScript::Pop);
  // One stray frame 2^30 ahead amid a steady stream.
  auto stray = JitterScript::header(3, 16, 5000);
  for (int i = 0; i < 30; ++i) {
    stray.push_back(JitterScript::PushNext);
    stray.push_back(JitterScript::Pop);
    // Only once, at round 10: first the far frame 2^30 ahead, then 5011 itself.
    if (i == 10) {
      stray.push_back(JitterScript::PushAt);
      JitterScript::append_u32(stray, 5011 + (1u << 30));
      stray.push_back(JitterScript::PushAt);
      JitterScript::append_u32(stray, 5011);
    }
  }
  // A sender that restarts lower, and one that wraps past 2^32.
  auto restart = JitterScript::header(3, 16, 5200);
  for (int i = 0; i < 20; ++i) {
    // At round 10 a PushAt of 0 takes the place of that round's PushNext, far below the 5200 in
    // the header.
    restart.push_back(i == 10 ? JitterScript::PushAt : JitterScript::PushNext);
    if (i == 10) {
      JitterScript::append_u32(restart, 0);
    }
    restart.push_back(JitterScript::Pop);
  }
  // 0xfffffff8 is 2^32 - 8, so the wrap comes within the first few of the 20 rounds.
  auto wrap = JitterScript::header(1, 4, 0xfffffff8u);
  for (int i = 0; i < 20; ++i) {
    wrap.push_back(JitterScript::PushNext | (20 << 3));
    wrap.push_back(JitterScript::Pop);
  }
  // A frame that comes after its period was concealed raises the target, then
  // quiet periods lower it again: long enough for the fuzzer to keep inputs
  // that reach the step down.
  auto late_then_quiet = JitterScript::header(3, 16, 1000);
  // 1700 rounds leave well over the 1500 playing pops without a lateness event that the jitter
  // buffer needs before it lowers its target.
  for (int i = 0; i < 1700; ++i) {
    // The lateness happens once, early, so that the long tail that follows stays quiet.
    if (i == 20) {
      late_then_quiet.insert(late_then_quiet.end(),
                             {JitterScript::PushRelative, 2, JitterScript::Pop});
      for (int k = 0; k < 3; ++k) {
        late_then_quiet.insert(late_then_quiet.end(), {JitterScript::PushNext, JitterScript::Pop});
      }
      // Back for the frame held back, then ahead again past the newest.
      late_then_quiet.insert(
          late_then_quiet.end(),
          {JitterScript::PushRelative, static_cast<uint8_t>(-4), JitterScript::PushRelative, 4});
    }
    // Every round, the one at i == 20 included, ends with a steady push and pop.
    late_then_quiet.insert(late_then_quiet.end(), {JitterScript::PushNext, JitterScript::Pop});
  }
  return write(dir, "steady", steady) && write(dir, "reordered", reordered) &&
         write(dir, "stray_ahead", stray) && write(dir, "restart_lower", restart) &&
         write(dir, "wrap", wrap) && write(dir, "late_then_quiet", late_then_quiet);
}

} // namespace

// Exits with 2 on wrong usage, 1 when a write fails and 0 when every corpus is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel_fuzz_seeds <corpus directory>\n");
    return 2;
  }
  const fs::path root(argv[1]);
  // The four corpora are written in this order; the first failure skips the rest.
  const bool ok = packets(root / "packet") && settings(root / "settings") &&
                  console(root / "console") && jitter_scripts(root / "jitter_buffer");
  if (!ok) {
    std::fprintf(stderr, "quorvel_fuzz_seeds: cannot write under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
