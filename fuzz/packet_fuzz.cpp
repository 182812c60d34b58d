// Datagram decoding: whatever decodes re-encodes to exactly the bytes the
// decoder read (trailing bytes are ignored), and those bytes decode again to
// the same value, floats bit for bit. The input read as a text also goes
// through the string cut of the encoder.
#include "fuzz_check.hpp"
#include "quorvel/common/text.hpp"
#include "quorvel/proto/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
  check_string_cut(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
