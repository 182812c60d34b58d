/*
 * Builds the state a session's threads share: frame size and channel count, a playback buffer
 * sized by jitter depth, frame size and channels, optional tempo, and levels starting at zero.
 */
#include "quorvel/client/session_shared.hpp"

namespace quorvel::client {

SessionShared::SessionShared(uint16_t own_id,
                             uint16_t frame_size,
                             uint8_t channels,
                             unsigned jitter_depth,
                             std::optional<proto::TempoState> tempo)
    : frame_size(frame_size)
    , playback(jitter_depth, frame_size, channels)
    , tempo(std::move(tempo))
    , levels(0.0f, 0.0f)
    , own_id(own_id)
    , channels(channels) {}

} // namespace quorvel::client
