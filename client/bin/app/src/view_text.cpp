#include "quorvel/app/view_text.hpp"

#include "quorvel/common/text.hpp"
#include "quorvel/proto/codec.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace quorvel::app {
namespace {

// The level below which output counts as silence (the f32 nearest to 1e-5).
constexpr float kSilence = 0.00001f;

// The byte offsets where the text's grapheme clusters end, in order. Invalid
// UTF-8 bytes count as characters of their own.
std::vector<size_t> cluster_ends(std::string_view text) {
  std::vector<size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
  if (U_SUCCESS(status)) {
    ubrk_setUText(breaks.get(), ut.get(), &status);
  }
  if (U_SUCCESS(status)) {
    ubrk_first(breaks.get());
    for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
      ends.push_back(static_cast<size_t>(end));
    }
    return ends;
  }
  // Without ICU's break rules: between code points.
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ends.push_back(i);
    }
  }
  return ends;
}

// The text shortened at its end to fit, cut only at the given ends (byte
// offsets in increasing order, the last one the text's end).
std::string fit_at(std::string_view text,
                   const std::vector<size_t>& ends,
                   float max_width,
                   const TextWidth& width,
                   std::string_view ellipsis) {
  if (width(text) <= max_width) {
    return std::string(text);
  }
  auto shortened = [&](size_t pieces) {
    auto prefix = text.substr(0, pieces == 0 ? 0 : ends[pieces - 1]);
    while (!prefix.empty() && text::is_blank(prefix.substr(prefix.size() - 1))) {
      prefix.remove_suffix(1);
    }
    auto out = std::string(prefix);
    out += ellipsis;
    return out;
  };
  // The most pieces that fit with the ellipsis; the whole text did not fit.
  size_t lo = 0;
  size_t hi = ends.empty() ? 0 : ends.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (width(shortened(mid)) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return shortened(lo);
}

} // namespace

std::string fit_text(std::string_view text,
                     float max_width,
                     const TextWidth& width,
                     std::string_view ellipsis) {
  return fit_at(text, cluster_ends(text), max_width, width, ellipsis);
}

std::string fit_line(std::string_view text,
                     size_t cut_from,
                     float max_width,
                     const TextWidth& width,
                     std::string_view ellipsis) {
  if (width(text) <= max_width || cut_from >= text.size()) {
    return fit_at(text, cluster_ends(text), max_width, width, ellipsis);
  }
  const auto head = std::string(text.substr(0, cut_from)) + std::string(ellipsis);
  const auto tail = text.substr(cut_from);
  auto with_tail_from = [&](size_t at) { return head + std::string(tail.substr(at)); };
  // Where the tail may start: at a character boundary, the whole tail cut
  // off (tail.size()) last.
  std::vector<size_t> starts{0};
  for (size_t end : cluster_ends(tail)) {
    starts.push_back(end);
  }
  if (width(with_tail_from(tail.size())) > max_width) {
    return fit_at(text, cluster_ends(text), max_width, width, ellipsis);
  }
  // The longest tail that fits: the first start whose rest fits.
  size_t lo = 0;
  size_t hi = starts.size() - 1;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (width(with_tail_from(starts[mid])) <= max_width) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return with_tail_from(starts[lo]);
}

ShownName shown_name(std::string_view name,
                     float max_width,
                     const TextWidth& width,
                     std::string_view ellipsis,
                     std::string_view suffix) {
  // Escaped a character at a time: a control is a character of its own, so an
  // escape is never cut.
  std::string line;
  std::vector<size_t> ends;
  size_t begin = 0;
  for (size_t end : cluster_ends(name)) {
    line += text::printable(name.substr(begin, end - begin));
    ends.push_back(line.size());
    begin = end;
  }
  float room = suffix.empty() ? max_width : max_width - width(suffix);
  auto fitted = fit_at(line, ends, room, width, ellipsis);
  bool differs = fitted != name;
  fitted += suffix;
  return {std::move(fitted), differs};
}

float shown_name_width(std::string_view name, const TextWidth& width) {
  return width(text::printable(name));
}

const uint16_t* remote_text_glyphs() {
  // clang-format off
  static const uint16_t ranges[] = {
      0x0020, 0x052F, // Latin, IPA, modifiers, combining marks, Greek, Cyrillic
      0x1E00, 0x1FFF, // Latin Extended Additional, Greek Extended
      0x2000, 0x27BF, // punctuation, currency, letterlike, arrows, maths, shapes, Dingbats
      0xFFFD, 0xFFFD, // what invalid UTF-8 is drawn as
      0,
  };
  // clang-format on
  return ranges;
}

const uint16_t* label_glyphs() {
  static const uint16_t ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};
  return ranges;
}

MixerWidths mixer_widths(const MixerSpace& space) {
  float room = std::max(space.available - space.fixed, 0.0f);
  float name_need = std::min(space.name_min, space.widest_name);
  float slider = space.slider;
  if (room - 2 * slider < name_need) {
    slider = std::max(space.slider_min, (room - name_need) / 2);
  }
  float name = std::clamp(room - 2 * slider, 0.0f, space.widest_name);
  return {name, slider};
}

std::string buffer_text(std::optional<uint32_t> buffer) {
  if (!buffer) {
    return "Driver default";
  }
  return std::to_string(*buffer) + " samples (" +
         text::fixed(*buffer * 1000.0 / proto::SAMPLE_RATE, 1) + " ms)";
}

std::string pan_text(float pan) {
  if (std::fabs(pan) < 0.01f) {
    return "Centre";
  }
  if (pan < 0.0f) {
    return text::fixed(-pan * 100.0f, 0) + "% left";
  }
  return text::fixed(pan * 100.0f, 0) + "% right";
}

std::string volume_text(float gain) {
  return text::fixed(gain * 100.0f, 0) + "%";
}

std::string device_label(const client::DeviceInfo& device) {
  auto label = device.name + "  (" + std::to_string(device.channels) + " ch";
  return label + (device.has_48k ? ")" : ", set it to 48 kHz!)");
}

ChannelPicker channel_picker(const Settings& settings,
                             const std::vector<client::DeviceInfo>& inputs) {
  unsigned channels = 2;
  if (settings.input) {
    auto device = std::find_if(inputs.begin(), inputs.end(), [&](const client::DeviceInfo& d) {
      return d.name == *settings.input;
    });
    if (device != inputs.end()) {
      channels = device->channels == 0 ? 1 : device->channels;
    }
  }
  ChannelPicker picker;
  if (settings.stereo) {
    picker.label = "Input channels";
    picker.max = static_cast<uint16_t>(std::max(channels - 1, 1u));
    picker.pair_label =
        "and " + std::to_string(unsigned{settings.input_channel} + 1) + "  (left and right)";
  } else {
    picker.label = "Input channel";
    picker.max = static_cast<uint16_t>(channels);
  }
  return picker;
}

std::array<StatCell, 5> stat_cells(const client::EngineStatus& status) {
  StatCell ping{"Ping", "…", kGrey};
  if (status.ping_ms) {
    double ms = *status.ping_ms;
    ping.value = text::fixed(ms, 0) + " ms";
    ping.colour = ms < 40.0 ? kGreen : ms < 60.0 ? kAmber : kRed;
  }

  StatCell buffer{"Buffer", text::fixed(status.buffer_ms, 1) + " ms", kGrey};

  double lost = status.played == 0
                    ? 0.0
                    : static_cast<double>(status.lost) * 100.0 / static_cast<double>(status.played);
  StatCell loss{"Lost", text::fixed(lost, 1) + "%", lost < 1.0 ? kGreen : kAmber};

  StatCell tempo{"Tempo", "…", kGrey};
  if (status.tempo_bpm) {
    tempo.value = text::fixed(*status.tempo_bpm, 1) + " BPM";
  }

  StatCell link{"Ableton Link", "off", kGrey};
  if (status.link_peers) {
    if (*status.link_peers == 0) {
      link.value = "no Live found";
    } else {
      link.value = std::to_string(*status.link_peers) + " connected";
      link.colour = kGreen;
    }
  }
  return {ping, buffer, loss, tempo, link};
}

Meter level_meter_value(float level) {
  float db = -60.0f;
  if (!(level < kSilence)) {
    db = 20.0f * std::log10(level);
    if (!(db >= -60.0f)) {
      db = -60.0f;
    }
  }
  Meter meter;
  meter.fill = std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
  meter.text = level < kSilence ? "silent" : text::fixed(db, 0) + " dB";
  return meter;
}

} // namespace quorvel::app
