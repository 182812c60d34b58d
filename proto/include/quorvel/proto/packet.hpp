#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::proto {

inline constexpr std::array<uint8_t, 2> MAGIC{0x51, 0x56}; // "QV"
inline constexpr uint8_t PROTOCOL_VERSION = 2;
// Every receiver reads datagrams into a buffer of this size.
inline constexpr size_t RECEIVE_BUFFER_BYTES = 2800;

enum class CodecKind : uint8_t { Pcm16 = 0, Opus = 1 };

// "Pcm16" or "Opus". Thread-safe: yes. Realtime-safe: yes.
std::string_view codec_name(CodecKind kind);

struct RosterEntry {
  uint16_t id = 0;
  std::string name;
  bool operator==(const RosterEntry&) const = default;
};

// The session tempo record; the server is its only authority.
struct TempoState {
  double bpm = 120.0;
  double beat = 0.0;
  uint64_t origin_us = 0; // server clock
  double quantum = 4.0;   // beats per bar
  uint32_t version = 0;
  uint16_t author = 0; // 0: the server itself
  bool operator==(const TempoState&) const = default;
};

// Message kinds, fields in wire order. Type numbers: Join 1 ... Refused 10.
struct Join {
  CodecKind codec = CodecKind::Opus;
  uint16_t frame_samples = 120;
  uint8_t channels = 1;
  std::string name;
  bool operator==(const Join&) const = default;
};
struct Welcome {
  uint16_t id = 0;
  uint32_t sample_rate = 48000;
  uint16_t frame_samples = 120;
  uint8_t channels = 1;
  bool operator==(const Welcome&) const = default;
};
struct Audio {
  uint16_t peer = 0;
  uint32_t seq = 0;
  CodecKind codec = CodecKind::Opus;
  std::vector<uint8_t> payload;
  bool operator==(const Audio&) const = default;
};
struct Ping {
  uint64_t sent_us = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  uint64_t sent_us = 0;
  uint64_t server_us = 0;
  bool operator==(const Pong&) const = default;
};
struct Tempo {
  TempoState state;
  bool operator==(const Tempo&) const = default;
};
struct Roster {
  std::vector<RosterEntry> players;
  bool operator==(const Roster&) const = default;
};
struct SetMix {
  uint16_t peer = 0;
  float gain = 1.0f;
  float pan = 0.0f;
  bool operator==(const SetMix&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};

// Why a datagram was rejected, in the order the decoder checks.
struct DecodeError {
  enum class Kind {
    TooShort,
    BadMagic,
    UnsupportedVersion,
    UnknownType,
    UnknownCodec,
    InvalidUtf8
  };
  Kind kind = Kind::TooShort;
  uint8_t byte = 0; // the offending byte for UnsupportedVersion, UnknownType, UnknownCodec

  // "datagram too short", "bad magic bytes", "unsupported protocol version {byte}",
  // "unknown packet type {byte}", "unknown codec {byte}", "invalid utf-8 in string".
  // Thread-safe: yes. Realtime-safe: no (allocates).
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// One datagram's message. Owns all its data; decoding keeps no reference into
// the datagram buffer.
// Thread-safe: a value: const use from several threads, else one thread at a time.
// Realtime-safe: only the calls marked so below; building or copying a Packet
// with a payload, text or roster allocates.
struct Packet {
  using Kind =
      std::variant<Join, Welcome, Audio, Ping, Pong, Tempo, Roster, SetMix, Leave, Refused>;
  Kind kind;

  Packet()
      : kind(Leave{}) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Packet> && std::is_constructible_v<Kind, T&&>)
      Packet(T&& k)
      : kind(std::forward<T>(k)) {} // NOLINT: implicit by design

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind);
  }

  // The wire type number, 1 to 10.
  uint8_t type() const { return static_cast<uint8_t>(kind.index() + 1); }

  // The complete datagram. Texts longer than 255 bytes are cut at a character
  // boundary; a roster is cut to 255 entries. Never fails. Realtime-safe: no
  // (allocates the result).
  std::vector<uint8_t> encode() const;
  // The same bytes in place of out's contents. Realtime-safe: yes while out's
  // capacity holds the datagram (RECEIVE_BUFFER_BYTES holds every kind but a
  // long Roster), so a buffer kept between calls stops allocating.
  void encode_into(std::vector<uint8_t>& out) const;

  // Decodes one complete datagram. No state, no side effects. Realtime-safe: no
  // (allocates an Audio's payload and every text).
  static tl::expected<Packet, DecodeError> decode(std::span<const uint8_t> datagram);
  // The same result written into `packet`, which is left unchanged on an error.
  // An Audio decoded over an Audio reuses the payload's storage. Realtime-safe:
  // yes when an Audio replaces an Audio whose payload capacity suffices, or a
  // kind with neither payload nor text (Welcome, Ping, Pong, Tempo, SetMix,
  // Leave) replaces another such kind; no otherwise.
  static tl::expected<void, DecodeError> decode_into(std::span<const uint8_t> datagram,
                                                     Packet& packet);

  bool operator==(const Packet&) const = default;
};

// The decoder's read cursor, starting after the four-byte header. Every read
// fails with TooShort when the field would pass the end of the datagram.
// Thread-safe: no. Realtime-safe: every read but read_string (allocates).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, size_t pos = 4)
      : data_(data)
      , pos_(pos) {}

  tl::expected<uint8_t, DecodeError> read_u8();
  tl::expected<uint16_t, DecodeError> read_u16();
  tl::expected<uint32_t, DecodeError> read_u32();
  tl::expected<uint64_t, DecodeError> read_u64();
  tl::expected<float, DecodeError> read_f32();
  tl::expected<double, DecodeError> read_f64();
  tl::expected<std::span<const uint8_t>, DecodeError> read_bytes(size_t n);
  // A u8 byte count, then that many bytes of UTF-8 (InvalidUtf8 otherwise).
  tl::expected<std::string, DecodeError> read_string();
  // A codec byte: UnknownCodec for anything but 0 and 1.
  tl::expected<CodecKind, DecodeError> read_codec();
  // Every byte from the position to the end.
  std::span<const uint8_t> rest();

  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
};

// The number of bytes the string cut keeps of a text: the whole text up to 255
// bytes, else the largest k <= 255 at which byte k is not a UTF-8 continuation byte.
// Thread-safe: yes. Realtime-safe: yes.
size_t string_cut_length(std::string_view text);

} // namespace quorvel::proto
