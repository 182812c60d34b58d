#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::app {

// Keeps the window drawing after a change until what it draws has settled.
// ImGui finishes some changes a frame or two late (a popup is hidden in its
// first frame, tables and scroll bars are sized from the previous frame's
// content), so a loop that stops after the frame of a click leaves them half
// done on screen. A frame is known settled when it draws the same as the one
// before; frames are compared by a fingerprint of their draw data.
// Thread-safe: no (window thread).
class FrameSettler {
 public:
  // Frames drawn after every change, before two equal ones may end the run.
  static constexpr int kMinFrames = 3;
  // The longest run, for content that never settles (an animation).
  static constexpr int kMaxFrames = 30;

  // Input arrived or the app's state changed: draw until settled.
  void unsettle() {
    frames_since_change_ = 0;
    frames_left_ = kMaxFrames;
  }

  // True while the loop should draw again without waiting.
  bool wants_frame() const { return frames_left_ > 0; }

  // After every frame, with the fingerprint of what it drew.
  void drawn(uint64_t fingerprint) {
    if (frames_left_ > 0) {
      --frames_left_;
      ++frames_since_change_;
      if (frames_since_change_ >= kMinFrames && last_ == fingerprint) {
        frames_left_ = 0;
      }
    }
    last_ = fingerprint;
  }

 private:
  int frames_since_change_ = 0;
  int frames_left_ = kMaxFrames; // the first frames of the window settle too
  std::optional<uint64_t> last_;
};

} // namespace quorvel::app
