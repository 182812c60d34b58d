#include "quorvel/app/view_text.hpp"

#include "quorvel/common/text.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::app {
namespace {

// The level below which output counts as silence (the f32 nearest to 1e-5).
constexpr float kSilence = 0.00001f;

} // namespace

std::string buffer_text(std::optional<uint32_t> buffer) {
  if (!buffer) {
    return "Driver default";
  }
  return std::to_string(*buffer) + " samples (" + text::fixed(*buffer / 48.0, 1) + " ms)";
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
