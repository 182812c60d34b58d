#pragma once

#include "quorvel/client/audio_layer.hpp"

#include <memory>

namespace quorvel::client {

// The RtAudio adapter (JACK, PulseAudio, ALSA on Linux). Every call opens its
// own RtAudio instance, so calls may run on several threads at once.
// Thread-safe: yes. Realtime-safe: no (allocates, probes devices, locks).
std::unique_ptr<AudioLayer> make_rtaudio_layer();

// The program's RtAudio layer, made on first use and kept until exit.
// Thread-safe: yes. Realtime-safe: no.
AudioLayer& default_audio_layer();

} // namespace quorvel::client
