/*
 * Encodes and decodes the protocol's datagrams: a four-byte header of magic, version and type,
 * followed by the type's fields in little-endian order. Encoding builds the header in Writer and
 * then picks the write_fields overload for the packet's variant alternative. Decoding runs
 * check_header and then read_fields, which reads through Reader wrapped in Fields so that the
 * first failing field decides the error. A string has a one-byte length; it is cut at a UTF-8
 * boundary on write and checked as UTF-8 on read. decode_into keeps an Audio already held in the
 * target packet and refills its payload in place.
 */
#include "quorvel/proto/packet.hpp"

#include "quorvel/common/text.hpp"

#include <algorithm>
#include <bit>
#include <optional>

namespace quorvel::proto {
namespace {

// Decoding starts Reader at this offset, right after the type byte that check_header reads.
constexpr size_t kHeaderBytes = 4;
constexpr size_t kInitialCapacity = 64;
// The length prefix is one byte, so this is the longest string that can be sent.
constexpr size_t kMaxStringBytes = 255;
// The roster count is one byte, so extra players are left out.
constexpr size_t kMaxRosterEntries = 255;

// The byte is kept for the error text, such as the rejected version, type or codec.
tl::unexpected<DecodeError> error(DecodeError::Kind kind, uint8_t byte = 0) {
  return tl::unexpected(DecodeError{kind, byte});
}

// Appends to a caller-owned buffer, so a buffer kept between datagrams is
// reused without the allocator.
class Writer {
 public:
  // Clearing first means the buffer holds exactly one packet whatever it held before, while its
  // capacity is kept for the next datagram.
  Writer(std::vector<uint8_t>& bytes, uint8_t type)
      : bytes_(bytes) {
    bytes_.clear();
    bytes_.insert(bytes_.end(), MAGIC.begin(), MAGIC.end());
    bytes_.push_back(PROTOCOL_VERSION);
    bytes_.push_back(type);
  }

  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) { little_endian(v); }
  void u32(uint32_t v) { little_endian(v); }
  void u64(uint64_t v) { little_endian(v); }
  // Floats go out as their IEEE bit patterns, in the same byte order as integers.
  void f32(float v) { little_endian(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { little_endian(std::bit_cast<uint64_t>(v)); }
  void codec(CodecKind kind) { u8(static_cast<uint8_t>(kind)); }
  void bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  // Writing the cut length and then exactly that many bytes keeps the prefix and the data in
  // agreement even for text longer than 255 bytes.
  void string(std::string_view text) {
    const size_t n = string_cut_length(text);
    u8(static_cast<uint8_t>(n));
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), p, p + n);
  }

 private:
  // Least significant byte first: 0x1234 is written as 0x34 then 0x12.
  template <class U>
  void little_endian(U v) {
    for (size_t i = 0; i < sizeof(U); ++i) {
      bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }

  std::vector<uint8_t>& bytes_;
};

// Each overload must write its fields in the order the matching case of read_fields reads them.
void write_fields(Writer& w, const Join& m) {
  w.codec(m.codec);
  w.u16(m.frame_samples);
  w.u8(m.channels);
  w.string(m.name);
}
void write_fields(Writer& w, const Welcome& m) {
  w.u16(m.id);
  w.u32(m.sample_rate);
  w.u16(m.frame_samples);
  w.u8(m.channels);
}
// The payload has no length prefix; it runs to the end of the datagram, so it must be written
// last.
void write_fields(Writer& w, const Audio& m) {
  w.u16(m.peer);
  w.u32(m.seq);
  w.codec(m.codec);
  w.bytes(m.payload);
}
void write_fields(Writer& w, const Ping& m) {
  w.u64(m.sent_us);
}
void write_fields(Writer& w, const Pong& m) {
  w.u64(m.sent_us);
  w.u64(m.server_us);
}
void write_fields(Writer& w, const Tempo& m) {
  w.f64(m.state.bpm);
  w.f64(m.state.beat);
  w.u64(m.state.origin_us);
  w.f64(m.state.quantum);
  w.u32(m.state.version);
  w.u16(m.state.author);
}
// Each entry is an id followed by a length-prefixed name.
void write_fields(Writer& w, const Roster& m) {
  const size_t count = std::min(m.players.size(), kMaxRosterEntries);
  w.u8(static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) {
    w.u16(m.players[i].id);
    w.string(m.players[i].name);
  }
}
void write_fields(Writer& w, const SetMix& m) {
  w.u16(m.peer);
  w.f32(m.gain);
  w.f32(m.pan);
}
void write_fields(Writer&, const Leave&) {}
void write_fields(Writer& w, const Refused& m) {
  w.string(m.reason);
}

// Reads fields one after another; the first failure sticks and every later
// read is skipped, so the first failing field decides the error.
class Fields {
 public:
  explicit Fields(Reader& reader)
      : reader_(reader) {}

  // Once a read has failed, every later call returns T{} without touching the reader, so a case
  // can read all its fields without a branch after each one and let finish report the error.
  template <class T>
  T get(tl::expected<T, DecodeError> (Reader::*read)()) {
    if (error_) {
      return T{};
    }
    auto value = (reader_.*read)();
    if (!value) {
      error_ = value.error();
      return T{};
    }
    return std::move(*value);
  }

  // After a failure the reader is not advanced and the tail is empty.
  std::span<const uint8_t> rest() { return error_ ? std::span<const uint8_t>{} : reader_.rest(); }
  bool failed() const { return error_.has_value(); }
  std::optional<DecodeError> error() const { return error_; }

  // Trailing bytes after the last field are never checked, so a longer datagram still decodes.
  tl::expected<Packet, DecodeError> finish(Packet packet) const {
    if (error_) {
      return tl::unexpected(*error_);
    }
    return packet;
  }

 private:
  Reader& reader_;
  std::optional<DecodeError> error_;
};

// Reads an Audio's fields into m, the payload into m's own storage; m changes
// only when every field reads.
bool read_audio(Fields& f, Audio& m) {
  const uint16_t peer = f.get(&Reader::read_u16);
  const uint32_t seq = f.get(&Reader::read_u32);
  const CodecKind codec = f.get(&Reader::read_codec);
  const auto payload = f.rest();
  // Checking only here is enough, because every read after the first failure is skipped.
  if (f.failed()) {
    return false;
  }
  m.peer = peer;
  m.seq = seq;
  m.codec = codec;
  // assign reuses m.payload's capacity when the new payload fits in it.
  m.payload.assign(payload.begin(), payload.end());
  return true;
}

// The case numbers are the type bytes and must cover exactly the range 1..10 that check_header
// lets through.
tl::expected<Packet, DecodeError> read_fields(Reader& reader, uint8_t type) {
  Fields f(reader);
  switch (type) {
  case 1: {
    Join m;
    m.codec = f.get(&Reader::read_codec);
    m.frame_samples = f.get(&Reader::read_u16);
    m.channels = f.get(&Reader::read_u8);
    m.name = f.get(&Reader::read_string);
    return f.finish(std::move(m));
  }
  case 2: {
    Welcome m;
    m.id = f.get(&Reader::read_u16);
    m.sample_rate = f.get(&Reader::read_u32);
    m.frame_samples = f.get(&Reader::read_u16);
    m.channels = f.get(&Reader::read_u8);
    return f.finish(m);
  }
  case 3: {
    Audio m;
    // The result is ignored here because finish returns the recorded error.
    read_audio(f, m);
    return f.finish(std::move(m));
  }
  case 4: {
    Ping m;
    m.sent_us = f.get(&Reader::read_u64);
    return f.finish(m);
  }
  case 5: {
    Pong m;
    m.sent_us = f.get(&Reader::read_u64);
    m.server_us = f.get(&Reader::read_u64);
    return f.finish(m);
  }
  case 6: {
    TempoState s;
    s.bpm = f.get(&Reader::read_f64);
    s.beat = f.get(&Reader::read_f64);
    s.origin_us = f.get(&Reader::read_u64);
    s.quantum = f.get(&Reader::read_f64);
    s.version = f.get(&Reader::read_u32);
    s.author = f.get(&Reader::read_u16);
    return f.finish(Tempo{s});
  }
  case 7: {
    Roster m;
    // After a failure count reads as 0 and the loop does not run; the loop also stops at the first
    // entry that fails.
    const uint8_t count = f.get(&Reader::read_u8);
    // The reservation is bounded by the one-byte count, so at most 255 entries.
    m.players.reserve(count);
    for (size_t i = 0; i < count && !f.failed(); ++i) {
      RosterEntry entry;
      entry.id = f.get(&Reader::read_u16);
      entry.name = f.get(&Reader::read_string);
      m.players.push_back(std::move(entry));
    }
    return f.finish(std::move(m));
  }
  case 8: {
    SetMix m;
    m.peer = f.get(&Reader::read_u16);
    m.gain = f.get(&Reader::read_f32);
    m.pan = f.get(&Reader::read_f32);
    return f.finish(m);
  }
  case 9:
    // Leave has no fields, so the reader is not used.
    return Leave{};
  case 10: {
    Refused m;
    m.reason = f.get(&Reader::read_string);
    return f.finish(std::move(m));
  }
  default:
    return error(DecodeError::Kind::UnknownType, type);
  }
}

} // namespace

std::string_view codec_name(CodecKind kind) {
  switch (kind) {
  case CodecKind::Pcm16:
    return "Pcm16";
  case CodecKind::Opus:
    return "Opus";
  }
  return "Opus";
}

// The byte is shown only for kinds where it holds the value that was rejected.
std::string DecodeError::text() const {
  switch (kind) {
  case Kind::TooShort:
    return "datagram too short";
  case Kind::BadMagic:
    return "bad magic bytes";
  case Kind::UnsupportedVersion:
    return "unsupported protocol version " + std::to_string(byte);
  case Kind::UnknownType:
    return "unknown packet type " + std::to_string(byte);
  case Kind::UnknownCodec:
    return "unknown codec " + std::to_string(byte);
  case Kind::InvalidUtf8:
    return "invalid utf-8 in string";
  }
  return "datagram too short";
}

size_t string_cut_length(std::string_view text) {
  // Text of up to 255 bytes is kept whole. 300 ASCII bytes are cut to 255, because byte 255 is not
  // a continuation byte.
  if (text.size() <= kMaxStringBytes) {
    return text.size();
  }
  // Byte k opens a character unless it is a continuation byte 0b10xxxxxx.
  // Valid UTF-8 always has such a k within 252..255; for invalid text whose
  // first bytes are all continuation bytes nothing is kept.
  for (size_t k = kMaxStringBytes;; --k) {
    const auto byte = static_cast<uint8_t>(text[k]);
    if ((byte & 0xC0) != 0x80) {
      return k;
    }
    if (k == 0) {
      return 0;
    }
  }
}

std::vector<uint8_t> Packet::encode() const {
  std::vector<uint8_t> bytes;
  // The reservation covers small packets, so most encodes need no further growth.
  bytes.reserve(kInitialCapacity);
  encode_into(bytes);
  return bytes;
}

void Packet::encode_into(std::vector<uint8_t>& out) const {
  Writer w(out, type());
  // The variant alternative picks the write_fields overload at compile time.
  std::visit([&w](const auto& m) { write_fields(w, m); }, kind);
}

namespace {

// The header checks, in the order the decoder makes them; the type on success.
tl::expected<uint8_t, DecodeError> check_header(std::span<const uint8_t> datagram) {
  // The checks run in order, so the error names the first thing wrong. A 3-byte datagram with good
  // magic and a wrong version gives UnsupportedVersion, not TooShort. A 1-byte datagram gives
  // TooShort before the magic is looked at.
  const size_t n = datagram.size();
  if (n < 2) {
    return error(DecodeError::Kind::TooShort);
  }
  if (datagram[0] != MAGIC[0] || datagram[1] != MAGIC[1]) {
    return error(DecodeError::Kind::BadMagic);
  }
  if (n < 3) {
    return error(DecodeError::Kind::TooShort);
  }
  if (datagram[2] != PROTOCOL_VERSION) {
    return error(DecodeError::Kind::UnsupportedVersion, datagram[2]);
  }
  if (n < kHeaderBytes) {
    return error(DecodeError::Kind::TooShort);
  }
  const uint8_t type = datagram[3];
  if (type < 1 || type > 10) {
    return error(DecodeError::Kind::UnknownType, type);
  }
  return type;
}

} // namespace

tl::expected<Packet, DecodeError> Packet::decode(std::span<const uint8_t> datagram) {
  auto type = check_header(datagram);
  if (!type) {
    return tl::unexpected(type.error());
  }
  Reader reader(datagram, kHeaderBytes);
  return read_fields(reader, *type);
}

tl::expected<void, DecodeError> Packet::decode_into(std::span<const uint8_t> datagram,
                                                    Packet& packet) {
  auto type = check_header(datagram);
  if (!type) {
    return tl::unexpected(type.error());
  }
  Reader reader(datagram, kHeaderBytes);
  // In-place decoding applies only when the packet already holds Audio and the datagram is Audio
  // too. read_audio changes nothing on failure, so the old Audio stays whole.
  if (auto* held = packet.get_if<Audio>(); held != nullptr && *type == packet.type()) {
    Fields f(reader);
    if (!read_audio(f, *held)) {
      return tl::unexpected(*f.error());
    }
    return {};
  }
  auto decoded = read_fields(reader, *type);
  if (!decoded) {
    return tl::unexpected(decoded.error());
  }
  // packet is assigned only after a full decode succeeds, so a failed decode leaves it as it was.
  packet = std::move(*decoded);
  return {};
}

// A failed read leaves pos_ where it was.
tl::expected<std::span<const uint8_t>, DecodeError> Reader::read_bytes(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap.
  if (n > data_.size() - pos_) {
    return error(DecodeError::Kind::TooShort);
  }
  auto field = data_.subspan(pos_, n);
  pos_ += n;
  return field;
}

namespace {

template <class U>
tl::expected<U, DecodeError> read_little_endian(Reader& r) {
  auto bytes = r.read_bytes(sizeof(U));
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    // The byte is widened to U before the shift, and the result is cut back to U. Bytes 0x34, 0x12
    // give 0x1234.
    v |= static_cast<U>(static_cast<U>((*bytes)[i]) << (8 * i));
  }
  return v;
}

} // namespace

tl::expected<uint8_t, DecodeError> Reader::read_u8() {
  return read_little_endian<uint8_t>(*this);
}
tl::expected<uint16_t, DecodeError> Reader::read_u16() {
  return read_little_endian<uint16_t>(*this);
}
tl::expected<uint32_t, DecodeError> Reader::read_u32() {
  return read_little_endian<uint32_t>(*this);
}
tl::expected<uint64_t, DecodeError> Reader::read_u64() {
  return read_little_endian<uint64_t>(*this);
}
tl::expected<float, DecodeError> Reader::read_f32() {
  // Only the bits are reinterpreted, so NaN and infinities arrive as they were sent.
  return read_u32().map([](uint32_t bits) { return std::bit_cast<float>(bits); });
}
tl::expected<double, DecodeError> Reader::read_f64() {
  return read_u64().map([](uint64_t bits) { return std::bit_cast<double>(bits); });
}

tl::expected<std::string, DecodeError> Reader::read_string() {
  auto count = read_u8();
  if (!count) {
    return tl::unexpected(count.error());
  }
  // The length comes from a u8, so at most 255 bytes are taken. A shorter datagram fails with
  // TooShort before any UTF-8 check.
  auto bytes = read_bytes(*count);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(text)) {
    return error(DecodeError::Kind::InvalidUtf8);
  }
  return std::string(text);
}

tl::expected<CodecKind, DecodeError> Reader::read_codec() {
  auto byte = read_u8();
  if (!byte) {
    return tl::unexpected(byte.error());
  }
  // Only codec bytes 0 and 1 are accepted; the rejected byte is carried in the error.
  if (*byte > 1) {
    return error(DecodeError::Kind::UnknownCodec, *byte);
  }
  return static_cast<CodecKind>(*byte);
}

// Moving pos_ to the end makes any later read fail with TooShort.
std::span<const uint8_t> Reader::rest() {
  auto tail = data_.subspan(pos_);
  pos_ = data_.size();
  return tail;
}

} // namespace quorvel::proto
