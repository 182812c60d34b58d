// The desktop client's settings text: any text that reads gives settings
// whose written text reads back to the same settings; and settings holding
// arbitrary texts (any bytes) and floats survive writing and reading.
#include "fuzz_check.hpp"
#include "quorvel/app/settings.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quorvel::app::Level;
using quorvel::app::Settings;
using quorvel::fuzz::require;

// The text form keeps NaN (not its payload) and the sign of zero.
bool same_f32(float a, float b) {
  // Any two NaNs match whatever their payloads, since the text form keeps only that a value is
  // NaN; the NaN test must come first because a bit compare would tell payloads apart.
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b);
  }
  // Compares bits rather than values so that -0.0f (0x80000000) and 0.0f (0x00000000), which ==
  // treats as equal, count as different and the sign of zero must survive.
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

bool same_level(const Level& a, const Level& b) {
  return same_f32(a.gain, b.gain) && same_f32(a.pan, b.pan) && a.muted == b.muted;
}

// Level floats go through same_level, since == would fail on a NaN gain; the other fields use
// their own ==, so an optional must match both in being set and in its value.
bool same_settings(const Settings& a, const Settings& b) {
  if (a.levels.size() != b.levels.size()) {
    return false;
  }
  // With the sizes equal and the names in a map unique, finding each of a's names in b proves both
  // hold the same names.
  for (const auto& [name, level] : a.levels) {
    const auto other = b.levels.find(name);
    if (other == b.levels.end() || !same_level(level, other->second)) {
      return false;
    }
  }
  return a.server == b.server && a.name == b.name && a.stereo == b.stereo && a.host == b.host &&
         a.input == b.input && a.output == b.output && a.input_channel == b.input_channel &&
         a.buffer == b.buffer && a.pcm == b.pcm && a.jitter == b.jitter && a.link == b.link &&
         a.listen_only == b.listen_only;
}

// Writes and reads back; a failed read prints its rendered error to stderr first, so the log of a
// crashing input tells why the text did not read.
void check_round_trip(const Settings& settings, const char* what) {
  const std::string text = quorvel::app::settings_to_text(settings);
  auto back = quorvel::app::settings_from_text(text);
  if (!back) {
    std::fprintf(stderr, "%s\n", back.error().render().c_str());
  }
  require(back.has_value(), what);
  require(same_settings(settings, *back), what);
}

// Only texts that read must round trip; a refused text passes as long as its error renders to some
// text.
void check_read(std::string_view text) {
  auto settings = quorvel::app::settings_from_text(text);
  if (!settings) {
    require(!settings.error().render().empty(), "every read error has a text");
    return;
  }
  check_round_trip(*settings, "read settings write and read back the same");
}

// Absent and present-but-empty are both reachable, and same_settings keeps them apart.
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) {
    return std::nullopt;
  }
  return in.ConsumeRandomLengthString(64);
}

void check_written(FuzzedDataProvider& in) {
  Settings s;
  s.server = in.ConsumeRandomLengthString(64);
  s.name = in.ConsumeRandomLengthString(64);
  s.stereo = in.ConsumeBool();
  s.host = maybe_text(in);
  s.input = maybe_text(in);
  s.output = maybe_text(in);
  s.input_channel = in.ConsumeIntegral<uint16_t>();
  if (in.ConsumeBool()) {
    s.buffer = in.ConsumeIntegral<uint32_t>();
  }
  s.pcm = in.ConsumeBool();
  s.jitter = in.ConsumeIntegral<uint64_t>();
  s.link = in.ConsumeBool();
  s.listen_only = in.ConsumeBool();
  // Up to 8 levels, but the loop ends early once the input is used up; a repeated name replaces
  // the earlier level through insert_or_assign, so fewer levels may remain.
  const size_t levels = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < levels && in.remaining_bytes() > 0; ++i) {
    std::string name = in.ConsumeRandomLengthString(32);
    // Raw bits as floats reach NaNs with any payload, infinities, subnormals and -0.0. A braced
    // initializer evaluates left to right, so gain, pan and muted always take their bytes in that
    // order.
    const Level level{std::bit_cast<float>(in.ConsumeIntegral<uint32_t>()),
                      std::bit_cast<float>(in.ConsumeIntegral<uint32_t>()),
                      in.ConsumeBool()};
    s.levels.insert_or_assign(std::move(name), level);
  }
  check_round_trip(s, "written settings read back the same");
}

} // namespace

// The same bytes serve twice: whole as a settings text, then as the stream the provider splits
// into fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_read(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  check_written(in);
  return 0;
}
