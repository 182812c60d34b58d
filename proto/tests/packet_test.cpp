/*
 * Tests the proto packet codec. The Golden datagrams fix the exact byte layout of every kind, and
 * the tests check encode and decode against them. Further tests cover kept buffers and packets
 * that must neither leak old contents nor allocate, the order in which decode reports its errors,
 * the trailing bytes it accepts, and cutting UTF-8 text at 255 bytes. They also cover the Reader's
 * bounds and a seeded random round trip whose results are compared bit for bit through same_bits
 * and key.
 */
#include "quorvel/proto/packet.hpp"
#include "quorvel/testing/allocation_counter.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::proto {
namespace {

using Bytes = std::vector<uint8_t>;
using K = DecodeError::Kind;

// Every datagram starts with these four bytes: the two magic bytes, version 2 and the type byte.
// DecodeErrorsInCheckOrder varies each of them.
Bytes header(uint8_t type) {
  return {0x51, 0x56, 0x02, type};
}

// `a` is taken by value, so the caller's vector is left as it was and `b` is appended to the copy.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Lowercase hex with a space after each byte, high nibble first, for failure messages; {0x0A,
// 0xFF} gives "0a ff ".
std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
    out += ' ';
  }
  return out;
}

// Equality that compares floating-point fields by bit pattern, so NaN == NaN
// and -0.0 != 0.0.
auto key(const Tempo& m) {
  const auto& s = m.state;
  // The doubles become their 64-bit patterns, so the tuple compares them as integers; the integer
  // fields are compared as they are.
  return std::tuple(std::bit_cast<uint64_t>(s.bpm),
                    std::bit_cast<uint64_t>(s.beat),
                    s.origin_us,
                    std::bit_cast<uint64_t>(s.quantum),
                    s.version,
                    s.author);
}
// gain and pan are floats, compared through their 32-bit patterns as in the Tempo key.
auto key(const SetMix& m) {
  return std::tuple(m.peer, std::bit_cast<uint32_t>(m.gain), std::bit_cast<uint32_t>(m.pan));
}
// Every other kind is its own key, so the tuple comparison falls back to that kind's operator==.
template <class T>
const T& key(const T& m) {
  return m;
}

// The variant index is checked first, so inside the visitor `b` holds the same alternative as `a`
// and get_if<T> on it cannot come back null.
bool same_bits(const Packet& a, const Packet& b) {
  if (a.kind.index() != b.kind.index()) {
    return false;
  }
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return key(x) == key(*b.get_if<T>());
      },
      a.kind);
}

// Hand-built datagrams of every kind: offsets, little-endian order and IEEE bit patterns.
struct Golden {
  // Used as the SCOPED_TRACE label in the tests that loop over these.
  const char* name;
  Packet packet;
  Bytes bytes;
};

std::vector<Golden> golden_datagrams() {
  // Fields in key's order: bpm, beat, origin_us, quantum, version, author. The version 0x01020304
  // and author 0x0506 end the tempo datagram as 04 03 02 01 06 05.
  TempoState tempo{120.0, 1.5, 7, 4.0, 0x01020304, 0x0506};
  // Integers are little-endian: Welcome's 48000 (0xBB80) appears as 80 BB 00 00. A string is a
  // count byte and then its bytes, as in Join's 02 'a' 'b'. Audio ends with a codec byte (Pcm16 is
  // 00 here, Opus 01 in Join) and then its payload with no length. The Refused literal is split
  // after "\x04" so that the hex escape does not also take in the 'f' of "full".
  return {
      {"join",
       Join{CodecKind::Opus, 120, 1, "ab"},
       concat(header(1), {0x01, 0x78, 0x00, 0x01, 0x02, 'a', 'b'})},
      {"welcome",
       Welcome{0x0102, 48000, 240, 2},
       concat(header(2), {0x02, 0x01, 0x80, 0xBB, 0x00, 0x00, 0xF0, 0x00, 0x02})},
      {"audio",
       Audio{0, 0x01020304, CodecKind::Pcm16, {0xAA, 0xBB}},
       concat(header(3), {0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0xAA, 0xBB})},
      {"ping",
       Ping{0x0102030405060708},
       concat(header(4), {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
      {"pong",
       Pong{1, 0xFF00000000000100},
       concat(header(5), {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0xFF})},
      {"tempo",
       Tempo{tempo},
       concat(header(6), {0,    0,    0,    0,    0,    0,   0x5E, 0x40, // 120.0
                          0,    0,    0,    0,    0,    0,   0xF8, 0x3F, // 1.5
                          7,    0,    0,    0,    0,    0,   0,    0,    // origin
                          0,    0,    0,    0,    0,    0,   0x10, 0x40, // 4.0
                          0x04, 0x03, 0x02, 0x01, 0x06, 0x05})},
      {"roster",
       Roster{{{1, "a"}, {0x0203, ""}}},
       concat(header(7), {0x02, 0x01, 0x00, 0x01, 'a', 0x03, 0x02, 0x00})},
      {"set mix",
       SetMix{3, 1.0f, -0.5f},
       concat(header(8), {0x03, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF})},
      {"leave", Leave{}, header(9)},
      {"refused",
       Refused{"full"},
       concat(header(10),
              text_bytes("\x04"
                         "full"))},
  };
}

// Both directions for each golden: encode must give exactly its bytes (shown as hex on a
// mismatch), and decoding those bytes must give back an equal packet.
TEST(Packet, EncodesEveryKindInWireLayout) {
  for (const auto& g : golden_datagrams()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.packet.encode(), g.bytes) << hex(g.packet.encode());
    auto decoded = Packet::decode(g.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, g.packet);
  }
}

// Buffers and packets kept between datagrams: whatever they held before must
// not leak into the next one.
TEST(Packet, EncodesAndDecodesIntoKeptStorage) {
  // These are larger than most goldens (a 300-byte payload, a 40-character name). Any bytes or
  // fields left behind would therefore show up as a longer buffer or a wrong field.
  const Packet previous[] = {
      Audio{9, 77, CodecKind::Opus, Bytes(300, 0xCC)},
      Join{CodecKind::Pcm16, 480, 2, std::string(40, 'j')},
      Ping{5},
  };
  for (const auto& g : golden_datagrams()) {
    for (const auto& before : previous) {
      SCOPED_TRACE(std::string(g.name) + " after type " + std::to_string(before.type()));
      // The buffer starts out holding another whole datagram, so encode_into must replace it
      // rather than append to it.
      Bytes buffer = before.encode();
      g.packet.encode_into(buffer);
      EXPECT_EQ(buffer, g.bytes) << hex(buffer);

      // The target holds a different kind, or the same kind with other contents, and decode_into
      // must still leave exactly the golden packet.
      Packet packet = before;
      auto decoded = Packet::decode_into(g.bytes, packet);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(packet, g.packet);
    }
  }
}

TEST(Packet, FailedDecodeIntoLeavesThePacket) {
  // Each input fails at a different check: too short for the header, an Audio cut before its codec
  // byte, an unknown codec, invalid UTF-8 in a Refused reason, and the unknown type 11.
  const Bytes bad[] = {
      {0x51},
      concat(header(3), {0, 0, 0, 0, 0, 0}),       // an Audio cut inside its header
      concat(header(3), {0, 0, 0, 0, 0, 0, 0x07}), // an Audio of codec 7
      concat(header(10), {0x01, 0xFF}),
      header(11),
  };
  // These are the same kinds as some of the bad inputs, so a decoder that wrote partial fields
  // before failing would change them.
  const Packet held[] = {Audio{3, 12, CodecKind::Pcm16, {1, 2, 3}}, Refused{"kept"}};
  for (const auto& bytes : bad) {
    for (const auto& before : held) {
      SCOPED_TRACE(hex(bytes) + "over type " + std::to_string(before.type()));
      Packet packet = before;
      const auto decoded = Packet::decode_into(bytes, packet);
      ASSERT_FALSE(decoded.has_value());
      // On failure, decode_into must report the same error as decode.
      EXPECT_EQ(decoded.error(), Packet::decode(bytes).error());
      EXPECT_EQ(packet, before);
    }
  }
}

// The server's path for every uplink frame: receive into a kept packet, send
// from a kept buffer.
TEST(Packet, AudioThroughKeptStorageDoesNotAllocate) {
  // The two frames differ in seq (2 and 3) and in payload size. Encoded, they are 4 header bytes
  // plus 7 field bytes plus the payload: 91 and 411 bytes.
  const Bytes small = Packet(Audio{1, 2, CodecKind::Opus, Bytes(80, 0x11)}).encode();
  const Bytes large = Packet(Audio{1, 3, CodecKind::Opus, Bytes(400, 0x22)}).encode();
  Packet packet = Audio{};
  Bytes out;
  // Warm-up outside the count: decoding and encoding the larger frame first sizes the packet's
  // payload and `out`, so every frame in the loop fits in storage already held.
  ASSERT_TRUE(Packet::decode_into(large, packet).has_value());
  packet.encode_into(out);

  test::AllocationCounter count;
  // Small, then large, then small again, so the payload and buffer must shrink and regrow in
  // place. Ending on small lets the last two checks see the final state.
  for (const Bytes* bytes : {&small, &large, &small}) {
    ASSERT_TRUE(Packet::decode_into(*bytes, packet).has_value());
    packet.encode_into(out);
  }
  // Nothing may have been allocated between the counter's construction and stop().
  EXPECT_EQ(count.stop(), 0u);
  EXPECT_EQ(out, small);
  EXPECT_EQ(packet.get_if<Audio>()->seq, 2u);
}

// Every cut from the bare header up to one byte short must fail with TooShort, not with another
// error and not with a decoded packet.
TEST(Packet, TruncatedDatagramIsTooShort) {
  for (const auto& g : golden_datagrams()) {
    // An Audio shorter than its payload is still an Audio; a Leave has no fields.
    if (g.packet.is<Audio>() || g.packet.is<Leave>()) {
      continue;
    }
    // Cuts shorter than the 4-byte header are covered in DecodeErrorsInCheckOrder.
    for (size_t len = 4; len < g.bytes.size(); ++len) {
      SCOPED_TRACE(std::string(g.name) + " cut to " + std::to_string(len));
      auto decoded = Packet::decode(std::span(g.bytes).first(len));
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), DecodeError{K::TooShort});
    }
  }
}

// Each case pins which check comes first when several would fail.
TEST(Packet, DecodeErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeError expected;
  };
  // A single byte is TooShort even when it is not a magic byte, so the magic is compared only once
  // two bytes are present. A bad version wins over a missing type byte ("version 3 without type"),
  // but version 2 without a type byte is TooShort. A codec byte is checked as soon as it is read,
  // before the rest of the body. A roster name's UTF-8 is rejected before the entries missing
  // after it are noticed.
  const Case cases[] = {
      {"empty", {}, {K::TooShort}},
      {"one magic byte", {0x51}, {K::TooShort}},
      {"one other byte", {0x00}, {K::TooShort}},
      {"magic alone", {0x51, 0x56}, {K::TooShort}},
      {"other two bytes", {0x51, 0x57}, {K::BadMagic}},
      {"swapped magic", {0x56, 0x51, 0x02, 0x01}, {K::BadMagic}},
      {"version 3 without type", {0x51, 0x56, 0x03}, {K::UnsupportedVersion, 3}},
      {"version 2 without type", {0x51, 0x56, 0x02}, {K::TooShort}},
      {"version 1", {0x51, 0x56, 0x01, 0x01}, {K::UnsupportedVersion, 1}},
      {"version 255", {0x51, 0x56, 0xFF, 0x09}, {K::UnsupportedVersion, 255}},
      {"type 0", header(0), {K::UnknownType, 0}},
      {"type 11", header(11), {K::UnknownType, 11}},
      {"type 255 with body", concat(header(255), {1, 2, 3}), {K::UnknownType, 255}},
      {"join header only", header(1), {K::TooShort}},
      {"join codec 2, nothing behind", concat(header(1), {0x02}), {K::UnknownCodec, 2}},
      {"join without name count", concat(header(1), {0x01, 0x78, 0x00, 0x01}), {K::TooShort}},
      {"join name past end",
       concat(header(1), {0x01, 0x78, 0x00, 0x01, 0x03, 'a', 'b'}),
       {K::TooShort}},
      {"join overlong name",
       concat(header(1), {0x01, 0x78, 0x00, 0x01, 0x02, 0xC0, 0x80}),
       {K::InvalidUtf8}},
      {"audio of 10 bytes", concat(header(3), {0, 0, 0, 0, 0, 0}), {K::TooShort}},
      {"audio codec 7", concat(header(3), {0, 0, 0, 0, 0, 0, 0x07, 0xAA}), {K::UnknownCodec, 7}},
      {"roster without count", header(7), {K::TooShort}},
      {"roster count 3 with two entries",
       concat(header(7), {0x03, 0x01, 0x00, 0x01, 'a', 0x02, 0x00, 0x00}),
       {K::TooShort}},
      {"roster bad name before short entries",
       concat(header(7), {0x03, 0x01, 0x00, 0x01, 0xFF, 0x02}),
       {K::InvalidUtf8}},
      {"refused reason 0xFF", concat(header(10), {0x01, 0xFF}), {K::InvalidUtf8}},
      {"refused surrogate", concat(header(10), {0x03, 0xED, 0xA0, 0x80}), {K::InvalidUtf8}},
      {"refused cut character", concat(header(10), {0x01, 0xC3}), {K::InvalidUtf8}},
      {"refused without count", header(10), {K::TooShort}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Packet::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    // The error's text is printed on a mismatch.
    EXPECT_EQ(decoded.error(), c.expected) << decoded.error().text();
  }
}

// Decode accepts empty strings and lists and ignores bytes after a complete packet, as with the
// trailing 0x7F after the roster. Audio's payload is whatever follows the codec byte, so an Audio
// with nothing after it has an empty payload.
TEST(Packet, DecodesShortestAndPaddedForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    Packet expected;
  };
  // A NUL byte is valid UTF-8 and is kept, giving a one-character reason.
  const Case cases[] = {
      {"join with empty name",
       concat(header(1), {0x01, 0x78, 0x00, 0x01, 0x00}),
       Join{CodecKind::Opus, 120, 1, ""}},
      {"audio with empty payload",
       concat(header(3), {0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}),
       Audio{5, 1, CodecKind::Opus, {}}},
      {"leave with 100 more bytes", concat(header(9), Bytes(100, 0xEE)), Leave{}},
      {"ping with one more byte",
       concat(header(4), {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99}),
       Ping{16}},
      {"roster of none", concat(header(7), {0x00}), Roster{}},
      {"roster then extra bytes",
       concat(header(7), {0x01, 0x02, 0x00, 0x00, 0x7F}),
       Roster{{{2, ""}}}},
      {"refused with utf-8",
       concat(header(10),
              text_bytes("\x03"
                         "\xE2\x82\xAC")),
       Refused{"€"}},
      {"nul byte in text", concat(header(10), {0x01, 0x00}), Refused{std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Packet::decode(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// The exact texts, with the kind's number written in decimal.
TEST(Packet, DecodeErrorTexts) {
  const std::pair<DecodeError, const char*> cases[] = {
      {{K::TooShort}, "datagram too short"},
      {{K::BadMagic}, "bad magic bytes"},
      {{K::UnsupportedVersion, 3}, "unsupported protocol version 3"},
      {{K::UnknownType, 0}, "unknown packet type 0"},
      {{K::UnknownType, 255}, "unknown packet type 255"},
      {{K::UnknownCodec, 7}, "unknown codec 7"},
      {{K::InvalidUtf8}, "invalid utf-8 in string"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
  }
}

TEST(Packet, CodecNames) {
  EXPECT_EQ(codec_name(CodecKind::Pcm16), "Pcm16");
  EXPECT_EQ(codec_name(CodecKind::Opus), "Opus");
}

// string_cut_length is the longest prefix of at most 255 bytes that ends on a character boundary,
// and encoding a Refused writes that count and that prefix. For 252 'a', then "aa", then "é" (256
// bytes), é takes bytes 254 and 255, the second of which falls past the limit, so 254 are kept. A
// text of only continuation bytes has no boundary after its start, so nothing is kept.
TEST(Packet, StringCutKeepsWholeCharacters) {
  const std::string a252(252, 'a');
  struct Case {
    const char* name;
    std::string text;
    size_t kept;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"255 ascii", std::string(255, 'a'), 255},
      {"256 ascii", std::string(256, 'a'), 255},
      {"300 ascii", std::string(300, 'a'), 255},
      {"two-byte character at 254", a252 + "aa" + "é", 254},
      {"two-byte character ending at 254, then more", a252 + "a" + "é" + "x", 255},
      {"255 bytes ending in a two-byte character", a252 + "a" + "é", 255},
      {"three-byte character at 253", a252 + "a" + "€" + "x", 253},
      {"four-byte character at 252", a252 + "😀" + "x", 252},
      {"continuation bytes only", std::string(300, '\x80'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_cut_length(c.text), c.kept);
    const Bytes bytes = Packet(Refused{c.text}).encode();
    // 4 header bytes plus the count byte, then the kept bytes.
    ASSERT_EQ(bytes.size(), 5 + c.kept);
    EXPECT_EQ(bytes[4], c.kept);
    auto decoded = Packet::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    // The decoded reason must be the same prefix, which also shows that the cut never leaves a
    // partial character behind.
    EXPECT_EQ(decoded->get_if<Refused>()->reason, c.text.substr(0, c.kept));
  }
}

// Odd-indexed players get 300-byte names and even-indexed ones 3-byte names, so cut and whole
// names alternate. Only the first 255 players are sent, in order, with ids 1 to 255.
TEST(Packet, LongRosterIsCutTo255EntriesWithCutNames) {
  Roster roster;
  for (uint16_t i = 0; i < 300; ++i) {
    roster.players.push_back({static_cast<uint16_t>(i + 1), std::string(i % 2 ? 300 : 3, 'n')});
  }
  const Bytes bytes = Packet(roster).encode();
  // Byte 4, right after the header, is the entry count.
  EXPECT_EQ(bytes[4], 255);
  auto decoded = Packet::decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  const auto& players = decoded->get_if<Roster>()->players;
  ASSERT_EQ(players.size(), 255u);
  for (size_t i = 0; i < players.size(); ++i) {
    ASSERT_EQ(players[i].id, i + 1);
    ASSERT_EQ(players[i].name, roster.players[i].name.substr(0, 255));
  }
}

// A Reader built from the data alone starts after the 4-byte header. A failed read leaves its
// position unchanged, and a length so large that it would pass any end must still be TooShort.
TEST(Packet, ReaderNeverReadsPastTheEnd) {
  const Bytes data = concat(header(1), {0x01, 0x02, 0x03});
  Reader r(data);
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.read_bytes(std::numeric_limits<size_t>::max()).error(), DecodeError{K::TooShort});
  EXPECT_EQ(r.read_u32().error(), DecodeError{K::TooShort});
  EXPECT_EQ(r.position(), 4u);
  // The bytes 01 02, read little-endian.
  EXPECT_EQ(r.read_u16().value(), 0x0201);
  EXPECT_EQ(r.read_string().error(), DecodeError{K::TooShort}); // count 3, nothing behind
  // Started at offset 5, rest() takes the last two bytes and moves the position to the end, after
  // which even a single byte is TooShort.
  Reader tail(data, 5);
  auto rest = tail.rest();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0x02, 0x03}));
  EXPECT_EQ(tail.position(), data.size());
  EXPECT_EQ(tail.read_u8().error(), DecodeError{K::TooShort});
}

// Random packets of every kind must come back from encode and decode unchanged.
class PacketGenerator {
 public:
  // A fixed seed gives the same packet sequence on every run, so a failure can be reproduced.
  explicit PacketGenerator(uint64_t seed)
      : rng_(seed) {}

  // Kinds 0 to 8 follow the golden order from Join to Leave, and any larger value gives a Refused.
  Packet next(size_t kind) {
    switch (kind) {
    case 0:
      return Join{codec(), u16(), u8(), text()};
    case 1:
      return Welcome{u16(), u32(), u16(), u8()};
    case 2: {
      // Payloads of 0 to 1311 bytes, each byte random.
      Bytes payload(below(1312));
      for (auto& b : payload) {
        b = u8();
      }
      return Audio{u16(), u32(), codec(), std::move(payload)};
    }
    case 3:
      return Ping{u64()};
    case 4:
      return Pong{u64(), u64()};
    case 5:
      return Tempo{TempoState{f64(), f64(), u64(), f64(), u32(), u16()}};
    case 6: {
      Roster roster;
      // Mostly small rosters, sometimes up to the 255 limit.
      const size_t count = below(8) == 0 ? below(256) : below(12);
      for (size_t i = 0; i < count; ++i) {
        roster.players.push_back({u16(), text()});
      }
      return roster;
    }
    case 7:
      return SetMix{u16(), f32(), f32()};
    case 8:
      return Leave{};
    default:
      return Refused{text()};
    }
  }

 private:
  uint64_t u64() { return rng_(); }
  uint32_t u32() { return static_cast<uint32_t>(rng_()); }
  uint16_t u16() { return static_cast<uint16_t>(rng_()); }
  uint8_t u8() { return static_cast<uint8_t>(rng_()); }
  // Takes the 64-bit draw modulo n, so n must be nonzero.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  CodecKind codec() { return below(2) ? CodecKind::Opus : CodecKind::Pcm16; }

  // Random bit patterns cover NaNs with payloads, infinities, subnormals and -0.
  float f32() {
    switch (below(6)) {
    case 0:
      // Exponent all ones with the quiet bit set, so the result is always a NaN. The mask keeps a
      // random sign and the other 22 fraction bits as the payload.
      return std::bit_cast<float>(0x7FC00000u | (u32() & 0x803FFFFFu)); // NaN, either sign
    case 1:
      return below(2) ? std::numeric_limits<float>::infinity()
                      : -std::numeric_limits<float>::infinity();
    case 2:
      return -0.0f;
    default:
      // Cases 3 to 5 land here, so half the draws are arbitrary bit patterns, which can themselves
      // be NaNs, infinities or subnormals.
      return std::bit_cast<float>(u32());
    }
  }
  double f64() {
    switch (below(6)) {
    case 0:
      // The double form of the same NaN construction, keeping a random sign and 51 fraction bits.
      return std::bit_cast<double>(0x7FF8000000000000ull | (u64() & 0x8007FFFFFFFFFFFFull));
    case 1:
      return -std::numeric_limits<double>::infinity();
    case 2:
      return std::numeric_limits<double>::denorm_min();
    default:
      return std::bit_cast<double>(u64());
    }
  }

  // Valid UTF-8 of up to 255 bytes, with one- to four-byte characters.
  std::string text() {
    // One string in four aims at the full 255-byte limit, the rest at under 40 bytes.
    const size_t limit = below(4) == 0 ? 255 : below(40);
    std::string s;
    for (;;) {
      const char32_t c = code_point();
      std::string encoded = utf8(c);
      // Stops at the first character that would not fit, so the result never exceeds the limit.
      // For example, a four-byte character drawn with three bytes left ends the string, and a
      // limit of 0 gives an empty one.
      if (s.size() + encoded.size() > limit) {
        return s;
      }
      s += encoded;
    }
  }
  // Each UTF-8 length, one to four bytes, is drawn equally often. Surrogates are not valid in
  // UTF-8, so they are replaced by U+FFFD, which is still three bytes.
  char32_t code_point() {
    switch (below(4)) {
    case 0:
      return static_cast<char32_t>(below(0x80));
    case 1:
      return static_cast<char32_t>(0x80 + below(0x800 - 0x80));
    case 2: {
      char32_t c = static_cast<char32_t>(0x800 + below(0x10000 - 0x800));
      return c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c;
    }
    default:
      return static_cast<char32_t>(0x10000 + below(0x110000 - 0x10000));
    }
  }
  // Lead byte plus 6-bit continuation bytes. U+20AC gives 0xE0|0x02, 0x80|0x02 and 0x80|0x2C, that
  // is E2 82 AC, the bytes of the Refused test above.
  static std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  }

  std::mt19937_64 rng_;
};

// 4000 packets with kinds taken as i % 10, so each kind is drawn 400 times. The seed and the
// packet index are printed on a failure. Packets are compared with same_bits, so float fields must
// match bit for bit, NaNs and the sign of zero included.
TEST(Packet, RoundTripsRandomPacketsBitForBit) {
  constexpr uint64_t seed = 0x51560210;
  PacketGenerator generate(seed);
  for (size_t i = 0; i < 4000; ++i) {
    const Packet packet = generate.next(i % 10);
    const Bytes bytes = packet.encode();
    auto decoded = Packet::decode(bytes);
    ASSERT_TRUE(decoded.has_value())
        << "seed " << seed << ", packet " << i << ": " << decoded.error().text();
    ASSERT_TRUE(same_bits(*decoded, packet)) << "seed " << seed << ", packet " << i << " of type "
                                             << int(packet.type()) << ": " << hex(bytes);
  }
}

TEST(Packet, NanGainSurvivesRoundTrip) {
  // A NaN with its sign set and a nonzero payload, sent as the gain next to a negative zero as the
  // pan; both bit patterns must come back unchanged.
  const float nan = std::bit_cast<float>(0xFFC01234u);
  const Packet packet = SetMix{2, nan, -0.0f};
  auto decoded = Packet::decode(packet.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::bit_cast<uint32_t>(decoded->get_if<SetMix>()->gain), 0xFFC01234u);
  EXPECT_EQ(std::bit_cast<uint32_t>(decoded->get_if<SetMix>()->pan), 0x80000000u);
}

} // namespace
} // namespace quorvel::proto
