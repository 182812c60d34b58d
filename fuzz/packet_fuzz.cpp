// Datagram decoding: whatever decodes re-encodes to exactly the bytes the
// decoder read (trailing bytes are ignored), and those bytes decode again to
// the same value, floats bit for bit. Decoding and encoding in place agree with
// the allocating calls whatever the target held before. The input read as a
// text also goes through the string cut of the encoder.
#include "fuzz_check.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/proto/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvel::fuzz::require;
using quorvel::proto::Packet;

void check_decode(std::span<const uint8_t> datagram) {
  auto packet = Packet::decode(datagram);
  if (!packet) {
    require(!packet.error().text().empty(), "every decode error has a text");
    return;
  }
  const auto bytes = packet->encode();
  require(bytes.size() <= datagram.size(), "the encoding is no longer than the datagram");
  require(std::equal(bytes.begin(), bytes.end(), datagram.begin()),
          "the encoding is the datagram's prefix the decoder read");

  auto again = Packet::decode(bytes);
  require(again.has_value(), "the encoding decodes");
  require(again->type() == packet->type(), "the kind survives");
  // Compared as bytes: the fields are written unchanged, so equal bytes mean
  // equal values, and a NaN float still compares.
  require(again->encode() == bytes, "decode(encode(p)) encodes like p");
}

// Compared as encodings, so that a NaN float still compares and any field
// decode_into left stale shows in the bytes.
bool same_packet(const Packet& a, const Packet& b) {
  return a.type() == b.type() && a.encode() == b.encode();
}

// One packet of every kind with long texts, a long roster and a long payload,
// so that decoding over each of them meets storage of every shape.
std::vector<Packet> filled_packets() {
  using namespace quorvel::proto;
  const std::string long_text(200, 'x');
  return {
      Packet(Join{CodecKind::Pcm16, 960, 2, long_text}),
      Packet(Welcome{65535, 44100, 960, 2}),
      Packet(Audio{9, 77, CodecKind::Pcm16, std::vector<uint8_t>(1900, 0xab)}),
      Packet(Ping{123456789}),
      Packet(Pong{1, 2}),
      Packet(Tempo{TempoState{97.5, 3.25, 99, 3.0, 12, 4}}),
      Packet(Roster{{{1, long_text}, {2, "b"}, {3, long_text}}}),
      Packet(SetMix{5, 0.25f}),
      Packet(Leave{}),
      Packet(Refused{long_text}),
  };
}

// decode_into over `target` gives what decode gives, and leaves `target` as it
// was on an error.
void check_decode_into(std::span<const uint8_t> datagram,
                       const tl::expected<Packet, quorvel::proto::DecodeError>& decoded,
                       Packet& target) {
  const Packet before = target;
  const auto result = Packet::decode_into(datagram, target);
  require(result.has_value() == decoded.has_value(), "decode_into fails where decode fails");
  if (!result) {
    require(result.error() == decoded.error(), "decode_into fails with decode's error");
    require(same_packet(target, before), "a failed decode_into leaves the packet as it was");
    return;
  }
  require(same_packet(target, *decoded), "decode_into gives decode's packet");
}

// encode_into over `buffer` gives encode's bytes whatever the buffer held.
void check_encode_into(const Packet& packet, std::vector<uint8_t>& buffer) {
  packet.encode_into(buffer);
  require(buffer == packet.encode(), "encode_into gives encode's bytes");
}

void check_in_place(std::span<const uint8_t> datagram) {
  const auto decoded = Packet::decode(datagram);

  // Kept across inputs, so each input decodes over whatever the previous one
  // left; a fault found this way may need the run's earlier inputs to repeat.
  static Packet kept;
  static std::vector<uint8_t> kept_bytes;
  check_decode_into(datagram, decoded, kept);
  // The same over fixed starting points, repeatable from this input alone.
  for (Packet& target : filled_packets()) {
    check_decode_into(datagram, decoded, target);
  }

  const Packet& source = decoded ? *decoded : kept;
  check_encode_into(source, kept_bytes);
  std::vector<uint8_t> stale(datagram.begin(), datagram.end());
  stale.resize(stale.size() + 64, 0xee);
  check_encode_into(source, stale);
}

// Texts of any length and content go out through the string cut; a valid
// UTF-8 text comes back as its cut prefix.
void check_string_cut(std::string_view text) {
  const size_t cut = quorvel::proto::string_cut_length(text);
  require(cut <= 255 && cut <= text.size(), "the cut keeps at most 255 bytes");
  const bool valid = quorvel::text::is_valid_utf8(text);
  if (valid && text.size() > 255) {
    require(cut >= 252, "a valid text keeps 252 to 255 bytes");
  }

  const std::string text_copy(text);
  const Packet packets[] = {
      Packet(quorvel::proto::Refused{text_copy}),
      Packet(quorvel::proto::Join{quorvel::proto::CodecKind::Pcm16, 480, 2, text_copy}),
      Packet(quorvel::proto::Roster{{{7, text_copy}, {8, text_copy}}}),
  };
  for (const auto& p : packets) {
    const auto bytes = p.encode();
    auto back = Packet::decode(bytes);
    if (!valid) {
      require(back.has_value() ||
                  back.error().kind == quorvel::proto::DecodeError::Kind::InvalidUtf8,
              "an invalid text fails only as invalid UTF-8");
      continue;
    }
    require(back.has_value(), "a packet with a valid text decodes");
    const std::string want = text_copy.substr(0, cut);
    require(quorvel::text::is_valid_utf8(want), "the cut never splits a character");
    if (const auto* refused = back->get_if<quorvel::proto::Refused>()) {
      require(refused->reason == want, "a reason comes back cut");
    } else if (const auto* join = back->get_if<quorvel::proto::Join>()) {
      require(join->name == want && join->frame_samples == 480 && join->channels == 2,
              "a join comes back with its name cut");
    } else if (const auto* roster = back->get_if<quorvel::proto::Roster>()) {
      require(roster->players.size() == 2 && roster->players[0].name == want &&
                  roster->players[1].id == 8,
              "a roster comes back with its names cut");
    } else {
      require(false, "the kind survives");
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_decode(input);
  check_in_place(input);
  check_string_cut(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
